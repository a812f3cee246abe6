// The server records in both directions: what the PC writes and the server reads, and what the
// server writes and the PC reads.

#include <array>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "records/server_records.h"

namespace qm {
namespace {

std::string text_of(const Bytes& b) {
    return std::string(as_text(b));
}

std::string numbers(std::uint8_t first, std::size_t count = 32) {
    std::string s = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) s += ",";
        s += std::to_string(static_cast<unsigned>((first + i) & 0xff));
    }
    return s + "]";
}

std::array<std::uint8_t, 32> bytes_from(std::uint8_t first) {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + i);
    return a;
}

PresenceRequest viewer_presence() {
    PresenceRequest p;
    p.access_id = "4821";
    p.device_id = "pc-77";
    p.intent = PresenceIntent::ConnectToHost;
    p.auth_token = bytes_from(1);
    p.viewer_number = "3100";
    return p;
}

TEST(ServerRecords, RequestsHoldTheirMembersInOrderAndNothingAbsent) {
    RelayRequest viewer{viewer_presence(), false, 1};
    auto v = relay_request_to_vec(viewer);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(text_of(*v), R"({"protocol_version":2,"access_id":"4821","device_id":"pc-77",)"
                           R"("intent":"ConnectToHost","auth_token":)" +
                               numbers(1) + R"(,"viewer_number":"3100","file_stream_version":1})");

    PresenceRequest host_members = viewer_presence();
    host_members.intent = PresenceIntent::RegisterHost;
    host_members.device_id = "host-0123456789abcdef0123456789abcdef";
    host_members.viewer_number.reset();
    host_members.host_slot = HostSlot{2, bytes_from(200)};
    auto h = relay_request_to_vec(RelayRequest{host_members, true, 1});
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(text_of(*h),
              R"({"protocol_version":2,"access_id":"4821","device_id":"host-0123456789abcdef)"
              R"(0123456789abcdef","intent":"RegisterHost","auth_token":)" +
                  numbers(1) + R"(,"host_slot":{"index":2,"owner_token":)" + numbers(200) +
                  R"(},"observe_paired_peer":true,"file_stream_version":1})");

    PresenceRequest query = viewer_presence();
    query.intent = PresenceIntent::ListHosts;
    query.viewer_number.reset();
    Bytes q = {'>'};
    write_presence_request(query, q);
    EXPECT_EQ(text_of(q), R"(>{"protocol_version":2,"access_id":"4821","device_id":"pc-77",)"
                          R"("intent":"ListHosts","auth_token":)" +
                              numbers(1) + "}");
    // The server reads each back as it was written; the query as a request without options.
    for (const auto& [bytes, want] :
         {std::pair{*v, viewer}, std::pair{*h, RelayRequest{host_members, true, 1}},
          std::pair{Bytes(q.begin() + 1, q.end()), RelayRequest{query, false, 0}}}) {
        auto back = read_relay_request(bytes);
        ASSERT_TRUE(back) << back.error().text;
        EXPECT_EQ(*back, want) << text_of(bytes);
    }
    auto p = read_presence_request(ByteView(q).subspan(1));
    ASSERT_TRUE(p) << p.error().text;
    EXPECT_EQ(*p, query);
}

TEST(ServerRecords, TheServerRefusesMalformedRequests) {
    const std::string token = numbers(0);
    struct Case {
        std::string in;
        std::string error;
    } cases[] = {
        {R"(["x"])", "invalid type: sequence, expected struct RelayRequest at line 1 column 0"},
        {R"({"protocol_version":2,"access_id":"1","device_id":"d","intent":"Dance",)"
         R"("auth_token":)" +
             token + "}",
         "unknown variant `Dance`, expected one of `RegisterHost`, `ConnectToHost`, "
         "`ListHosts` at line 1 column 70"},
        {R"({"protocol_version":2,"access_id":"1","device_id":"d","intent":"ListHosts"})",
         "missing field `auth_token` at line 1 column 75"},
        {R"({"protocol_version":2,"access_id":"1","device_id":"d","intent":"ListHosts",)"
         R"("auth_token":)" +
             numbers(0, 31) + "}",
         "invalid length 31, expected an array of length 32 at line 1 column 172"},
        {R"({"protocol_version":2,"access_id":"1","device_id":"d","intent":"ListHosts",)"
         R"("auth_token":)" +
             token + R"(,"file_stream_version":1,"file_stream_version":1})",
         "duplicate field `file_stream_version` at line 1 column 221"},
        {R"({"protocol_version":2,"access_id":"1","device_id":"d","intent":"ListHosts",)"
         R"("auth_token":)" +
             token + R"(,"host_slot":{"index":256,"owner_token":[]}})",
         "invalid value: integer `256`, expected u8 at line 1 column 200"},
        {R"({"protocol_version":2,"access_id":"1","device_id":"d","intent":"ListHosts",)"
         R"("auth_token":)" +
             token + "} x",
         "trailing characters at line 1 column 178"},
    };
    for (const auto& c : cases) {
        auto r = read_relay_request(as_bytes(c.in));
        ASSERT_FALSE(r) << c.in;
        EXPECT_EQ(r.error().text, c.error) << c.in;
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
    }
}

