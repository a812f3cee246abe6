#pragma once
// Access keys as they are kept in the program's files. In memory a key is always plain; in a file
// it is null, or {"dpapi_v1": [bytes]} holding the key sealed for this user on this machine. A
// plain array of 32 numbers is still read (and written back protected on the next save).
//
// The sealing itself is not done here: record reading and writing get a KeyProtector, bound to
// the thread for the duration of one parse or write (KeyProtectorScope), because field codecs
// take no arguments of their own.

#include <cstddef>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret.h"
#include "records/json_binding.h"

namespace qm {

// Seals and opens stored keys; the program's one implementation binds them to the user and the
// machine, tests use fakes.
class KeyProtector {
public:
    virtual ~KeyProtector() = default;
    // With `protect` set, seals `data`; otherwise opens a sealed blob. The caller wipes an opened
    // result once it is done with it.
    virtual Result<Bytes> protect_key(ByteView data, bool protect) const = 0;
};

// An optional key of exactly 32 bytes.
struct StoredKey {
    std::optional<Key32> key;

    bool present() const { return key.has_value(); }
    bool operator==(const StoredKey&) const = default;
};

// The file form of a present key: the sealed blob as numbers 0 to 255.
struct ProtectedKey {
    Bytes dpapi_v1;
};

constexpr auto json_layout(const ProtectedKey*) {
    return json::record("struct ProtectedKey", json::field("dpapi_v1", &ProtectedKey::dpapi_v1));
}

// Sealed blobs longer than this are refused without trying to open them.
inline constexpr std::size_t max_protected_key_size = 4096;

// Which JSON form a stored key was read from.
enum class StoredKeyForm { none, protected_blob, plain };

// Reads a StoredKey in any of its three forms and opens a protected one at once. Failures:
// "Invalid protected credential" (blob over 4096 bytes), the protector's text, "Invalid
// credential length" (opened data not 32 bytes), "data did not match any variant of untagged
// enum StoredKey". The form found goes to *form when given.
json::Status read_stored_key(json::Reader& reader, const KeyProtector& protector, StoredKey& out,
                             StoredKeyForm* form = nullptr);

// Writes null for no key, else seals the key and writes the ProtectedKey object. A sealing
// failure is set as the writer's error (the caller then drops the whole output).
void write_stored_key(json::Writer& writer, const StoredKey& key, const KeyProtector& protector);

// Binds a protector to this thread's reading and writing of StoredKey fields for its lifetime;
// scopes nest. Without one, StoredKey fields fail to read and to write.
class KeyProtectorScope {
public:
    explicit KeyProtectorScope(const KeyProtector& protector);
    KeyProtectorScope(const KeyProtectorScope&) = delete;
    KeyProtectorScope& operator=(const KeyProtectorScope&) = delete;
    ~KeyProtectorScope();

    // How many keys in plain form were read while this scope was the innermost one.
    std::size_t plain_keys_read() const { return plain_keys_read_; }

    // The innermost scope of this thread, or none.
    static KeyProtectorScope* current();

    const KeyProtector& protector() const { return protector_; }
    void note_plain_key() { ++plain_keys_read_; }

private:
    const KeyProtector& protector_;
    KeyProtectorScope* outer_;
    std::size_t plain_keys_read_ = 0;
};

}  // namespace qm

namespace qm::json {

// Every StoredKey field goes through the protector of the thread's KeyProtectorScope.
template <>
struct Codec<StoredKey> {
    using value_type = StoredKey;
    static std::string_view expecting() { return "untagged enum StoredKey"; }
    static Status read(Reader& r, StoredKey& v);
    static void write(Writer& w, const StoredKey& v);
};

}  // namespace qm::json
