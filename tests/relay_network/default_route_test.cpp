// Default-route selection from rtnetlink dumps recorded in network namespaces (see
// fixtures/record.sh for how each was made).

#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "platform/default_route.h"

namespace qm {
namespace {

Bytes read_fixture(const std::string& name) {
    std::ifstream in(std::string(QM_ROUTE_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The recording namespace's wg0 stands for a tunnel; its other links for hardware.
bool fixture_hardware(const InterfaceRow& i) {
    return !i.name.starts_with("wg");
}

TEST(DefaultRoute, SelectionFromRecordedDumps) {
    struct Case {
        const char* fixture;
        std::optional<std::string> chosen;  // none: no usable default route
    };
    const std::vector<Case> cases = {
        // Metric 25 on eth1 and eth2 (the kernel lists eth2 first): the lower index wins; the
        // lower metrics on wg0, on loopback, in table 100, of a blackhole and of a /1 route
        // do not count.
        {"equal_metrics", "eth1"},
        // eth1 has the lowest metric but no carrier; of the multipath default over eth3 and
        // eth2, eth2 has the lower index.
        {"down_interface", "eth2"},
        {"virtual_only", std::nullopt},
        {"no_default", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        auto routes = parse_route_dump(read_fixture(std::string(c.fixture) + ".route.bin"));
        auto links = parse_link_dump(read_fixture(std::string(c.fixture) + ".link.bin"));
        ASSERT_TRUE(routes) << routes.error().text;
        ASSERT_TRUE(links) << links.error().text;
        ASSERT_EQ(links->size(), 5u);
        auto chosen = choose_default_route_interface(*routes, *links, fixture_hardware);
        if (!c.chosen) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error(), (Error{ErrorKind::NetworkUnreachable,
                                             "Нет активного прямого подключения к интернету"}));
            continue;
        }
        ASSERT_TRUE(chosen) << chosen.error().text;
        std::string name;
        for (const auto& l : *links)
            if (l.index == *chosen) name = l.name;
        EXPECT_EQ(name, *c.chosen);
    }
    // With every link counted as hardware, loopback still never qualifies.
    auto routes = parse_route_dump(read_fixture("equal_metrics.route.bin"));
    auto links = parse_link_dump(read_fixture("equal_metrics.link.bin"));
    auto any =
        choose_default_route_interface(*routes, *links, [](const InterfaceRow&) { return true; });
    ASSERT_TRUE(any);
    EXPECT_EQ(*any, 4u) << "wg0, metric 5, over lo with metric 1";
}

TEST(DefaultRoute, TruncatedOrDamagedDumpsFailCleanly) {
    const Bytes routes = read_fixture("equal_metrics.route.bin");
    const Bytes links = read_fixture("equal_metrics.link.bin");
    const Error no_table{ErrorKind::Other, "Система не вернула таблицу маршрутов"};
    // Every cut short of the end message loses the table (and reads nothing out of bounds).
    for (std::size_t n = 0; n + 20 <= routes.size(); n += 1) {
        auto r = parse_route_dump(ByteView(routes.data(), n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), no_table);
    }
    for (std::size_t n = 0; n + 20 <= links.size(); n += 7) {
        auto r = parse_link_dump(ByteView(links.data(), n));
        ASSERT_FALSE(r) << n;
        EXPECT_EQ(r.error(), no_table);
    }
    // An attribute length that runs past its message.
    Bytes damaged = routes;
    damaged[16 + 12] = 0xff;  // first attribute of the first route message
    damaged[16 + 13] = 0x7f;
    EXPECT_EQ(parse_route_dump(damaged).error(), no_table);
    // An error reply carries the system's text.
    Bytes error_reply(36, 0);
    const std::uint32_t len = 36;
    const std::uint16_t type = 2;  // NLMSG_ERROR
    const std::int32_t err = -13;  // EACCES
    std::memcpy(error_reply.data(), &len, 4);
    std::memcpy(error_reply.data() + 4, &type, 2);
    std::memcpy(error_reply.data() + 16, &err, 4);
    EXPECT_EQ(parse_route_dump(error_reply).error().text, "Permission denied");
}

}  // namespace
}  // namespace qm