TEST(ServerRecords, AnswersRoundTripAndReadAsThePcExpects) {
    RelayReady ready{2,
                     "host",
                     RelayStatus::Connected,
                     "3100",
                     SocketAddress(*parse_socket_address("[2001:db8::1]:5000")),
                     parse_ipv4_socket_address("198.51.100.7:61000")};
    auto hs = handshake_to_vec(Handshake{ready, 1});
    ASSERT_TRUE(hs) << hs.error().text;
    EXPECT_EQ(text_of(*hs),
              R"({"type":"ready","data":{"protocol_version":2,"relay_role":"host",)"
              R"("status":"Connected","viewer_number":"3100","observed_addr":"[2001:db8::1]:5000",)"
              R"("peer_observed_addr":"198.51.100.7:61000"},"file_stream_version":1})");
    auto back = parse_handshake(*hs);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, (Handshake{ready, 1}));

    auto reject = handshake_to_vec(Handshake{RelayReject{RejectCode::Busy, "full"}, 0});
    ASSERT_TRUE(reject);
    EXPECT_EQ(text_of(*reject), R"({"type":"rejected","data":{"code":"Busy","message":"full"},)"
                                R"("file_stream_version":0})");

    Bytes listing;
    write_relay_response(RelayHosts{{"4821"}}, listing);
    EXPECT_EQ(text_of(listing), R"({"type":"hosts","data":["4821"]})");
    auto hosts = read_relay_response(listing);
    ASSERT_TRUE(hosts) << hosts.error().text;
    EXPECT_EQ(*hosts, RelayResponse(RelayHosts{{"4821"}}));

    // Absent optional members are left out, and read back as absent.
    RelayReady waiting{2, "host", RelayStatus::WaitingForPeer, {}, {}, {}};
    Bytes w;
    write_relay_response(waiting, w);
    EXPECT_EQ(text_of(w), R"({"type":"ready","data":{"protocol_version":2,"relay_role":"host",)"
                          R"("status":"WaitingForPeer"}})");
    EXPECT_EQ(read_relay_response(w).value(), RelayResponse(waiting));
}

TEST(ServerRecords, RelayResponseReadingRules) {
    const std::string ready = R"({"protocol_version":2,"relay_role":"r","status":"Connected"})";
    struct Case {
        std::string in;
        std::string result;  // "ok" or the error text
    } cases[] = {
        {R"({"data":)" + ready + R"(,"type":"ready"})", "ok"},
        {R"({"type":"hosts","data":[]})", "ok"},
        {R"(["hosts",["1"]])", "ok"},
        {R"({"type":"ready","data":{"protocol_version":2,"relay_role":"r"}})",
         "missing field `status` at line 1 column 62"},
        {R"({"type":"ready","type":"ready","data":{}})",
         "duplicate field `type` at line 1 column 22"},
        {R"({"data":[]})", "missing field `type` at line 1 column 11"},
        {R"({"type":"hosts"})", "missing field `data` at line 1 column 16"},
        {R"({"type":"gone","data":[]})",
         "unknown variant `gone`, expected one of `ready`, `rejected`, `hosts` at line 1 column "
         "14"},
        {R"({"type":"rejected","data":{"code":"Busy","message":"m"}})", "ok"},
        {R"({"type":"rejected","data":{"code":"RateLimited","message":"m"}})", "ok"},
        {R"({"type":"rejected","data":{"code":"Nope","message":"m"}})",
         "unknown variant `Nope`, expected one of `InvalidRequest`, `IdInUse`, "
         "`AuthenticationFailed`, `RateLimited`, `Busy` at line 1 column 40"},
        {R"({"type":"ready","data":{"protocol_version":2,"relay_role":"r","status":"Connected",)"
         R"("peer_observed_addr":"[::1]:5"}})",
         "invalid IPv4 socket address syntax at line 1 column 113"},
        {R"({"type":"ready","data":{"protocol_version":2,"relay_role":"r","status":"Connected",)"
         R"("observed_addr":"[::1]:5","viewer_number":null}})",
         "ok"},
        {R"({"type":"ready","data":[2,"r","WaitingForPeer"]})", "ok"},
        // Positions of enum values are for the handshake only.
        {R"({"type":0,"data":{"protocol_version":2,"relay_role":"r","status":1}})",
         "expected value at line 1 column 9"},
        {R"({"type":true,"data":{}})", "expected value at line 1 column 9"},
    };
    for (const auto& c : cases) {
        auto r = read_relay_response(as_bytes(c.in));
        EXPECT_EQ(r ? std::string("ok") : r.error().text, c.result) << c.in;
    }
    auto hosts = read_relay_response(as_bytes(R"({"type":"hosts","data":[]})"));
    ASSERT_TRUE(hosts);
    EXPECT_TRUE(std::get<RelayHosts>(*hosts).numbers.empty());
    auto minimal = read_relay_response(as_bytes(R"({"type":"ready","data":)" + ready + "}"));
    ASSERT_TRUE(minimal);
    const auto& r = std::get<RelayReady>(*minimal);
    EXPECT_FALSE(r.viewer_number || r.observed_addr || r.peer_observed_addr);
}

