#pragma once
// Protection of stored keys for one user on one machine, in place of the Windows data-protection
// service. A blob is version byte 1, a 24-byte random nonce and the XChaCha20-Poly1305 sealing of
// the data under a 32-byte per-user master key, with the user id and the machine id as associated
// data. The master key is a 0600 file in a 0700 folder of the user's own data folder, apart from
// the program's folder, and is made the first time something is protected.
//
// What this protects against: a copy of the program's files (settings, saved PCs) taken to another
// account, another machine or a backup that lacks the master key folder; such a copy fails to open,
// as it would under the Windows service. What it does not protect against: any process running as
// the same user (it can read the master key), root, or a copy of the whole home folder together
// with the machine id (which is readable by everyone on that machine and is no secret).

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

// Whom a blob is bound to and where the master key lives.
struct KeyProtectionIdentity {
    std::filesystem::path key_folder;  // the 0700 folder holding the master key file
    std::uint32_t user_id = 0;         // sealed into every blob as associated data
    std::string machine_id;            // sealed into every blob as associated data
};

// The name of the master key file inside the key folder.
inline constexpr const char* master_key_file_name = "master.key";

// The identity of the running user: the folder "quillmarch-protection" in the user's data folder
// (XDG_DATA_HOME, else ~/.local/share), getuid() and /etc/machine-id. Fails when no home or no
// machine id can be found.
Result<KeyProtectionIdentity> current_user_protection_identity();

// Seals and opens data for one identity. Every use checks the key folder (a real folder owned by
// the running user without group or other bits) and the key file (a regular file owned by the
// running user, no group or other bits, exactly 32 bytes) and refuses anything else.
class UserKeyProtection {
public:
    explicit UserKeyProtection(KeyProtectionIdentity identity) : identity_(std::move(identity)) {}

    // Seals `plain`; creates the key folder and the master key race-free when there is none yet
    // (of two processes doing so at once, both end up using the one key that got in first).
    Result<Bytes> protect(ByteView plain) const;

    // Opens a blob made by protect() for the same identity; creates nothing. The caller wipes the
    // returned plain bytes when done with them.
    Result<Bytes> unprotect(ByteView blob) const;

    const KeyProtectionIdentity& identity() const { return identity_; }

private:
    KeyProtectionIdentity identity_;
};

// Protects (flag set) or unprotects (flag clear) `data` for the running user on this machine.
Result<Bytes> protect_key(ByteView data, bool protect);

}  // namespace qm
