#include "records/update_manifest.h"

namespace qm {

Result<Envelope> parse_envelope(ByteView bytes) { return json::parse<Envelope>(bytes); }

Result<Catalog> parse_catalog(ByteView bytes) { return json::parse<Catalog>(bytes); }

}  // namespace qm
