#include "connection/session_loop.h"

#include <utility>

#include <asio/this_coro.hpp>

#include "connection/control_catalogue.h"
#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_io.h"
#include "connection/telemetry_log.h"
#include "quic/errors.h"
#include "quic/stream_frame.h"
#include "relay_network/server_connection.h"
#include "relay_network/server_endpoints.h"
#include "runtime/readiness.h"
#include "screen/input_injection.h"
#include "tunnel/time_limit.h"
#include "wan_direct/probe_tap.h"

namespace qm {

namespace {

using namespace control;
using Clock = std::chrono::steady_clock;

// Closes the connection with "session ended" when the attempt ends in any way; a reason given
// earlier (the user's close) stands, since a second close has no effect.
struct CloseGuard {
    QuicConnection connection;
    ~CloseGuard() {
        if (connection) connection.close(0, kSessionEndedReason);
    }
};

SessionEvent connected(bool value) { return SessionEvent{SessionEvent::Connected{value}}; }

// Events that carry a state wait for room. The event is built before the co_await (g++ 12
// miscompiles braced temporaries inside a co_await expression).
asio::awaitable<void> send_wait(SessionContext& s, SessionEvent event) {
    co_await send_event_wait(s, std::move(event));
}

void offer(SessionContext& s, SessionEvent::Value v) { offer_event(s, std::move(v)); }

// Asks each feature in turn; the first that claims it decides.
template <class F>
asio::awaitable<Claimed> ask_features(SessionContext& s, F ask) {
    for (auto& f : s.features) {
        Claimed c = co_await ask(*f);
        if (c) co_return c;
    }
    co_return Claimed{};
}

asio::awaitable<Step> features_session_up(SessionContext& s) {
    for (auto& f : s.features) {
        Step end = co_await f->session_up(s);
        if (end) co_return end;
    }
    co_return Step{};
}

asio::awaitable<Result<void>> send_ping(SessionContext& s) {
    s.ping_sequence += 1;
    s.ping_outstanding = std::make_pair(s.ping_sequence, Clock::now());
    std::uint8_t seq[8];
    store_u64_be(seq, s.ping_sequence);
    const Bytes m = control_message(kPing, {ByteView(seq, 8)});
    co_return co_await send_sealed(s, m);
}

bool transfers_unfinished(const SessionContext& s) {
    return s.shared->outgoing_files->has_files() || s.shared->incoming_pending.load();
}

void clear_transfers(SessionContext& s) {
    s.shared->outgoing_files->clear();
    s.shared->incoming_pending.store(false);
}

// The relay's answer to the first frame, within its time limit.
asio::awaitable<Result<Bytes>> read_relay_answer(const QuicStream& stream) {
    co_return co_await race_time_limit(read_stream_frame(stream), kRelayAnswerTimeLimit,
                                       ErrorKind::TimedOut, kAnswerDeadlineText);
}

void reset_stats_baselines(SessionContext& s);

// Viewer: "QMNOISE2" arrived.
asio::awaitable<Step> viewer_handshake(SessionContext& s, const Bytes& message) {
    if (!s.initiator) co_return std::nullopt;  // already consumed: dropped
    SecureInitiator initiator = std::move(*s.initiator);
    s.initiator.reset();
    auto keys = finish_secure_initiator(std::move(initiator),
                                        ByteView(message).subspan(kNoise2.size()));
    if (!keys) co_return end_error(keys.error());
    s.secure->install_keys(std::move(*keys));

    if (auto r = co_await send_bare(s, kScreenCaps3); !r) co_return end_error(r.error());
    s.shared->remote_cursor.set(CursorState{});
    if (auto r = co_await send_bare(s, kCursorCap1); !r) co_return end_error(r.error());
    if (s.h264_allowed) {
        for (auto tag : {kAvcCaps1, kAvcTurbo2, kAvcTurbo3}) {
            if (auto r = co_await send_bare(s, tag); !r) co_return end_error(r.error());
        }
        s.avc_announced = true;
    }
    if (auto r = co_await send_bare(s, kResumeCaps1); !r) co_return end_error(r.error());
    if (auto r = co_await send_with_byte(s, kClipCaps1, s.config.share_clipboard ? 1 : 0); !r)
        co_return end_error(r.error());
    s.viewer_session = true;
    if (Step end = co_await features_session_up(s)) co_return end;
    if (auto r = co_await send_ping(s); !r) co_return end_error(r.error());
    // The first measurement covers the session, not the wait for the handshake.
    reset_stats_baselines(s);
    offer(s, SessionEvent::Established{secure_session_text(s.label)});
    {
        SessionEvent e = connected(true);
        co_await send_wait(s, std::move(e));
    }
    co_return std::nullopt;
}

// Host: "QMNOISE1" arrived while no host session runs.
asio::awaitable<Step> host_handshake(SessionContext& s, const Bytes& message) {
    auto answer = answer_secure_responder(s.psk, ByteView(message).subspan(kNoise1.size()));
    if (!answer) co_return std::nullopt;  // refused: keep waiting, send nothing
    s.secure->install_keys(std::move(answer->keys));
    if (auto r = co_await write_control_frame(s.control, answer->second_message); !r)
        co_return end_error(r.error());
    for (auto& f : s.features) {
        Step end = co_await f->handshake_answered(s);
        if (end) co_return end;
    }
    co_return std::nullopt;
}

// Host: the viewer's "QMSCREENCAPS3" makes this a host session.
asio::awaitable<Step> host_announce(SessionContext& s) {
    s.host_session = true;
    // The first measurement covers the session, not the wait for a viewer.
    reset_stats_baselines(s);
    if (auto r = co_await send_bare(s, kResumeCaps1); !r) co_return end_error(r.error());
    const bool allow = !s.view_only && s.shared->allow_control.load();
    s.control_allowed = allow;
    s.reader.control_flag->store(allow);
    if (auto r = co_await send_with_byte(s, kPermit1, allow ? 1 : 0); !r)
        co_return end_error(r.error());
    if (auto r = co_await send_bare(s, kDropCaps1); !r) co_return end_error(r.error());
    if (!s.view_only) {
        if (auto r = co_await send_bare(s, kDropCaps2); !r) co_return end_error(r.error());
        if (auto r = co_await send_bare(s, kSourceRecCap1); !r) co_return end_error(r.error());
    }
    if (auto r = co_await send_with_byte(s, kClipCaps1, s.config.share_clipboard ? 1 : 0); !r)
        co_return end_error(r.error());
    if (Step end = co_await features_session_up(s)) co_return end;
    offer(s, SessionEvent::Established{secure_session_text(s.label)});
    {
        SessionEvent e = connected(true);
        co_await send_wait(s, std::move(e));
    }
    co_return std::nullopt;
}

// Host: the relay paired the next viewer (or reports that the last one left).
asio::awaitable<Step> new_pairing(SessionContext& s, const ReaderMessage::PeerReady& ready) {
    s.file_stream_available = ready.file_stream_version == kFileStreamVersion;
    for (auto& f : s.features) co_await f->on_new_pairing(s, ready);
    {
        SessionEvent e{SessionEvent::ViewerNumber{ready.ready.viewer_number}};
        co_await send_wait(s, std::move(e));
    }
    // The next viewer runs its own handshake; nothing sealed for the last one opens any more.
    s.secure->forget_keys();
    s.host_session = false;
    s.ping_outstanding.reset();
    s.keepalive_rtt_ms.reset();
    // After the features' own reset, so that the frame counters start from their new values.
    reset_stats_baselines(s);
    while (s.file_messages.try_receive()) {
    }
    offer(s, SessionEvent::PeerClipboard{false});
    s.shared->outgoing_status.finish(kTransferLinkLostText);
    s.shared->incoming_status.finish(kTransferLinkLostText);
    {
        SessionEvent e = connected(false);
        co_await send_wait(s, std::move(e));
    }
    co_return std::nullopt;
}

// An opened control message: the tags of the session frame; the rest wait for their features.
asio::awaitable<Step> dispatch_control(SessionContext& s, const Bytes& message) {
    const ByteView m(message);
    // Unknown tags, wrong sizes and messages this role never gets: dropped without a reply.
    if (!control_catalogue_admits(m, s.host_role)) co_return std::nullopt;
    if (s.host_role && !s.host_session && matches(m, kScreenCaps3)) co_return co_await host_announce(s);
    if (matches(m, kPing)) {
        const Bytes pong = control_message(kPong, {payload_of(m, kPing)});
        if (auto r = co_await send_sealed(s, pong); !r) co_return end_error(r.error());
        co_return std::nullopt;
    }
    if (matches(m, kPong)) {
        if (s.ping_outstanding && load_u64_be(m.data() + kPong.size()) == s.ping_outstanding->first) {
            const auto rtt = Clock::now() - s.ping_outstanding->second;
            s.keepalive_rtt_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(rtt).count());
            s.ping_outstanding.reset();
            for (auto& f : s.features) f->on_rtt_sample(s, *s.keepalive_rtt_ms);
        }
        co_return std::nullopt;
    }
    if (!s.host_role && s.viewer_session) {
        if (matches(m, kHostStop1)) {
            clear_transfers(s);
            {
                SessionEvent e = connected(false);
                co_await send_wait(s, std::move(e));
            }
            offer(s, SessionEvent::Failed{std::string(kOwnerEndedText)});
            co_return end_ok();
        }
        if (matches(m, kHostPhone1)) {
            SessionEvent e{SessionEvent::HostIsPhone{}};
            co_await send_wait(s, std::move(e));
            co_return std::nullopt;
        }
        if (matches(m, kSourceRecCap1)) {
            offer(s, SessionEvent::SourceRecordingSupported{});
            co_return std::nullopt;
        }
    }
    Claimed claimed = co_await ask_features(
        s, [&](SessionFeature& f) { return f.on_control(s, m); });
    if (claimed) co_return std::move(*claimed);
    co_return std::nullopt;  // no handler: dropped without reply
}

asio::awaitable<Step> handle_reader_message(SessionContext& s, ReaderMessage item) {
    if (auto* raw = std::get_if<ReaderMessage::Raw>(&item.value)) {
        if (s.host_role) {
            if (!s.host_session) co_return co_await host_handshake(s, raw->bytes);
            co_return std::nullopt;
        }
        co_return co_await viewer_handshake(s, raw->bytes);
    }
    if (auto* c = std::get_if<ReaderMessage::Control>(&item.value))
        co_return co_await dispatch_control(s, c->bytes);
    if (auto* p = std::get_if<ReaderMessage::PeerReady>(&item.value)) {
        if (s.host_role) co_return co_await new_pairing(s, *p);
        co_return std::nullopt;
    }
    // LAN screen switches, input errors and focus results.
    Claimed claimed = co_await ask_features(
        s, [&](SessionFeature& f) { return f.on_reader_item(s, item); });
    if (claimed) co_return std::move(*claimed);
    co_return std::nullopt;
}

// The relay closed this viewer's link because the owner ended the session.
bool owner_kicked(const SessionContext& s) {
    const auto info = s.connection.close_info();
    return info && info->kind == QuicCloseInfo::Kind::PeerClose && info->application &&
           info->reason == kHostDisconnectedViewerReason;
}

asio::awaitable<Step> handle_link_loss(SessionContext& s) {
    {
        SessionEvent e{SessionEvent::HostActive{false}};
        co_await send_wait(s, std::move(e));
    }
    {
        SessionEvent e = connected(false);
        co_await send_wait(s, std::move(e));
    }
    if (owner_kicked(s)) {
        clear_transfers(s);
        offer(s, SessionEvent::Failed{std::string(kOwnerEndedText)});
        co_return end_ok();
    }
    if (transfers_unfinished(s))
        co_return end_error(Error{ErrorKind::Other, std::string(kLinkLostInTransferText)});
    offer(s, SessionEvent::Failed{std::string(kLinkLostText)});
    co_return end_ok();
}

asio::awaitable<Step> handle_close(SessionContext& s) {
    if (s.control.finish()) {
        (void)co_await race_time_limit(s.control.wait_acknowledged(), kCloseDrainLimit,
                                       ErrorKind::TimedOut, kAnswerDeadlineText);
    }
    s.connection.close(0, kSessionEndedByUserReason);
    co_return end_ok();
}

asio::awaitable<Step> handle_command(SessionContext& s, SessionCommand command) {
    if (command.is<SessionCommand::Close>()) co_return co_await handle_close(s);
    if (command.is<SessionCommand::DisconnectViewer>() && s.host_role && s.host_session) {
        clear_transfers(s);
        s.shared->drop_receipts.set({});
        if (auto r = co_await send_bare(s, kHostStop1); !r) co_return end_error(r.error());
        const Bytes kick = control_message(kRelayKick1);
        if (auto r = co_await write_control_frame(s.control, kick); !r)
            co_return end_error(r.error());
    }
    if (command.is<SessionCommand::Close>() || command.is<SessionCommand::DisconnectViewer>())
        co_return std::nullopt;
    // Every other command belongs to a feature; one that none takes is dropped.
    Claimed claimed = co_await ask_features(
        s, [&](SessionFeature& f) { return f.on_command(s, command); });
    if (claimed) co_return std::move(*claimed);
    co_return std::nullopt;
}

// The byte and frame totals that the statistics compare with their baselines.
struct StatsTotals {
    std::uint64_t rx = 0;
    std::uint64_t tx = 0;
    std::uint64_t shown = 0;
    std::uint64_t sent = 0;
};

StatsTotals stats_totals(const SessionContext& s, const QuicStats& q) {
    return StatsTotals{saturating_add(q.udp_bytes_received, s.lan.rx_bytes->load()),
                       saturating_add(q.udp_bytes_sent, s.lan.tx_bytes),
                       s.shared->frame_slot->publish_count(), s.video.frames_sent};
}

void set_stats_baselines(SessionContext& s, Clock::time_point now, const StatsTotals& t) {
    s.stats = StatsBaselines{now, t.rx, t.tx, t.shown, t.sent};
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Rates since the last measurement to the window and the telemetry log; then new baselines.
void measure_stats(SessionContext& s, Clock::time_point now) {
    const double elapsed = std::chrono::duration<double>(now - s.stats.since).count();
    const QuicStats q = s.connection.stats();
    const StatsTotals t = stats_totals(s, q);
    if (elapsed >= kStatsMinimumSeconds) {
        StatsSnapshot snap;
        snap.rx_mbps = mbps_since(t.rx, s.stats.rx_base, elapsed);
        snap.tx_mbps = mbps_since(t.tx, s.stats.tx_base, elapsed);
        snap.fps = s.viewer_session ? rate_since(t.shown, s.stats.shown_base, elapsed)
                                    : rate_since(t.sent, s.stats.sent_base, elapsed);
        snap.lan_direct = s.lan.lan_direct;
        if (s.lan.lan_direct) {
            const std::int64_t lan_rtt = s.lan.rtt_ms->load();
            if (lan_rtt >= 0) snap.rtt_ms = static_cast<std::uint64_t>(lan_rtt);
        } else {
            snap.rtt_ms = s.keepalive_rtt_ms;
        }
        offer(s, SessionEvent::Stats{snap});

        StatsLine line;
        line.rtt = s.keepalive_rtt_ms;
        line.tx_mbps = snap.tx_mbps;
        line.rx_mbps = snap.rx_mbps;
        line.h264 = s.video.peer_h264;
        line.dgram = s.video_path_enabled;
        line.large_dgram = s.video.peer_turbo3;
        line.stress = s.video.stress;
        line.inflight = s.video.frames_in_flight;
        line.overhead = s.video.smoothed_delay_ms;
        line.codec = s.video.codec_word;
        line.transport = route_word(s.lan.lan_direct, s.tunnelled, s.video.path_word);
        line.peer_turbo = s.video.peer_turbo;
        // The host's counter on both sides: a viewer sends no screen messages and reads 0.
        line.fps = rate_since(t.sent, s.stats.sent_base, elapsed);
        line.window = s.video.frame_window;
        line.pending_bytes = s.video.pending_bytes;
        line.quic_rtt_ms = whole_ms(q.smoothed_rtt);
        line.min_rtt_ms = whole_ms(q.min_rtt);
        line.mtu = q.current_mtu;
        line.cwnd = q.cwnd;
        line.lost_packets = q.lost_packets;
        line.sent_packets = q.udp_datagrams_sent;
        line.congestion_events = q.congestion_events;
        append_telemetry_log(format_stats_line(line));
    }
    set_stats_baselines(s, now, t);
}

void reset_stats_baselines(SessionContext& s) {
    set_stats_baselines(s, Clock::now(), stats_totals(s, s.connection.stats()));
}

asio::awaitable<Step> handle_tick(SessionContext& s) {
    if (!s.host_role && s.viewer_session) {
        if (auto r = co_await send_bare(s, kPermitQ1); !r) co_return end_error(r.error());
    }
    const auto now = Clock::now();
    measure_stats(s, now);
    if (s.ping_outstanding && now - s.ping_outstanding->second <= std::chrono::seconds(6))
        co_return std::nullopt;
    if (s.ping_outstanding) s.keepalive_rtt_ms.reset();
    if (auto r = co_await send_ping(s); !r) co_return end_error(r.error());
    co_return std::nullopt;
}

// Viewer: drains the frame feed when no feature takes it, so the reader never stalls on it.
asio::awaitable<void> discard_frame_feed(Receiver<FrameFeed> frames) {
    for (;;) {
        auto f = co_await frames.async_receive();
        if (!f) co_return;
    }
}

// The loop's own sources of one step; the features' sources follow them in the scan, each
// with its own enabling condition inside the feature's poll.
enum Source : std::size_t {
    kCommandSource,
    kPeerSource,
    kRouteLimitSource,
    kHandshakeLimitSource,
    kTickSource,
    kSourceCount,
};

// Where a scan position leads: one of the loop's sources, or a feature's.
struct SourceRef {
    SessionFeature* feature = nullptr;
    std::size_t index = 0;
};

asio::awaitable<SessionResult> steady_loop(SessionContext& s) {
    std::vector<SourceRef> sources;
    for (std::size_t i = 0; i < kSourceCount; ++i) sources.push_back(SourceRef{nullptr, i});
    for (auto& f : s.features) {
        for (std::size_t i = 0; i < f->source_count(); ++i)
            sources.push_back(SourceRef{f.get(), i});
    }
    RotatingScan scan(sources.size());
    for (;;) {
        for (auto& f : s.features) {
            Step end = co_await f->prepare(s);
            if (end) co_return std::move(end->result);
        }
        const auto now = Clock::now();
        const bool session_up = s.host_session || s.viewer_session;
        std::optional<std::optional<SessionCommand>> command;
        std::optional<ReaderMessage> reader_item;
        std::optional<Bytes> file_item;
        bool link_lost = false;
        std::optional<SourceRef> chosen;
        scan.step([&](std::size_t position) {
            const SourceRef ref = sources[position];
            if (ref.feature) {
                if (!ref.feature->poll(s, ref.index, now)) return false;
                chosen = ref;
                return true;
            }
            switch (ref.index) {
            case kCommandSource: {
                auto c = s.commands.try_receive();
                if (!c) return false;  // empty, or closed: a closed channel is ignored
                command.emplace(std::move(*c));
                break;
            }
            case kPeerSource: {
                auto m = s.session_messages.try_receive();
                if (m) {
                    reader_item = std::move(*m);
                } else if (m.error() == ReceiveError::Closed) {
                    link_lost = true;
                } else {
                    auto f = s.file_messages.try_receive();
                    if (f) {
                        file_item = std::move(*f);
                    } else if (f.error() == ReceiveError::Closed) {
                        link_lost = true;
                    } else {
                        return false;
                    }
                }
                break;
            }
            case kRouteLimitSource:
                if (s.host_role || s.viewer_session || now < s.route_limit) return false;
                break;
            case kHandshakeLimitSource:
                if (s.host_role || !s.initiator || now < s.handshake_limit) return false;
                break;
            case kTickSource:
                if (!session_up || !s.tick_2s->poll(now)) return false;
                break;
            default:
                return false;
            }
            chosen = ref;
            return true;
        });

        if (!chosen) {
            std::optional<Clock::time_point> route, handshake, tick, feature;
            if (!s.host_role && !s.viewer_session) route = s.route_limit;
            if (!s.host_role && s.initiator) handshake = s.handshake_limit;
            if (session_up) tick = s.tick_2s->deadline();
            for (auto& f : s.features) feature = earliest({feature, f->deadline(s)});
            WakeReason why = WakeReason::Notified;
            if (auto d = earliest({route, handshake, tick, feature})) {
                why = co_await s.wake.async_wait_until(*d);
            } else {
                why = co_await s.wake.async_wait();
            }
            // Dropped by the stop signal: unwind, releasing everything the attempt holds.
            if (why == WakeReason::Cancelled) co_return session_failed(cancelled_error());
            continue;
        }

        Step end;
        if (chosen->feature) {
            end = co_await chosen->feature->handle(s, chosen->index);
        } else {
            switch (chosen->index) {
            case kCommandSource:
                end = co_await handle_command(s, std::move(**command));
                break;
            case kPeerSource:
                if (link_lost) {
                    end = co_await handle_link_loss(s);
                } else if (reader_item) {
                    end = co_await handle_reader_message(s, std::move(*reader_item));
                } else {
                    end = co_await dispatch_control(s, *file_item);
                }
                break;
            case kRouteLimitSource:
                end = end_error(Error{ErrorKind::TimedOut, std::string(kRouteNotConfirmedText)});
                break;
            case kHandshakeLimitSource:
                offer(s, SessionEvent::Failed{std::string(kHandshakeFailedText)});
                end = end_ok();
                break;
            case kTickSource:
                end = co_await handle_tick(s);
                break;
            default:
                break;
            }
        }
        if (end) co_return std::move(end->result);
    }
}

// Runs drop_session however the attempt ends: by returning, or unwound where it waited.
struct DropGuard {
    SessionContext& s;
    ~DropGuard() { drop_session(s); }
};

}  // namespace

void drop_session(SessionContext& s) {
    // The features first: their task guards, a running recording of this PC's screen (its
    // writer joined here), a raised timer resolution.
    s.features.clear();
    // The loop's own tasks and its ends of the session's channels: nothing of the session
    // runs again.
    s.reader_task.abort();
    s.video_task.abort();
    s.reader_task = TaskHandle<void>{};
    s.video_task = TaskHandle<void>{};
    s.frame_feed.reset();
    s.session_messages = Receiver<ReaderMessage>{};
    s.file_messages = Receiver<Bytes>{};
    // The stream halves, then the close with "session ended" (a reason given earlier stands),
    // then this handle; the caller's close guard holds the last one, which shuts the socket
    // and ends a tunnel.
    s.control = QuicStream{};
    if (s.connection) s.connection.close(0, kSessionEndedReason);
    s.connection = QuicConnection{};
}

asio::awaitable<SessionResult> run_session_loop(std::string endpoint, std::string label,
                                                std::shared_ptr<const QuicClientConfig> quic_config,
                                                const ConnectionConfig& config,
                                                EventSender<SessionEvent>& events,
                                                Receiver<SessionCommand>& commands,
                                                std::shared_ptr<SessionShared> shared) {
    // The WAN direct test's tap; the endpoint rule decides whether the socket carries it.
    auto wan_tap = WanProbeTap::create();
    auto tapped = std::make_shared<bool>(false);
    WanDirectHook hook = wan_tap->hook();
    hook.is_direct_candidate = [tapped, candidate = std::move(hook.is_direct_candidate)](
                                   const asio::ip::udp::endpoint& server) {
        *tapped = candidate(server);
        return *tapped;
    };
    auto connection =
        co_await connect_server_endpoint(endpoint, config.servers, quic_config, std::move(hook));
    if (!connection) co_return session_failed(connection.error());
    const bool tunnelled = std::string_view(endpoint).starts_with(kTunnelPrefix);
    co_return co_await run_session_on(std::move(*connection), tunnelled, std::move(endpoint),
                                      std::move(label), config, events, commands,
                                      std::move(shared),
                                      [](const RemoteInput& input) { return inject_remote_input(input); },
                                      *tapped ? std::move(wan_tap) : nullptr);
}

asio::awaitable<SessionResult> run_session_on(QuicConnection connection, bool tunnelled,
                                              std::string endpoint, std::string label,
                                              const ConnectionConfig& config,
                                              EventSender<SessionEvent>& events,
                                              Receiver<SessionCommand>& commands,
                                              std::shared_ptr<SessionShared> shared,
                                              InputInjector inject,
                                              std::shared_ptr<WanProbeTap> wan_tap) {
    CloseGuard close_guard{connection};
    SessionContext s(config, events, commands, std::move(shared));
    DropGuard drop{s};
    s.endpoint = std::move(endpoint);
    s.label = std::move(label);
    s.connection = connection;
    s.tunnelled = tunnelled;
    s.host_role = config.role == SessionRole::Host;
    s.view_only = config.host_slot && config.host_slot->index != 0;
    s.wan_tap = std::move(wan_tap);

    // The control stream, and the request to the relay as its first frame, unsealed.
    auto stream = co_await connection.open_bidi_stream();
    if (!stream) co_return session_failed(stream.error());
    s.control = *stream;
    // A socket that carries the WAN test asks the relay where it sees the peer.
    auto request = relay_request_to_vec(build_relay_request(config, s.wan_tap != nullptr));
    if (!request) co_return session_failed(request.error());
    if (auto w = co_await write_stream_frame(s.control, *request); !w)
        co_return session_failed(w.error());
    auto frame = co_await read_relay_answer(s.control);
    if (!frame) co_return session_failed(frame.error());
    auto answer = parse_handshake(*frame);
    if (!answer) co_return session_failed(answer.error());
    s.file_stream_available = answer->file_stream_version == kFileStreamVersion;
    s.control.set_priority(kControlStreamPriority);

    if (std::holds_alternative<RelayHosts>(answer->response))
        co_return session_failed(Error{ErrorKind::Other, std::string(kHostListInsteadText)});
    if (auto* reject = std::get_if<RelayReject>(&answer->response)) {
        RefusalOutcome outcome =
            refusal_outcome(reject->code, config.role, s.endpoint, transfers_unfinished(s));
        if (outcome.returned) co_return std::unexpected(std::move(*outcome.returned));
        offer(s, SessionEvent::Failed{std::move(*outcome.shown)});
        co_return SessionResult{};
    }
    const RelayReady& ready = std::get<RelayReady>(answer->response);
    s.relay_ready = ready;
    if (ready.status == RelayStatus::Connected) {
        offer(s, SessionEvent::Status{std::string(kCheckingSecureSessionText)});
    } else {
        offer(s, SessionEvent::Established{waiting_for_peer_text(s.label)});
    }
    {
        SessionEvent e = connected(false);
        co_await send_wait(s, std::move(e));
    }
    if (s.host_role) {
        SessionEvent e{SessionEvent::HostActive{true}};
        co_await send_wait(s, std::move(e));
    }

    // The handshake's pre-shared key, and the viewer's first handshake message.
    auto psk = derive_e2e_key(ByteView(config.access_key.data(), config.access_key.size()),
                              as_bytes(config.access_id));
    if (!psk) co_return session_failed(e2e_io_error(psk.error()));
    s.psk = *psk;
    if (!s.host_role) {
        auto start = start_secure_initiator(s.psk);
        if (!start) co_return session_failed(start.error());
        if (auto w = co_await write_control_frame(s.control, start->first_message); !w)
            co_return session_failed(w.error());
        s.initiator.emplace(std::move(start->initiator));
    }

    const auto set_up = Clock::now();
    s.handshake_limit = set_up + kHandshakeTimeLimit;
    s.route_limit = set_up + kRouteTimeLimit;
    s.h264_allowed = !env_flag_not_zero("QUILLMARCH_DISABLE_H264");
    s.gpu_h264 = s.h264_allowed && env_flag_is_one("QUILLMARCH_EXPERIMENTAL_H264_GPU");
    s.video_path_enabled =
        s.h264_allowed && !s.tunnelled && connection.max_datagram_size().has_value();
    s.tick_2s.emplace(std::chrono::seconds(2), MissedTicks::Skip, set_up);
    s.stats.since = set_up;
    append_telemetry_log(session_route_line(s.label, connection.remote_endpoint(), s.tunnelled));

    // Channels and tasks of the session.
    auto [session_tx, session_rx] = make_channel<ReaderMessage>(kSessionMessageCapacity);
    auto [file_tx, file_rx] = make_channel<Bytes>(kFileMessageCapacity);
    auto [video_tx, video_rx] = make_channel<FrameFeed>(kVideoFrameCapacity);
    s.session_messages = std::move(session_rx);
    s.file_messages = std::move(file_rx);
    s.session_messages.set_wake(s.wake);
    s.file_messages.set_wake(s.wake);
    s.commands.set_wake(s.wake);
    s.reader.secure = s.secure;
    s.reader.inject = std::move(inject);
    const auto ex = co_await asio::this_coro::executor;
    if (!s.host_role) {
        s.frame_feed.emplace(std::move(video_rx));
        s.frame_feed_sender.emplace(video_tx);
    }
    s.reader_task = spawn(
        ex, receive_control_messages(
                s.control, ReaderConfig{s.host_role, s.video_path_enabled}, s.reader,
                ReaderOutputs{std::move(session_tx), std::move(file_tx), std::move(video_tx)}));

    s.features = make_session_features(s);
    for (auto& f : s.features) {
        Step end = co_await f->start(s);
        if (end) co_return std::move(end->result);
    }
    s.frame_feed_sender.reset();
    if (s.frame_feed) {
        s.video_task = spawn(ex, discard_frame_feed(std::move(*s.frame_feed)));
        s.frame_feed.reset();
    }

    SessionResult result = co_await steady_loop(s);
    // A send that failed because the relay had just closed the link for the owner (before the
    // reader saw the stream end) is the owner's stop as well, not a failure to resume from.
    if (!result && !s.host_role && !is_cancelled(result.error().error) && owner_kicked(s)) {
        Step end = co_await handle_link_loss(s);
        if (end) result = std::move(end->result);
    }
    co_return result;
}

}  // namespace qm
