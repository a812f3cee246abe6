#pragma once
// The fixed texts that the secure session mixes into its key derivations, proofs and handshake.
// Every peer (and, for the access labels, the server) must use exactly these bytes: changing one
// is a protocol change, so each name carries a version and its length is pinned below.

#include <string_view>

namespace qm::secure_labels {

// Hashed with the device number into the salt of the access-key derivation.
inline constexpr std::string_view kdf_label = "Quillmarch access key v1";
static_assert(kdf_label.size() == 24);

// Hashed with the identifier and the access key into the access proof sent to the server.
inline constexpr std::string_view proof_label = "Quillmarch access auth v1";
static_assert(proof_label.size() == 25);

// Prologue of every end-to-end handshake; both sides hash it into the handshake transcript.
inline constexpr std::string_view noise_prologue = "Quillmarch noise hs v1";
static_assert(noise_prologue.size() == 22);

// HKDF info of every end-to-end key and associated data of every sealed envelope.
inline constexpr std::string_view e2e_label = "Quillmarch E2E v1";
static_assert(e2e_label.size() == 17);

// Short prefix of the per-channel key labels: prefix "/" role "/" channel, e.g.
// "Quillmarch1/host/ordered".
inline constexpr std::string_view channel_label_prefix = "Quillmarch1";

// Label of the direct-path secret, the one session-wide value both peers hold.
inline constexpr std::string_view direct_path_label = "Quillmarch1/direct-paths";
static_assert(direct_path_label.size() == 24);
static_assert(direct_path_label.starts_with(channel_label_prefix));

// Prefix of the LAN direct screen key label; 32 lower-case hex digits of the offer id follow.
inline constexpr std::string_view direct_screen_label_prefix = "Quillmarch1/lanscreen/";
static_assert(direct_screen_label_prefix.size() == 22);

}  // namespace qm::secure_labels
