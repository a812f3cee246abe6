// Two application objects in one process, host and viewer, through our relay server on
// 127.0.0.1 over real QUIC: opening access registers this PC, and the other PC connects by
// number and password.

#include <string>

#include <fmt/format.h>

#include "connection/session_setup.h"
#include "main/client_app_kit.h"
#include "main/default_connect.h"
#include "secure_session/access_key.h"
#include "server/relay_test_kit.h"

namespace qm::app_test {
namespace {

std::optional<std::string> text_of(const SessionEvent& e) {
    if (const auto* s = e.get_if<SessionEvent::Status>()) return s->text;
    if (const auto* s = e.get_if<SessionEvent::Established>()) return s->text;
    if (const auto* s = e.get_if<SessionEvent::Failed>()) return s->text;
    return std::nullopt;
}

// Reads the connection's events until one carries `text`; the texts seen go to `seen`.
bool wait_for_text(ConnectionHandle& handle, const std::string& text, std::vector<std::string>& seen,
                   std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto e = handle.events.receive_blocking_until(until);
        if (!e) return false;
        if (auto t = text_of(*e)) {
            seen.push_back(*t);
            if (*t == text) return true;
        }
    }
}

// Reads the connection's events until a Connected with `up`.
bool wait_for_connected(ConnectionHandle& handle, bool up, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        auto e = handle.events.receive_blocking_until(until);
        if (!e) return false;
        if (const auto* c = e->get_if<SessionEvent::Connected>(); c && c->connected == up) return true;
    }
}

class TwoPcs : public AppHome {
protected:
    Settings pc(const std::string& number) const {
        Settings s = default_settings();
        s.access_id = number;
        s.device_id = "pc-" + number;
        s.incoming_folder = (root_.path() / ("incoming-" + number)).string();
        s.public_relay = fmt::format("127.0.0.1:{}", server_.quic().port());
        s.relay_certificate = pki_.ca_file().string();
        s.server_name = "127.0.0.1";
        return s;
    }
    std::unique_ptr<ClientApp> real_app(const std::string& number) {
        ClientAppPorts ports;
        ports.connect_server = default_connect_server();
        return make_app(pc(number), std::move(ports), "pc-" + number);
    }

    test::TestPki pki_ = test::make_pki();
    server_test::RunningServer server_{pki_};
};

TEST_F(TwoPcs, OpenAccessThenConnectByNumberAndPassword) {
    const std::string waiting = waiting_for_peer_text("Интернет");
    const std::string secure = secure_session_text("Интернет");
    std::vector<std::string> host_seen, viewer_seen;

    auto host = real_app("4821");
    host->host_password = "пароль хоста";
    host->open_host_access();
    ASSERT_TRUE(host->host_connection.has_value());
    ASSERT_TRUE(wait_for_text(*host->host_connection, waiting, host_seen)) << fmt::format("{}", fmt::join(host_seen, " | "));

    // Opening again (the stored key, no password) replaces the registration: the old connection
    // is stopped, so the new one is not refused as a number still in use.
    host->open_host_access();
    ASSERT_TRUE(host->host_connection.has_value());
    host_seen.clear();
    ASSERT_TRUE(wait_for_text(*host->host_connection, waiting, host_seen)) << fmt::format("{}", fmt::join(host_seen, " | "));

    auto viewer = real_app("3100");
    auto wrong = derive_access_key("не тот пароль", "4821");
    ASSERT_TRUE(wrong.has_value());
    viewer->connect_to_peer(SavedPeer{"4821", StoredKey{*wrong}, false});
    ASSERT_TRUE(viewer->viewer_connection.has_value());
    EXPECT_TRUE(wait_for_text(*viewer->viewer_connection, std::string(kPairUnavailableText), viewer_seen))
        << fmt::format("{}", fmt::join(viewer_seen, " | "));
    stop_and_wait(viewer->viewer_connection);
    // A refused attempt is not remembered.
    EXPECT_TRUE(viewer->peer_book.entries.empty());

    auto right = derive_access_key("пароль хоста", "4821");
    ASSERT_TRUE(right.has_value());
    viewer->connect_to_peer(SavedPeer{"4821", StoredKey{*right}, false});
    ASSERT_TRUE(viewer->viewer_connection.has_value());
    viewer_seen.clear();
    EXPECT_TRUE(wait_for_text(*viewer->viewer_connection, secure, viewer_seen))
        << fmt::format("{}", fmt::join(viewer_seen, " | "));
    host_seen.clear();
    EXPECT_TRUE(wait_for_text(*host->host_connection, secure, host_seen))
        << fmt::format("{}", fmt::join(host_seen, " | "));
    // The window remembers the peer when it takes the session's Connected event; this test
    // reads the events itself (the framed test sees the peer saved).

    stop_and_wait(viewer->viewer_connection);
    stop_and_wait(host->host_connection);
}

// Closing the window ends the application object: its connections close on the network at
// once, so the other PC sees the end long before the server's idle timeout would tell it.
TEST_F(TwoPcs, AClosedWindowEndsItsSessionsOnTheOtherPcAtOnce) {
    std::vector<std::string> seen;
    auto host = real_app("4821");
    host->host_password = "пароль хоста";
    host->open_host_access();
    ASSERT_TRUE(host->host_connection.has_value());
    ASSERT_TRUE(wait_for_text(*host->host_connection, waiting_for_peer_text("Интернет"), seen));
    auto key = derive_access_key("пароль хоста", "4821");
    ASSERT_TRUE(key.has_value());

    // The viewer's window closes: the host sees its viewer leave.
    auto viewer = real_app("3100");
    viewer->connect_to_peer(SavedPeer{"4821", StoredKey{*key}, false});
    ASSERT_TRUE(viewer->viewer_connection.has_value());
    ASSERT_TRUE(wait_for_connected(*viewer->viewer_connection, true));
    ASSERT_TRUE(wait_for_connected(*host->host_connection, true));
    viewer.reset();
    EXPECT_TRUE(wait_for_connected(*host->host_connection, false)) << "the host still serves the closed viewer";

    // The host's window closes: its viewer sees the end.
    auto next = real_app("3101");
    next->connect_to_peer(SavedPeer{"4821", StoredKey{*key}, false});
    ASSERT_TRUE(next->viewer_connection.has_value());
    ASSERT_TRUE(wait_for_connected(*next->viewer_connection, true));
    host.reset();
    EXPECT_TRUE(wait_for_connected(*next->viewer_connection, false)) << "the viewer still shows the closed host";
    stop_and_wait(next->viewer_connection);
}

}  // namespace
}  // namespace qm::app_test
