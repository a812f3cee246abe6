// Writes the route and link dumps of the current network namespace to PREFIX.route.bin and
// PREFIX.link.bin, for the route-selection fixtures (see fixtures/record.sh).

#include <linux/rtnetlink.h>

#include <cstdio>
#include <string>

#include "platform/default_route.h"

namespace {

bool write_dump(std::uint16_t type, const std::string& path) {
    auto dump = qm::rtnetlink_dump(type);
    if (!dump) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), dump.error().text.c_str());
        return false;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(dump->data(), 1, dump->size(), f) == dump->size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PREFIX\n", argv[0]);
        return 2;
    }
    const std::string prefix = argv[1];
    return write_dump(RTM_GETROUTE, prefix + ".route.bin") &&
                   write_dump(RTM_GETLINK, prefix + ".link.bin")
               ? 0
               : 1;
}
