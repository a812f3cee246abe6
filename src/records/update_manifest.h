#pragma once
// The records of the update service's signed manifest: the envelope that carries the catalog's
// JSON text with its Ed25519 signature, the catalog and its releases. Read with the common record
// rules (unknown keys skipped, a key twice refused, the first missing key named, the array form
// of the fields accepted, whitespace only after the value).

#include <cstdint>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "records/json_binding.h"

namespace qm {

// One downloadable build.
struct Release {
    std::string version;   // three dot-separated unsigned decimal numbers ("1.0.54")
    std::string platform;  // the build's platform name
    std::string filename;  // the file's name on the service and in the staging folder
    std::uint64_t size = 0;
    std::string sha256;  // 64 hexadecimal digits, either letter case
    bool operator==(const Release&) const = default;
};

// The releases in the service's order.
struct Catalog {
    std::vector<Release> releases;
    bool operator==(const Catalog&) const = default;
};

// What the service returns for the manifest. The signature covers the UTF-8 bytes of `payload`
// as they read after JSON unescaping, not the envelope's own bytes.
struct Envelope {
    std::string payload;  // the JSON text of a Catalog
    Bytes signature;      // 64 bytes when valid
    bool operator==(const Envelope&) const = default;
};

constexpr auto json_layout(const Release*) {
    using namespace json;
    return record("struct Release", field("version", &Release::version),
                  field("platform", &Release::platform), field("filename", &Release::filename),
                  field("size", &Release::size), field("sha256", &Release::sha256));
}

constexpr auto json_layout(const Catalog*) {
    using namespace json;
    return record("struct Catalog", field("releases", &Catalog::releases));
}

constexpr auto json_layout(const Envelope*) {
    using namespace json;
    return record("struct Envelope", field("payload", &Envelope::payload),
                  field("signature", &Envelope::signature));
}

// The readers of the whole document; a refusal is the JSON reader's text (kind InvalidData).
Result<Envelope> parse_envelope(ByteView bytes);
Result<Catalog> parse_catalog(ByteView bytes);

}  // namespace qm
