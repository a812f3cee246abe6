#include "connection/session_routes.h"

#include <utility>

#include <asio/this_coro.hpp>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"
#include "core/bytes.h"
#include "direct_screen/control.h"
#include "records/session_records.h"

namespace qm {

namespace {

using namespace control;
using Clock = std::chrono::steady_clock;

std::optional<std::chrono::milliseconds> relay_round_trip(const SessionContext& s) {
    if (!s.keepalive_rtt_ms) return std::nullopt;
    return std::chrono::milliseconds(*s.keepalive_rtt_ms);
}

// The listener goes with the task, so that it stays open exactly as long as the host accepts.
asio::awaitable<Result<DirectChannel>> serve_offer(DirectListener listener, Key32 secret) {
    co_return co_await serve_direct_screen(listener, secret);
}

asio::awaitable<Result<DirectConnected>> connect_offer(asio::ip::tcp::endpoint offered,
                                                       DirectScreenId id, Key32 secret,
                                                       std::optional<std::chrono::milliseconds> rtt) {
    co_return co_await connect_direct_screen(offered, id, secret, rtt);
}

// The offer of a "QMLANSOFFER1" or "QMLANIOFFER1" message: at most 512 bytes of JSON that parse
// to a private address; nothing otherwise.
std::optional<std::pair<LanOffer, asio::ip::tcp::endpoint>> parse_offer_message(
    ByteView m, std::string_view tag) {
    const ByteView json = payload_of(m, tag);
    if (json.empty() || json.size() > lan_offer_json_max) return std::nullopt;
    auto offer = parse_lan_offer(json);
    if (!offer) return std::nullopt;
    auto endpoint = offered_endpoint(*offer);
    if (!endpoint) return std::nullopt;
    return std::make_pair(*offer, *endpoint);
}

void close_channel(std::optional<DirectChannel>& channel) {
    if (!channel) return;
    std::error_code ignored;
    channel->socket.close(ignored);
    channel.reset();
}

}  // namespace

RoutesFeature* routes_feature(SessionContext& s) {
    for (auto& f : s.features)
        if (auto* r = dynamic_cast<RoutesFeature*>(f.get())) return r;
    return nullptr;
}

const RoutesFeature* routes_feature(const SessionContext& s) {
    for (const auto& f : s.features)
        if (const auto* r = dynamic_cast<const RoutesFeature*>(f.get())) return r;
    return nullptr;
}

LanScreenHostRoute* lan_screen_route(SessionContext& s) {
    RoutesFeature* r = routes_feature(s);
    return r ? &r->host_route() : nullptr;
}

const LanScreenHostRoute* lan_screen_route(const SessionContext& s) {
    const RoutesFeature* r = routes_feature(s);
    return r ? &r->host_route() : nullptr;
}

LanInputRoute* lan_input_route(SessionContext& s) {
    RoutesFeature* r = routes_feature(s);
    return r ? &r->input_route() : nullptr;
}

Step send_direct_screen_message(SessionContext& s, Bytes message) {
    RoutesFeature* r = routes_feature(s);
    if (!r) return end_error(Error{ErrorKind::Other, std::string(kLanScreenBusyText)});
    return r->send_frame(s, std::move(message));
}

asio::awaitable<Step> RoutesFeature::start(SessionContext& s) {
    executor_ = co_await asio::this_coro::executor;
    // Direct frames join the relay's in the frame receiver's feed.
    if (!s.host_role && s.frame_feed_sender) feed_ = *s.frame_feed_sender;
    if (s.wan_tap) {
        WanProbeState state;
        state.is_viewer = !s.host_role;
        state.policy = s.wan_tap->policy;
        if (s.relay_ready) init_wan_probe_state(state, *s.relay_ready);
        wan_ = state;
    }
    co_return Step{};
}

asio::awaitable<Step> RoutesFeature::prepare(SessionContext& s) {
    const auto now = Clock::now();
    if (s.host_role && s.host_session && route_.screen_idle && !route_.active &&
        !route_.switch_pending && link_ && link_id_) {
        const Bytes start = lan_id_message(lan_screen_start_tag, *link_id_);
        if (auto r = co_await send_sealed(s, start); !r) co_return end_error(r.error());
        switch_deadline_ = now + kLanSwitchLimit;
        route_.switch_pending = true;
    }
    if (!s.host_role && s.viewer_session) {
        if (rtt_measured_ && !lan_announced_) {
            lan_announced_ = true;
            if (auto r = co_await send_bare(s, lan_screen_tag); !r) co_return end_error(r.error());
        }
        // Right after the session's first keep-alive ping.
        if (wan_ && !wan_probe_tried_ && s.ping_sequence >= 1) {
            wan_probe_tried_ = true;
            if (auto probe = build_wan_probe(*wan_, now)) {
                if (auto r = co_await send_sealed(s, *probe); !r) co_return end_error(r.error());
            }
        }
    }
    s.lan.lan_direct = s.host_role ? route_.active : receiving_;
    co_return Step{};
}

bool RoutesFeature::poll(SessionContext&, std::size_t i, SessionClock::time_point now) {
    switch (i) {
    case kServerDone: {
        if (!server_task_) return false;
        auto r = server_task_.try_take();
        if (!r) return false;
        server_result_ = std::move(*r);
        return true;
    }
    case kSendDone: {
        if (!send_task_) return false;
        auto r = send_task_.try_take();
        if (!r) return false;
        send_result_ = std::move(*r);
        return true;
    }
    case kSwitchTimer:
        return switch_deadline_ && now >= *switch_deadline_;
    case kConnectorDone: {
        if (!connector_) return false;
        auto r = connector_.try_take();
        if (!r) return false;
        connector_result_ = std::move(*r);
        return true;
    }
    case kWanDone: {
        if (!wan_task_) return false;
        auto r = wan_task_.try_take();
        if (!r) return false;
        wan_result_ = std::move(*r);
        return true;
    }
    default:
        return false;
    }
}

asio::awaitable<Step> RoutesFeature::handle(SessionContext& s, std::size_t i) {
    switch (i) {
    case kServerDone: {
        auto r = std::move(*server_result_);
        server_result_.reset();
        server_task_ = {};
        // A failed or unanswered offer is dropped: the screen stays on the relay.
        if (r && *r) {
            link_id_ = (*r)->id;
            link_.emplace(std::move(**r));
        }
        co_return Step{};
    }
    case kSendDone: {
        auto r = std::move(*send_result_);
        send_result_.reset();
        send_task_ = {};
        route_.send_running = false;
        co_return co_await frame_sent(s, std::move(r));
    }
    case kSwitchTimer: {
        // The viewer did not confirm in time: no direct screen for this offer.
        switch_deadline_.reset();
        route_.switch_pending = false;
        close_channel(link_);
        if (link_id_) {
            const Bytes stop = lan_id_message(lan_screen_stop_tag, *link_id_);
            link_id_.reset();
            if (auto r = co_await send_sealed(s, stop); !r) co_return end_error(r.error());
        }
        co_return Step{};
    }
    case kConnectorDone: {
        auto r = std::move(*connector_result_);
        connector_result_.reset();
        connector_ = {};
        if (!r || !*r) co_return Step{};  // a failed connection leaves nothing pending
        input_pending_.emplace(std::move((*r)->channel));
        const Bytes ready = lan_id_message(lan_input_ready_tag, input_pending_->id);
        if (auto w = co_await send_sealed(s, ready); !w) co_return end_error(w.error());
        co_return Step{};
    }
    case kWanDone: {
        auto r = std::move(*wan_result_);
        wan_result_.reset();
        wan_task_ = {};
        const bool reached = r && *r;
        offer_event(s, SessionEvent::Status{std::string(reached ? kWanReachedText : kWanFailedText)});
        co_return Step{};
    }
    default:
        co_return Step{};
    }
}

std::optional<SessionClock::time_point> RoutesFeature::deadline(const SessionContext&) const {
    return switch_deadline_;
}

Step RoutesFeature::send_frame(SessionContext& s, Bytes message) {
    if (send_task_) {
        // One frame in flight on the channel: the rest of its capture step follows it.
        queued_frames_.push_back(std::move(message));
        return Step{};
    }
    if (!link_) return end_error(Error{ErrorKind::Other, std::string(kLanScreenBusyText)});
    DirectChannel channel = std::move(*link_);
    link_.reset();
    send_task_ = spawn(executor_, send_direct_screen_frame(std::move(channel), std::move(message)),
                       s.wake);
    route_.send_running = true;
    return Step{};
}

asio::awaitable<Step> RoutesFeature::frame_sent(SessionContext& s, TaskResult<DirectFrameSent> r) {
    if (r && r->written) {
        s.lan.tx_bytes = saturating_add(s.lan.tx_bytes, static_cast<std::uint64_t>(*r->written));
        link_.emplace(std::move(r->channel));
        if (!queued_frames_.empty()) {
            Bytes next = std::move(queued_frames_.front());
            queued_frames_.pop_front();
            co_return send_frame(s, std::move(next));
        }
        route_.capture_now = true;
        co_return Step{};
    }
    queued_frames_.clear();
    // The channel failed (or its task went away): the stream returns to the relay.
    if (r) {
        std::error_code ignored;
        r->channel.socket.close(ignored);
    }
    route_.active = false;
    route_.abort_capture = true;
    route_.restart_wanted = true;
    if (link_id_) {
        const DirectScreenId id = *link_id_;
        link_id_.reset();
        co_return co_await stop_direct_screen(s, id);
    }
    co_return Step{};
}

asio::awaitable<Step> RoutesFeature::stop_direct_screen(SessionContext& s, const DirectScreenId& id) {
    const Bytes stop = lan_id_message(lan_screen_stop_tag, id);
    if (auto r = co_await send_sealed(s, stop); !r) co_return end_error(r.error());
    offer_event(s, SessionEvent::Status{std::string(kLanScreenRelayPrefix) + s.label});
    co_return Step{};
}

void RoutesFeature::start_wan_probe(SessionContext& s, WanAttestation attestation) {
    QuicConnection connection = s.connection;
    RawUdpSend send;
    send.try_send = [connection](const asio::ip::udp::endpoint& to, ByteView data) {
        return connection.send_raw_udp(to, data);
    };
    send.when_writable = [connection](Notify wake) {
        connection.when_raw_writable([wake] { wake.notify_one(); });
    };
    // Replaces (and so aborts) an earlier test.
    wan_task_ = spawn(executor_,
                      run_wan_direct_probe(std::move(attestation), s.wan_tap, std::move(send),
                                           wan_->policy),
                      s.wake);
}

asio::awaitable<Claimed> RoutesFeature::on_control(SessionContext& s, ByteView m) {
    if (s.host_role) co_return co_await host_control(s, m);
    co_return co_await viewer_control(s, m);
}

asio::awaitable<Step> RoutesFeature::offer_screen(SessionContext& s) {
    const auto secret = s.secure->direct_path_secret();
    if (s.view_only || !secret) co_return Step{};
    auto listener = co_await open_direct_listener();
    if (!listener) co_return Step{};  // no private address here: no offer, no text
    const LanOffer offer = lan_offer_of(*listener);
    Bytes message = control_message(lan_screen_offer_tag);
    write_lan_offer(offer, message);
    if (auto r = co_await send_sealed(s, message); !r) co_return end_error(r.error());
    server_result_.reset();
    server_task_ = spawn(executor_, serve_offer(std::move(*listener), *secret), s.wake);
    co_return Step{};
}

asio::awaitable<Claimed> RoutesFeature::host_control(SessionContext& s, ByteView m) {
    if (!s.host_session) co_return Claimed{};
    if (matches(m, kLanScreen1)) {
        if (lan_requested_) co_return Step{};  // once per viewer
        lan_requested_ = true;
        co_return co_await offer_screen(s);
    }
    if (matches(m, kLanSReady1)) {
        const auto id = parse_lan_id_message(lan_screen_ready_tag, m);
        // Late (after the switch timed out) or for another offer: ignored.
        if (!id || !route_.switch_pending || !link_id_ || *id != *link_id_) co_return Step{};
        switch_deadline_.reset();
        route_.switch_pending = false;
        route_.active = true;
        route_.restart_wanted = true;
        offer_event(s, SessionEvent::Status{std::string(kLanScreenDirectText)});
        co_return Step{};
    }
    // This host offers no direct input channel.
    if (matches(m, kLanICap1) || matches(m, kLanIReady1)) co_return Step{};
    if (has_tag(m, kWanProbe1)) {
        const auto secret = s.secure->direct_path_secret();
        if (!wan_ || !secret) co_return Step{};
        auto answer = answer_wan_probe(*wan_, m, *secret);
        if (!answer) co_return Step{};
        if (auto r = co_await send_sealed(s, answer->ack); !r) co_return end_error(r.error());
        start_wan_probe(s, std::move(answer->attestation));
        co_return Step{};
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> RoutesFeature::viewer_control(SessionContext& s, ByteView m) {
    if (!s.viewer_session) co_return Claimed{};
    if (has_tag(m, kLanSOffer1) && m.size() >= kLanSOffer1.size()) {
        if (receiver_task_ && !receiver_task_.finished()) co_return Step{};
        const auto secret = s.secure->direct_path_secret();
        auto offer = parse_offer_message(m, lan_screen_offer_tag);
        if (!offer || !secret || !feed_) co_return Step{};
        const DirectScreenId id = offer->first.id;
        s.reader.lan_screen->with([&](LanScreenState& st) {
            st.active = true;
            st.offer_id = id;
        });
        Sender<FrameFeed> feed = *feed_;
        DirectScreenSink sink;
        sink.connected = [rtt = s.lan.rtt_ms](std::uint32_t ms) { rtt->store(ms); };
        sink.count_received = [rx = s.lan.rx_bytes](std::uint64_t bytes) {
            std::uint64_t old = rx->load();
            while (!rx->compare_exchange_weak(old, saturating_add(old, bytes))) {
            }
        };
        sink.deliver = [feed](Bytes message, DirectScreenId from) -> asio::awaitable<Result<void>> {
            FrameFeed item{FrameFeed::Direct{std::move(message), from}};
            auto sent = co_await feed.async_send(std::move(item));
            if (!sent) co_return fail(ErrorKind::Other, "frame receiver gone");
            co_return Result<void>{};
        };
        receiver_task_ = spawn(executor_, receive_direct_screen(offer->second, id, *secret,
                                                                relay_round_trip(s), std::move(sink)));
        co_return Step{};
    }
    if (matches(m, kLanIOffer1)) {
        if (connector_ || input_pending_ || input_.channel) co_return Step{};
        const auto secret = s.secure->direct_path_secret();
        auto offer = parse_offer_message(m, lan_input_offer_tag);
        if (!offer || !secret) co_return Step{};
        connector_result_.reset();
        connector_ = spawn(executor_,
                           connect_offer(offer->second, offer->first.id, *secret, relay_round_trip(s)),
                           s.wake);
        co_return Step{};
    }
    if (matches(m, kLanIActive1)) {
        const auto id = parse_lan_id_message(kLanIActive1, m);
        if (!id || !input_pending_ || *id != input_pending_->id) co_return Step{};
        close_channel(input_.channel);
        input_.channel = std::move(input_pending_);
        input_pending_.reset();
        offer_event(s, SessionEvent::Status{std::string(kLanInputDirectText)});
        co_return Step{};
    }
    // A start or stop for another offer: the reader already took those of ours.
    if (matches(m, kLanSStart1) || matches(m, kLanSStop1)) co_return Step{};
    if (has_tag(m, kWanAck1)) {
        const auto secret = s.secure->direct_path_secret();
        if (!wan_ || !secret) co_return Step{};
        auto attestation = check_wan_ack(*wan_, m, *secret, Clock::now());
        if (attestation) start_wan_probe(s, std::move(*attestation));
        co_return Step{};
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> RoutesFeature::on_reader_item(SessionContext& s, ReaderMessage& item) {
    if (s.host_role) co_return Claimed{};
    if (auto* started = std::get_if<ReaderMessage::LanScreenStarted>(&item.value)) {
        receiving_ = true;
        s.lan.lan_direct = true;
        const Bytes ready = lan_id_message(lan_screen_ready_tag, started->offer_id);
        if (auto r = co_await send_sealed(s, ready); !r) co_return end_error(r.error());
        offer_event(s, SessionEvent::Status{std::string(kLanScreenDirectText)});
        co_return Step{};
    }
    if (std::holds_alternative<ReaderMessage::LanScreenStopped>(item.value)) {
        receiver_task_ = {};
        receiving_ = false;
        s.lan.lan_direct = false;
        s.lan.rtt_ms->store(-1);
        offer_event(s, SessionEvent::Status{std::string(kLanScreenRelayPrefix) + s.label});
        co_return Step{};
    }
    co_return Claimed{};
}

void RoutesFeature::on_rtt_sample(SessionContext& s, std::uint64_t) {
    if (!s.host_role) rtt_measured_ = true;
}

void RoutesFeature::reset_host(SessionContext& s) {
    server_task_ = {};
    server_result_.reset();
    send_task_ = {};
    send_result_.reset();
    queued_frames_.clear();
    close_channel(link_);
    link_id_.reset();
    switch_deadline_.reset();
    lan_requested_ = false;
    route_ = LanScreenHostRoute{};
    s.lan.lan_direct = false;
    s.lan.tx_bytes = 0;
    s.lan.rtt_ms->store(-1);
}

asio::awaitable<void> RoutesFeature::on_new_pairing(SessionContext& s,
                                                    const ReaderMessage::PeerReady& ready) {
    reset_host(s);
    wan_task_ = {};
    wan_result_.reset();
    if (wan_) init_wan_probe_state(*wan_, ready.ready);
    co_return;
}

}  // namespace qm
