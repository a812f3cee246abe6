// Two application objects, host and viewer, driven frame by frame through their update as the
// window drives them, meeting through our relay server on 127.0.0.1 over real QUIC: the
// viewer's window reaches the connected state and the host shows the viewer's number.

#include <string>
#include <thread>

#include <fmt/format.h>

#include "main/client_app_kit.h"
#include "main/default_connect.h"
#include "records/server_records.h"
#include "secure_session/access_key.h"
#include "server/relay_test_kit.h"

namespace qm::app_test {
namespace {

// The frame ports of a test window: no desktop, no clipboard, and background jobs that never
// leave the process (the update service, the relay ping and the presence servers stay
// untouched; the session itself goes through the relay).
void test_window_ports(ClientApp& app) {
    app.frame_ports.viewport = std::make_unique<RecordingViewport>();
    app.frame_ports.clipboard = std::make_unique<NoClipboard>();
    app.frame_ports.start_update_check = [] {
        auto [tx, rx] = make_unbounded_channel<UpdateEvent>();
        (void)tx.try_send(UpdateEvent{UpdateEvent::UpToDate{}});
        return std::move(rx);
    };
    app.frame_ports.start_relay_probe = [](std::string) {
        auto [tx, rx] = make_unbounded_channel<RelayProbeReport>();
        (void)tx.try_send(RelayProbeReport{std::nullopt, std::nullopt, std::chrono::steady_clock::now()});
        return std::move(rx);
    };
    app.frame_ports.start_presence = [](PresenceCheckInput input) {
        auto [tx, rx] = make_unbounded_channel<PresenceReport>();
        for (const PresencePeer& p : input.peers) (void)tx.try_send(PresenceReport{p.number, PresenceStatus::NoAnswer});
        return std::move(rx);
    };
    app.auto_connect_pending = false;
}

class FramedPcs : public AppHome {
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
    std::unique_ptr<ClientApp> framed_app(const std::string& number) {
        ClientAppPorts ports;
        ports.connect_server = default_connect_server();
        auto app = make_app(pc(number), std::move(ports), "pc-" + number);
        test_window_ports(*app);
        return app;
    }

    // Frames of both windows until `done` holds or the limit passes; a window repaints about
    // every 16 ms while it waits for its sessions.
    bool frames_until(ClientApp& a, ClientApp& b, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = 30s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            ui_.frame([&](GuiContext& gui) {
                a.update(gui, FrameInput{});
                b.update(gui, FrameInput{});
            });
            if (done()) return true;
            std::this_thread::sleep_for(16ms);
        }
        return false;
    }

