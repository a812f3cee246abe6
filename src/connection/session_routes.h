#pragma once
// The direct routes of a running session. The LAN direct screen: the viewer asks for it once,
// the host offers a listener on its private address, the viewer connects and races the relay,
// the host switches the screen to the channel when its stream is idle and back to the relay when
// a direct frame fails. The viewer's LAN direct input channel, when a host offers one. And the
// experimental WAN direct test, which only reports whether a punched UDP path answered and never
// moves the session.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "connection/session_feature.h"
#include "core/bytes.h"
#include "direct_screen/channel.h"
#include "direct_screen/input.h"
#include "runtime/channel.h"
#include "runtime/task.h"
#include "wan_direct/probe_tap.h"
#include "wan_direct/wan_probe.h"

namespace qm {

inline constexpr std::string_view kLanScreenDirectText = "Экран передаётся напрямую по локальной сети";
inline constexpr std::string_view kLanScreenRelayPrefix = "Экран передаётся через ";
inline constexpr std::string_view kLanInputDirectText = "Управление напрямую по локальной сети";
inline constexpr std::string_view kLanScreenBusyText = "Прямой экран занят предыдущим кадром";
inline constexpr std::string_view kWanReachedText = "Прямой UDP подтверждён · маршрут сеанса прежний";
inline constexpr std::string_view kWanFailedText = "Прямой UDP недоступен · маршрут сеанса прежний";
// The host waits this long for "QMLANSREADY1" after "QMLANSSTART1".
inline constexpr std::chrono::seconds kLanSwitchLimit{1};

// What the host's screen feature and the direct-route feature share about the LAN direct
// screen. Both run on the loop's thread, one step at a time.
struct LanScreenHostRoute {
    // Written by the route feature.
    bool active = false;          // screen messages go over the direct channel
    bool switch_pending = false;  // "QMLANSSTART1" is out: capture waits
    bool send_running = false;    // a direct frame is in flight: capture waits
    // Requests to the screen feature, taken in its next prepare.
    bool restart_wanted = false;  // a key frame (or an encoder reset), capture at once
    bool abort_capture = false;   // the running capture step is dropped
    bool capture_now = false;     // the last direct frame was acknowledged
    // Written by the screen feature in its prepare: no capture step runs and no frame waits for
    // its acknowledgement on the relay, so the stream may move.
    bool screen_idle = false;
};

class RoutesFeature;

// The session's direct-route feature; none when the session has none (tests that build their
// own features).
RoutesFeature* routes_feature(SessionContext& s);
const RoutesFeature* routes_feature(const SessionContext& s);
LanScreenHostRoute* lan_screen_route(SessionContext& s);
const LanScreenHostRoute* lan_screen_route(const SessionContext& s);
// The viewer's input route (the LAN input channel and the input numbering).
LanInputRoute* lan_input_route(SessionContext& s);

// Host, LAN direct screen active: hands one screen message to a new direct send task, or,
// while the channel carries the message before it (a frame split over several messages), queues
// it to follow in order. With no channel at all the session ends.
Step send_direct_screen_message(SessionContext& s, Bytes message);

class RoutesFeature final : public SessionFeature {
public:
    RoutesFeature() = default;
    ~RoutesFeature() override = default;

    asio::awaitable<Step> start(SessionContext& s) override;
    asio::awaitable<Step> prepare(SessionContext& s) override;
    std::size_t source_count() const override { return kSourceCount; }
    bool poll(SessionContext& s, std::size_t i, SessionClock::time_point now) override;
    asio::awaitable<Step> handle(SessionContext& s, std::size_t i) override;
    std::optional<SessionClock::time_point> deadline(const SessionContext& s) const override;
    asio::awaitable<Claimed> on_control(SessionContext& s, ByteView m) override;
    asio::awaitable<Claimed> on_reader_item(SessionContext& s, ReaderMessage& item) override;
    void on_rtt_sample(SessionContext& s, std::uint64_t rtt_ms) override;
    asio::awaitable<void> on_new_pairing(SessionContext& s,
                                         const ReaderMessage::PeerReady& ready) override;

    LanScreenHostRoute& host_route() { return route_; }
    const LanScreenHostRoute& host_route() const { return route_; }
    LanInputRoute& input_route() { return input_; }
    Step send_frame(SessionContext& s, Bytes message);

private:
    enum : std::size_t {
        kServerDone,
        kSendDone,
        kSwitchTimer,
        kConnectorDone,
        kWanDone,
        kSourceCount,
    };

    asio::awaitable<Claimed> host_control(SessionContext& s, ByteView m);
    asio::awaitable<Claimed> viewer_control(SessionContext& s, ByteView m);
    asio::awaitable<Step> offer_screen(SessionContext& s);
    asio::awaitable<Step> frame_sent(SessionContext& s, TaskResult<DirectFrameSent> result);
    asio::awaitable<Step> stop_direct_screen(SessionContext& s, const DirectScreenId& id);
    void start_wan_probe(SessionContext& s, WanAttestation attestation);
    void reset_host(SessionContext& s);

    asio::any_io_executor executor_;

    // Host: the LAN direct screen.
    bool lan_requested_ = false;
    TaskHandle<Result<DirectChannel>> server_task_;
    std::optional<TaskResult<Result<DirectChannel>>> server_result_;
    std::optional<DirectChannel> link_;  // connected, between send tasks
    std::optional<DirectScreenId> link_id_;
    std::optional<SessionClock::time_point> switch_deadline_;
    TaskHandle<DirectFrameSent> send_task_;
    std::optional<TaskResult<DirectFrameSent>> send_result_;
    // Messages of the same capture step behind the one in flight, sent in order.
    std::deque<Bytes> queued_frames_;
    LanScreenHostRoute route_;

    // Viewer: the LAN direct screen and input.
    bool rtt_measured_ = false;
    bool lan_announced_ = false;
    TaskHandle<Result<void>> receiver_task_;
    bool receiving_ = false;
    TaskHandle<Result<DirectConnected>> connector_;
    std::optional<TaskResult<Result<DirectConnected>>> connector_result_;
    std::optional<DirectChannel> input_pending_;
    LanInputRoute input_;
    std::optional<Sender<FrameFeed>> feed_;

    // Both: the WAN direct test, only on a connection whose socket carries the probe tap.
    std::optional<WanProbeState> wan_;
    bool wan_probe_tried_ = false;
    TaskHandle<Result<void>> wan_task_;
    std::optional<TaskResult<Result<void>>> wan_result_;
};

}  // namespace qm
