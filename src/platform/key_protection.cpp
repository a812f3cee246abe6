#include "platform/key_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <sodium.h>

#include "core/secret.h"
#include "platform/known_folders.h"

#include "core/unique_fd.h"

namespace qm {
namespace {

constexpr std::uint8_t blob_version = 1;
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t blob_overhead = 1 + nonce_size + tag_size;
// Far above any key; keeps a damaged or hostile blob from asking for a huge buffer.
constexpr std::size_t max_plain_size = 1 << 20;
constexpr std::string_view ad_label = "quillmarch key protection v1";

Error os_error(int code) {
    return Error{ErrorKind::Other, std::generic_category().message(code)};
}

Bytes associated_data(const KeyProtectionIdentity& identity) {
    ByteWriter w;
    w.text(ad_label).u8(0).u32(identity.user_id).text(identity.machine_id);
    return w.take();
}

// The folder must be a real folder (not a link), owned by the running user, private to it.
Result<UniqueFd> open_key_folder(const std::filesystem::path& folder, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
    }
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        if (errno == ENOENT) return fail(ErrorKind::Other, "no protection key for this user");
        if (errno == ELOOP || errno == ENOTDIR)
            return fail(ErrorKind::Other, "protection key folder is not private to this user");
        return fail(os_error(errno));
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(ErrorKind::Other, "protection key folder is not private to this user");
    return dir;
}

// Reads the master key, refusing a file that anyone but the user could have read or replaced.
// Gives no value (and no error) when the file does not exist.
Result<std::optional<Key32>> read_master_key(int dir) {
    UniqueFd file(::openat(dir, master_key_file_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return std::optional<Key32>{};
        if (errno == ELOOP)
            return fail(ErrorKind::Other, "protection key file is not a regular file");
        return fail(os_error(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode))
        return fail(ErrorKind::Other, "protection key file is not a regular file");
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return fail(ErrorKind::Other, "protection key file is not private to this user");
    if (st.st_size != static_cast<off_t>(Key32::size()))
        return fail(ErrorKind::Other, "protection key file has the wrong size");
    Key32 key;
    std::size_t done = 0;
    while (done < key.size()) {
        ssize_t n = ::read(file.get(), key.data() + done, key.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(os_error(errno));
        if (n == 0) return fail(ErrorKind::Other, "protection key file has the wrong size");
        done += static_cast<std::size_t>(n);
    }
    return std::optional<Key32>(std::move(key));
}

// Publishes a new random key: it is written in full to a private temporary file, which is then
// hard-linked to the final name. The link either appears complete or fails because another
// process got there first; either way the key on disk afterwards is the one everybody uses.
Result<void> create_master_key(int dir) {
    std::uint8_t suffix[8];
    randombytes_buf(suffix, sizeof suffix);
    std::string temp_name = ".new-";
    for (std::uint8_t b : suffix) {
        static constexpr char hex[] = "0123456789abcdef";
        temp_name.push_back(hex[b >> 4]);
        temp_name.push_back(hex[b & 15]);
    }
    Result<void> outcome;
    {
        UniqueFd file(::openat(dir, temp_name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return fail(os_error(errno));
        Key32 key = Key32::random();
        std::size_t done = 0;
        while (done < key.size() && outcome) {
            ssize_t n = ::write(file.get(), key.data() + done, key.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                outcome = fail(os_error(n < 0 ? errno : EIO));
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        if (outcome && ::fsync(file.get()) != 0) outcome = fail(os_error(errno));
    }
    if (outcome && ::linkat(dir, temp_name.c_str(), dir, master_key_file_name, 0) != 0 &&
        errno != EEXIST)
        outcome = fail(os_error(errno));
    ::unlinkat(dir, temp_name.c_str(), 0);
    if (outcome) (void)::fsync(dir);
    return outcome;
}

Result<Key32> master_key(const KeyProtectionIdentity& identity, bool create) {
    auto dir = open_key_folder(identity.key_folder, create);
    if (!dir) return fail(dir.error());
    auto key = read_master_key(dir->get());
    if (!key) return fail(key.error());
    if (*key) return std::move(**key);
    if (!create) return fail(ErrorKind::Other, "no protection key for this user");
    if (auto made = create_master_key(dir->get()); !made) return fail(made.error());
    key = read_master_key(dir->get());
    if (!key) return fail(key.error());
    if (!*key) return fail(ErrorKind::Other, "no protection key for this user");
    return std::move(**key);
}

std::optional<std::string> read_machine_id() {
    for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(path);
        std::string id;
        if (!(in >> id)) continue;
        if (id.size() != 32) continue;
        bool hex = true;
        for (char c : id) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        if (hex) return id;
    }
    return std::nullopt;
}

}  // namespace

Result<KeyProtectionIdentity> current_user_protection_identity() {
    auto data = user_data_folder();
    if (!data) return fail(ErrorKind::Other, "no home folder for the protection key");
    auto machine = read_machine_id();
    if (!machine) return fail(ErrorKind::Other, "no machine id");
    return KeyProtectionIdentity{*data / "quillmarch-protection",
                                 static_cast<std::uint32_t>(::getuid()), std::move(*machine)};
}

Result<Bytes> UserKeyProtection::protect(ByteView plain) const {
    if (sodium_init() < 0) return fail(ErrorKind::Other, "crypto library unavailable");
    if (plain.size() > max_plain_size)
        return fail(ErrorKind::InvalidInput, "data too large to protect");
    auto key = master_key(identity_, true);
    if (!key) return fail(key.error());
    const Bytes ad = associated_data(identity_);
    Bytes blob(blob_overhead + plain.size());
    blob[0] = blob_version;
    std::uint8_t* nonce = blob.data() + 1;
    randombytes_buf(nonce, nonce_size);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + 1 + nonce_size, &sealed_size,
                                               plain.data(), plain.size(), ad.data(), ad.size(),
                                               nullptr, nonce, key->data());
    blob.resize(1 + nonce_size + static_cast<std::size_t>(sealed_size));
    return blob;
}

Result<Bytes> UserKeyProtection::unprotect(ByteView blob) const {
    if (sodium_init() < 0) return fail(ErrorKind::Other, "crypto library unavailable");
    if (blob.size() < blob_overhead || blob.size() > blob_overhead + max_plain_size ||
        blob[0] != blob_version)
        return fail(ErrorKind::InvalidData, "protected data is damaged");
    auto key = master_key(identity_, false);
    if (!key) return fail(key.error());
    const Bytes ad = associated_data(identity_);
    const std::uint8_t* nonce = blob.data() + 1;
    const std::uint8_t* sealed = nonce + nonce_size;
    const std::size_t sealed_size = blob.size() - 1 - nonce_size;
    Bytes plain(sealed_size - tag_size);
    unsigned long long plain_size = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_size, nullptr, sealed,
                                                   sealed_size, ad.data(), ad.size(), nonce,
                                                   key->data()) != 0) {
        sodium_memzero(plain.data(), plain.size());
        return fail(ErrorKind::InvalidData,
                    "protected data cannot be opened by this user on this machine");
    }
    plain.resize(static_cast<std::size_t>(plain_size));
    return plain;
}

Result<Bytes> protect_key(ByteView data, bool protect) {
    auto identity = current_user_protection_identity();
    if (!identity) return fail(identity.error());
    UserKeyProtection protection(std::move(*identity));
    return protect ? protection.protect(data) : protection.unprotect(data);
}

}  // namespace qm