    test::TestPki pki_ = test::make_pki();
    server_test::RunningServer server_{pki_};
};

TEST_F(FramedPcs, ViewerConnectsAndTheHostShowsItsNumber) {
    auto host = framed_app("4821");
    auto viewer = framed_app("3100");
    host->host_password = "пароль хоста";
    host->open_host_access();
    ASSERT_TRUE(host->host_connection.has_value());

    // The host registers; the frame loop then starts the two further host connections.
    ASSERT_TRUE(frames_until(*host, *viewer, [&] { return host->host_registered; })) << host->access_status;
    EXPECT_EQ(host->extra_host_connections.size(), 2u);
    EXPECT_TRUE(host->extra_hosts_started);

    auto key = derive_access_key("пароль хоста", "4821");
    ASSERT_TRUE(key.has_value());
    viewer->connect_to_peer(SavedPeer{"4821", StoredKey{*key}, false});
    ASSERT_TRUE(viewer->viewer_connection.has_value());

    const bool met = frames_until(*host, *viewer, [&] {
        return viewer->viewer_session_active && host->host_session_active && host->host_viewer_number == "3100";
    });
    ASSERT_TRUE(met) << "viewer: " << viewer->connect_status << " | host: " << host->access_status;
    EXPECT_EQ(viewer->connection_page, 2);  // the remote view
    EXPECT_EQ(viewer->peer_book.entries.front().id, "4821");
    EXPECT_TRUE(viewer->remote_peer_id == "4821");
    // The only viewer is served by the host connection itself, not by a further one.
    for (const ExtraHostConnection& extra : host->extra_host_connections) EXPECT_FALSE(extra.active);

    // The viewer closes: both windows see the session end.
    std::move(*viewer->viewer_connection).close();
    viewer->viewer_connection.reset();
    viewer->viewer_session_active = false;
    EXPECT_TRUE(frames_until(*host, *viewer, [&] { return !host->host_session_active; }));

    for (ExtraHostConnection& extra : host->extra_host_connections) {
        std::optional<ConnectionHandle> handle(std::move(extra.handle));
        stop_and_wait(handle);
    }
    host->extra_host_connections.clear();
    stop_and_wait(host->host_connection);
}

// The saved-PC list changes only once a session is up: a mistyped password for a saved, working
// PC and a number nobody uses are refused by the relay and leave the list (and its file) as it
// was; the right password puts the PC first and saves it.
TEST_F(FramedPcs, OnlyAConfirmedSessionChangesTheSavedPcs) {
    auto host = framed_app("4821");
    auto viewer = framed_app("3100");
    host->host_password = "пароль хоста";
    host->open_host_access();
    ASSERT_TRUE(frames_until(*host, *viewer, [&] { return host->host_registered; })) << host->access_status;

    const auto right = derive_access_key("пароль хоста", "4821");
    const auto wrong = derive_access_key("пароль хостя", "4821");
    const auto nobody = derive_access_key("пароль хоста", "5555");
    const auto other = derive_access_key("другой ПК 2000", "2000");
    ASSERT_TRUE(right && wrong && nobody && other);
    viewer->peer_book.entries = {SavedPeer{"2000", StoredKey{*other}, false},
                                 SavedPeer{"4821", StoredKey{*right}, false}};
    viewer->save_peer_list();
    const fs::path peers = peer_book_path(viewer->settings_path);
    const std::string saved_text = test::read_text(peers);
    ASSERT_FALSE(saved_text.empty());
    const PeerBook saved_book = viewer->peer_book;

    struct Refused {
        const char* what;
        SavedPeer peer;
    };
    const Refused refused[] = {
        {"a wrong password for the saved PC", SavedPeer{"4821", StoredKey{*wrong}, false}},
        {"a number nobody uses", SavedPeer{"5555", StoredKey{*nobody}, false}},
    };
    for (const Refused& attempt : refused) {
        SCOPED_TRACE(attempt.what);
        viewer->connect_to_peer(attempt.peer);
        ASSERT_TRUE(viewer->viewer_connection.has_value());
        // The connection ends refused; the window lets go of it.
        ASSERT_TRUE(frames_until(*host, *viewer, [&] {
            return !viewer->viewer_connection && viewer->connect_status == kPairUnavailableText;
        })) << viewer->connect_status;
        EXPECT_EQ(viewer->peer_book, saved_book);
        EXPECT_EQ(test::read_text(peers), saved_text);
    }

    viewer->connect_to_peer(SavedPeer{"4821", StoredKey{*right}, false});
    ASSERT_TRUE(frames_until(*host, *viewer, [&] {
        return viewer->viewer_session_active && host->host_session_active;
    })) << viewer->connect_status;
    // The frame that took the Connected event saved the list.
    ASSERT_TRUE(frames_until(*host, *viewer, [&] { return test::read_text(peers) != saved_text; }));
    ASSERT_EQ(viewer->peer_book.entries.size(), 2u);
    EXPECT_EQ(viewer->peer_book.entries[0].id, "4821");
    EXPECT_EQ(viewer->peer_book.entries[0].key, StoredKey{*right});
    EXPECT_EQ(viewer->peer_book.entries[1].id, "2000");
    auto read = read_peer_book(peers);
    ASSERT_TRUE(read.has_value()) << read.error().text;
    EXPECT_EQ(read->book, viewer->peer_book);

    stop_and_wait(viewer->viewer_connection);
    for (ExtraHostConnection& extra : host->extra_host_connections) {
        std::optional<ConnectionHandle> handle(std::move(extra.handle));
        stop_and_wait(handle);
    }
    host->extra_host_connections.clear();
    stop_and_wait(host->host_connection);
}

}  // namespace
}  // namespace qm::app_test
