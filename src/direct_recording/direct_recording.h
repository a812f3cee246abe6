#pragma once
// The direct hand-over of a recording made on this PC to the viewer that asked for it: a TCP
// connection on the local network, never through the relay, with a Noise handshake of its own
// keyed from the session's secret and the recording id, then the file in sealed chunks of
// 262144 bytes, verified (size and SHA-256) by the receiver and confirmed by one sealed text.
// Every call blocks; each side runs in one blocking job of the session loop.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/unique_fd.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "records/session_records.h"

namespace qm {
class PartialFileReceiver;
class SecureSession;
}  // namespace qm

namespace qm {

// Label of the hand-over's pre-shared key; 32 lower-case hex digits of the recording id follow.
inline constexpr std::string_view recording_psk_label_prefix = "Quillmarch1/recording-handover/v1/";
static_assert(recording_psk_label_prefix.size() == 34);
// The receiver's confirmation, the same on both peers.
inline constexpr std::string_view recording_ack_text = "Quillmarch recording received ok v1.";
static_assert(recording_ack_text.size() == 36);

inline constexpr std::size_t kRecordingChunkBytes = 262144;
inline constexpr std::size_t kDirectHandshakeFrameMax = 128;
inline constexpr std::size_t kDirectDataFrameMax = 262208;

// Which local address the source listens on and which addresses count as a direct route. The
// program's policy probes the default route and accepts private IPv4 addresses only; tests
// put loopback here.
struct DirectAddressPolicy {
    std::function<Result<std::array<std::uint8_t, 4>>()> local_address;
    std::function<bool(const std::array<std::uint8_t, 4>&)> allowed;
};

// True for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16.
bool is_private_ipv4(const std::array<std::uint8_t, 4>& address);

// The local IPv4 address of the default route: a UDP socket connected (nothing is sent) to the
// main built-in server's QUIC endpoint.
Result<std::array<std::uint8_t, 4>> default_route_local_address();

// The default route's address, private addresses only.
DirectAddressPolicy lan_address_policy();

// A chosen route: the Offer data (id, listener address, size, digest) and the non-blocking
// listening socket.
struct DirectRoute {
    Offer offer;
    UniqueFd listener;
};

// The timing of the sending side; the defaults are the program's.
struct DirectSendTimeouts {
    std::chrono::milliseconds accept_deadline{22000};
    std::chrono::milliseconds handshake_read{3000};
    std::chrono::milliseconds write{10000};
    std::chrono::milliseconds acknowledgement{120000};
};

// The pre-shared key: derive_e2e_key of secret under the label prefix and the id in hex.
Result<Key32> derive_recording_psk(const Key32& session_secret,
                                   const std::array<std::uint8_t, 16>& id);

// One frame: a u32 big-endian length (1..limit, else "Некорректный прямой пакет") and the bytes.
Result<Bytes> read_direct_frame(int fd, std::size_t limit);
Result<void> write_direct_frame(int fd, ByteView bytes);

// A zeroed buffer of one chunk.
Bytes new_recording_send_buffer();

// Checks the local address against the policy ("Прямой локальный маршрут недоступен"), hashes
// the MP4 and listens on that address with a port the system picks.
Result<DirectRoute> choose_direct_route(const std::filesystem::path& mp4,
                                        const std::array<std::uint8_t, 16>& id,
                                        const DirectAddressPolicy& policy = lan_address_policy());

// Waits for the viewer, answers its handshake (other connections are closed and waiting goes
// on), sends exactly offer.bytes bytes of the file and waits for the confirmation. A file that
// shrinks meanwhile is an error.
Result<void> send_recording_direct(UniqueFd listener, const std::filesystem::path& mp4,
                                   const Offer& offer, const Key32& session_secret,
                                   const DirectSendTimeouts& timeouts = {});

// Reads sealed chunks from the connection into the receiver until bytes are confirmed; an empty
// chunk is "Запись передана не полностью".
Result<void> receive_recording_chunks(PartialFileReceiver& receiver, std::uint64_t bytes,
                                      SecureSession& session, int fd);

// Connects to the offer's listener (an address the policy allows, bytes above 0), runs the
// handshake, receives the file into the folder as "Quillmarch-<id hex>.mp4" (another free name
// when that is taken), verifies it, confirms it and gives its path. A partial file left by an
// earlier attempt is removed first, since the sender always starts at byte 0.
Result<std::filesystem::path> receive_recording_direct(
    const Offer& offer, const std::filesystem::path& folder, const Key32& session_secret,
    const DirectAddressPolicy& policy = lan_address_policy());

// What a job tells the window: a fixed text, and the received file's path on the viewer.
struct HandoverReport {
    bool ok = false;
    std::string text;
    std::optional<std::filesystem::path> file;
};

inline constexpr std::string_view kHandoverSentText = "Запись передана напрямую";
inline constexpr std::string_view kHandoverSendFailedText =
    "Прямой маршрут недоступен. Запись сохранена на исходном ПК.";
inline constexpr std::string_view kHandoverReceivedText = "Запись получена напрямую";
inline constexpr std::string_view kHandoverReceiveFailedText =
    "Прямой маршрут недоступен. MP4 остался на исходном ПК.";

// The three blocking jobs the session loop starts; it turns the reports into RecordingStatus.
Result<DirectRoute> offer_recording_direct_job(const std::filesystem::path& mp4,
                                               const std::array<std::uint8_t, 16>& id,
                                               const DirectAddressPolicy& policy = lan_address_policy());
HandoverReport send_recording_direct_job(UniqueFd listener, const std::filesystem::path& mp4,
                                         const Offer& offer, const Key32& session_secret,
                                         const DirectSendTimeouts& timeouts = {});
HandoverReport receive_recording_direct_job(const Offer& offer, const std::filesystem::path& folder,
                                            const Key32& session_secret,
                                            const DirectAddressPolicy& policy = lan_address_policy());

}  // namespace qm