TEST(ServerRecords, HandshakeReadingRules) {
    const std::string ready =
        R"("data":{"protocol_version":2,"relay_role":"r","status":"Connected"})";
    struct Case {
        std::string in;
        std::string result;
    } cases[] = {
        {"{\"type\":\"ready\"," + ready + "}", "ok 0"},
        {"{\"type\":\"ready\"," + ready + R"(,"file_stream_version":1,"new_flag":true})", "ok 1"},
        {"{\"type\":\"ready\"," + ready + R"(,"file_stream_version":300})",
         "invalid value: integer `300`, expected u8 at line 1 column 109"},
        {"{\"type\":\"ready\"," + ready + R"(,"file_stream_version":1,"file_stream_version":1})",
         "duplicate field `file_stream_version` at line 1 column 130"},
        {R"(["ready",{}])", "invalid type: sequence, expected struct Handshake at line 1 column 0"},
        {R"({"type":0,"data":{"protocol_version":2,"relay_role":"r","status":1}})", "ok 0"},
        {R"({"data":{"code":2,"message":"m"},"type":1})", "ok 0"},
        {R"({"type":"ready","data":{"code":"Busy","message":"m"}})",
         "missing field `protocol_version` at line 1 column 52"},
        {R"({"type":"ready"})", "missing field `data` at line 1 column 16"},
        {R"({"data":{},"data":{}})", "duplicate field `data` at line 1 column 18"},
        {R"({"type":5,"data":[]})",
         "invalid value: integer `5`, expected variant index 0 <= i < 3 at line 1 column 9"},
        {"{\"type\":\"ready\"," + ready + "} {}", "trailing characters at line 1 column 86"},
        // A value of the wrong kind where the type is read: told as such, after the value.
        {R"({"type":true,"data":{}})",
         "invalid type: boolean `true`, expected variant identifier at line 1 column 12"},
        {R"({"data":{},"type":false})",
         "invalid type: boolean `false`, expected variant identifier at line 1 column 23"},
        {R"({"type":null,"data":{}})",
         "invalid type: null, expected variant identifier at line 1 column 12"},
        {R"({"type":[0],"data":{}})",
         "invalid type: sequence, expected variant identifier at line 1 column 11"},
        {R"({"type":-1,"data":{}})",
         "invalid type: integer `-1`, expected variant identifier at line 1 column 10"},
    };
    for (const auto& c : cases) {
        auto h = parse_handshake(as_bytes(c.in));
        EXPECT_EQ(h ? "ok " + std::to_string(h->file_stream_version) : h.error().text, c.result)
            << c.in;
    }
    auto numbered = parse_handshake(
        as_bytes(R"({"type":0,"data":{"protocol_version":2,"relay_role":"r","status":1}})"));
    ASSERT_TRUE(numbered);
    EXPECT_EQ(std::get<RelayReady>(numbered->response).status, RelayStatus::Connected);
    auto refused = parse_handshake(as_bytes(R"({"data":{"code":2,"message":"m"},"type":1})"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(std::get<RelayReject>(refused->response).code, RejectCode::AuthenticationFailed);
}

}  // namespace
}  // namespace qm
