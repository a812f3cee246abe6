#include "records/stored_key.h"

#include <sodium.h>

namespace qm {
namespace {

thread_local KeyProtectorScope* innermost_scope = nullptr;

constexpr std::string_view no_variant = "data did not match any variant of untagged enum StoredKey";
constexpr std::string_view no_protector = "no key protector for stored keys";

// Wipes a buffer of opened key bytes however the reading ends.
struct WipeOnExit {
    Bytes& bytes;
    ~WipeOnExit() {
        if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
    }
};

}  // namespace

KeyProtectorScope::KeyProtectorScope(const KeyProtector& protector)
    : protector_(protector), outer_(innermost_scope) {
    innermost_scope = this;
}

KeyProtectorScope::~KeyProtectorScope() {
    innermost_scope = outer_;
}

KeyProtectorScope* KeyProtectorScope::current() {
    return innermost_scope;
}

json::Status read_stored_key(json::Reader& reader, const KeyProtector& protector, StoredKey& out,
                             StoredKeyForm* form) {
    auto null = reader.take_null();
    if (!null) return json::fail(null.error());
    if (*null) {
        out.key.reset();
        if (form) *form = StoredKeyForm::none;
        return {};
    }
    // The value is read once as a whole and then tried against each form in turn.
    auto span = reader.capture_value();
    if (!span) return json::fail(span.error());

    ProtectedKey sealed;
    json::Reader as_protected = reader.sub_reader(*span);
    if (json::Codec<ProtectedKey>::read(as_protected, sealed)) {
        if (sealed.dpapi_v1.size() > max_protected_key_size)
            return json::fail(reader.fix(json::custom_error("Invalid protected credential")));
        auto opened = protector.protect_key(sealed.dpapi_v1, false);
        if (!opened) return json::fail(reader.fix(json::custom_error(opened.error().text)));
        WipeOnExit wipe{*opened};
        if (opened->size() != Key32::size())
            return json::fail(reader.fix(json::custom_error("Invalid credential length")));
        out.key.emplace(std::span<const std::uint8_t, 32>(opened->data(), 32));
        if (form) *form = StoredKeyForm::protected_blob;
        return {};
    }

    std::array<std::uint8_t, 32> plain{};
    json::Reader as_plain = reader.sub_reader(*span);
    const bool plain_ok =
        static_cast<bool>(json::Codec<std::array<std::uint8_t, 32>>::read(as_plain, plain));
    if (plain_ok) out.key.emplace(std::span<const std::uint8_t, 32>(plain));
    sodium_memzero(plain.data(), plain.size());
    if (!plain_ok) return json::fail(reader.fix(json::custom_error(std::string(no_variant))));
    if (form) *form = StoredKeyForm::plain;
    return {};
}

void write_stored_key(json::Writer& writer, const StoredKey& key, const KeyProtector& protector) {
    if (!key.key) {
        writer.null_value();
        return;
    }
    auto blob = protector.protect_key(ByteView(key.key->data(), key.key->size()), true);
    if (!blob) {
        writer.set_error(blob.error());
        writer.null_value();
        return;
    }
    ProtectedKey sealed{std::move(*blob)};
    json::Codec<ProtectedKey>::write(writer, sealed);
}

}  // namespace qm

namespace qm::json {

Status Codec<StoredKey>::read(Reader& r, StoredKey& v) {
    KeyProtectorScope* scope = KeyProtectorScope::current();
    if (scope == nullptr) return fail(r.fix(custom_error(std::string(no_protector))));
    StoredKeyForm form = StoredKeyForm::none;
    auto status = read_stored_key(r, scope->protector(), v, &form);
    if (status && form == StoredKeyForm::plain) scope->note_plain_key();
    return status;
}

void Codec<StoredKey>::write(Writer& w, const StoredKey& v) {
    KeyProtectorScope* scope = KeyProtectorScope::current();
    if (scope == nullptr) {
        w.set_error(Error{ErrorKind::Other, std::string(no_protector)});
        w.null_value();
        return;
    }
    write_stored_key(w, v, scope->protector());
}

}  // namespace qm::json
