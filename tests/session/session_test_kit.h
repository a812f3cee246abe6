#pragma once
// Shared by the session tests: sides of a session (a configuration, the window's ends of its
// event and command channels, its shared record) run by run_session_loop against our relay
// server on 127.0.0.1, and helpers that wait for what the window would see.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/detached.hpp>
#include <fmt/format.h>

#include "connection/session_loop.h"
#include "server/relay_test_kit.h"

namespace qm::session_test {

using namespace std::chrono_literals;
using namespace qm::server_test;

inline const std::string kNumber = "4321";
inline const std::string kLabel = "Тест";

inline ConnectionConfig side_config(SessionRole role, const asio::ip::udp::endpoint& server,
                                    const Key32& key, std::string viewer_number = "3100") {
    ConnectionConfig c;
    c.access_id = kNumber;
    c.role = role;
    c.access_key = key;
    const AccessProof proof = compute_access_proof(key, kNumber);
    std::copy_n(proof.data(), 32, c.access_proof.data());
    if (role == SessionRole::Host) {
        c.device_id = "host-00000000000000000000000000000000";
        c.host_slot = HostSlot{0, owner(7)};
    } else {
        c.device_id = "pc-1234567";
        c.viewer_number = std::move(viewer_number);
    }
    c.servers.public_relay = fmt::format("127.0.0.1:{}", server.port());
    c.servers.server_name = kLoopback;
    return c;
}

// One side: what run_session_loop borrows, and what the window sees of it.
struct Side {
    Side(ConnectionConfig c, std::shared_ptr<const QuicClientConfig> q)
        : config(std::move(c)), quic(std::move(q)) {
        auto [tx, rx] = make_unbounded_channel<SessionCommand>();
        command_tx = std::move(tx);
        command_rx = std::move(rx);
    }

    ConnectionConfig config;
    std::shared_ptr<const QuicClientConfig> quic;
    // Larger than the window's 8, so a test that looks late still sees every event.
    EventQueue<SessionEvent> events = make_event_queue<SessionEvent>(256);
    Sender<SessionCommand> command_tx;
    Receiver<SessionCommand> command_rx;
    std::shared_ptr<SessionShared> shared = std::make_shared<SessionShared>(true);
    std::optional<SessionResult> result;
    std::vector<SessionEvent> seen;

    std::string endpoint() const { return config.servers.public_relay; }

    // Takes the events queued so far into seen.
    void drain() {
        while (auto e = events.receiver.try_receive()) seen.push_back(std::move(*e));
    }

    void close() { (void)command_tx.try_send(SessionCommand{SessionCommand::Close{}}); }
};

// Runs the side's attempt to its end, storing the result.
inline asio::awaitable<void> run_side(Side& side) {
    side.result = co_await run_session_loop(side.endpoint(), kLabel, side.quic, side.config,
                                            side.events.sender, side.command_rx, side.shared);
}

inline void start(Side& side, const asio::any_io_executor& ex) {
    asio::co_spawn(ex, run_side(side), asio::detached);
}

// A short description of an event, for comparing sequences.
inline std::string describe(const SessionEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, SessionEvent::Status>) return "Status " + v.text;
            else if constexpr (std::is_same_v<V, SessionEvent::Established>)
                return "Established " + v.text;
            else if constexpr (std::is_same_v<V, SessionEvent::Failed>) return "Failed " + v.text;
            else if constexpr (std::is_same_v<V, SessionEvent::HostActive>)
                return std::string("HostActive ") + (v.active ? "true" : "false");
            else if constexpr (std::is_same_v<V, SessionEvent::ControlAllowed>)
                return std::string("ControlAllowed ") + (v.allowed ? "true" : "false");
            else if constexpr (std::is_same_v<V, SessionEvent::Connected>)
                return std::string("Connected ") + (v.connected ? "true" : "false");
            else if constexpr (std::is_same_v<V, SessionEvent::ViewerNumber>)
                return "ViewerNumber " + v.number.value_or("none");
            else if constexpr (std::is_same_v<V, SessionEvent::PeerClipboard>)
                return std::string("PeerClipboard ") + (v.enabled ? "true" : "false");
            else if constexpr (std::is_same_v<V, SessionEvent::SourceRecordingSupported>)
                return "SourceRecordingSupported";
            else return "other";
        },
        e.value);
}

inline std::vector<std::string> described(Side& side) {
    side.drain();
    std::vector<std::string> out;
    for (const auto& e : side.seen) out.push_back(describe(e));
    return out;
}

inline bool saw(Side& side, const std::string& what) {
    for (const auto& d : described(side))
        if (d == what) return true;
    return false;
}

// Waits until the side reported what (as describe writes it), at most limit.
inline asio::awaitable<bool> wait_for_event(Side& side, std::string what,
                                            std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (saw(side, what)) co_return true;
        co_await sleep_for(20ms);
    }
    co_return saw(side, what);
}

// Waits until the side's attempt ended, at most limit.
inline asio::awaitable<bool> wait_for_end(Side& side, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!side.result && std::chrono::steady_clock::now() < until) co_await sleep_for(20ms);
    co_return side.result.has_value();
}

// The number of times the side reported what.
inline std::size_t count_of(Side& side, const std::string& what) {
    std::size_t n = 0;
    for (const auto& d : described(side)) n += d == what;
    return n;
}

// Waits until the side reported what n times, at most limit.
inline asio::awaitable<bool> wait_for_count(Side& side, std::string what, std::size_t n,
                                            std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count_of(side, what) < n && std::chrono::steady_clock::now() < until)
        co_await sleep_for(20ms);
    co_return count_of(side, what) >= n;
}

}  // namespace qm::session_test
