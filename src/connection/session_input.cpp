#include "connection/session_input.h"

#include <algorithm>
#include <utility>

#include <asio/this_coro.hpp>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"
#include "connection/session_routes.h"
#include "direct_screen/input.h"
#include "host_observers/focus_watch.h"
#include "runtime/task.h"

namespace qm {

namespace {

using namespace control;

constexpr std::size_t kFocusResultCapacity = 4;

// The answer of a handler that took its message or command.
Claimed taken(Step step = {}) {
    return Claimed{std::in_place, std::move(step)};
}

// What the host grants now: never in a session that serves a further viewer.
bool setting_allows(const SessionContext& s) {
    return !s.view_only && s.shared->allow_control.load();
}

// The flag first, so that input is applied exactly while the viewer believes it may be.
asio::awaitable<Result<void>> send_control_permission(SessionContext& s, bool allowed) {
    co_return co_await send_with_byte(s, kPermit1, allowed ? 1 : 0);
}

// Turns every raise of the window's pointer signal into a wake-up of the loop, which then finds
// the newest position in pending_pointer.
asio::awaitable<void> relay_pointer_signal(Notify signal, Notify wake) {
    for (;;) {
        const WakeReason why = co_await signal.async_wait();
        if (why == WakeReason::Cancelled) co_return;
        wake.notify_one();
    }
}

}  // namespace

std::string utf8_with_replacement(ByteView bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b0 = bytes[i];
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        // The length a lead byte announces and the range its second byte must lie in, so that
        // overlong forms, surrogates and values above U+10FFFF never pass.
        std::size_t n = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF)
            n = 2;
        else if (b0 == 0xE0)
            n = 3, lo = 0xA0;
        else if (b0 == 0xED)
            n = 3, hi = 0x9F;
        else if (b0 >= 0xE1 && b0 <= 0xEF)
            n = 3;
        else if (b0 == 0xF0)
            n = 4, lo = 0x90;
        else if (b0 == 0xF4)
            n = 4, hi = 0x8F;
        else if (b0 >= 0xF1 && b0 <= 0xF3)
            n = 4;
        std::size_t good = n == 0 ? 0 : 1;  // bytes of a sequence that could still be valid
        while (good < n && i + good < bytes.size()) {
            const std::uint8_t b = bytes[i + good];
            const bool fits = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
            if (!fits) break;
            ++good;
        }
        if (n != 0 && good == n) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
        } else {
            // One replacement for the longest start that could have been valid.
            out += kReplacement;
        }
        i += good == 0 ? 1 : good;
    }
    return out;
}

bool input_error_due(std::chrono::steady_clock::time_point last_sent,
                     std::chrono::steady_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - last_sent).count() >
           kInputErrorSpacing.count() - 1;
}

bool focus_result_admitted(const FocusGate& gate, const ReaderMessage::FocusResult& result) {
    if (!gate.host_session || !gate.control_flag || gate.consent_open) return false;
    if (!gate.direct_path_secret) return false;
    if (Key32(std::span<const std::uint8_t, 32>(result.state)) != *gate.direct_path_secret)
        return false;
    return result.counter == gate.input_counter;
}

asio::awaitable<Result<bool>> send_remote_input(SessionContext& s, const RemoteInput& input) {
    Bytes json;
    write_remote_input(input, json);
    LanInputRoute* route = lan_input_route(s);
    if (!route) {
        const Bytes message = control_message(kInput1, {ByteView(json)});
        if (auto r = co_await send_sealed(s, message); !r) co_return fail(r.error());
        co_return false;
    }
    // Over the LAN input channel when there is one; a channel that fails is dropped and the
    // same message goes on the control stream.
    const bool had_channel = route->channel.has_value();
    const ControlSend control = [&s](Bytes message) -> asio::awaitable<Result<void>> {
        co_return co_await send_sealed(s, message);
    };
    auto sent = co_await qm::send_remote_input(*route, as_text(ByteView(json)), control);
    if (!sent) co_return fail(sent.error());
    co_return had_channel && !route->channel.has_value();
}

asio::awaitable<void> forward_watch_updates(std::shared_ptr<FocusQueryCell> queries,
                                            ReaderShared shared,
                                            Sender<ReaderMessage::FocusResult> out) {
    const auto ex = co_await asio::this_coro::executor;
    WatchReceiver<std::optional<FocusQuery>> changes = queries->subscribe();
    for (;;) {
        auto changed = co_await changes.async_changed();
        if (!changed) co_return;  // the reader is gone, or the forwarder was aborted
        if (!*changed) continue;  // cleared at a pairing
        const FocusQuery query = **changed;
        // A later click replaces this one: the watch for it then ends at its next look.
        auto current =
            std::make_shared<WatchReceiver<std::optional<FocusQuery>>>(queries->subscribe());
        FocusWatch watch;
        watch.click_current = [current] {
            return !current->has_changed() && !current->is_closed();
        };
        watch.input_generation = shared.input_counter;
        watch.generation_after_click = query.counter;
        watch.control_allowed = shared.control_flag;
        watch.input_blocked = shared.consent_gate;
        auto job = spawn_blocking(ex, [query, watch] {
            return watch_focused_field(FocusClick{query.click.x, query.click.y}, watch);
        });
        auto found = co_await job.async_wait();
        if (!found) co_return;
        if (!*found) continue;
        ReaderMessage::FocusResult result;
        std::copy_n(query.secret.data(), result.state.size(), result.state.begin());
        result.counter = query.counter;
        auto sent = co_await out.async_send(std::move(result));
        if (!sent) co_return;
    }
}

InputFeature::InputFeature()
    // So that the first failure report passes the spacing.
    : last_input_error_at_(SessionClock::now() - std::chrono::seconds(10)) {}

asio::awaitable<Step> InputFeature::start(SessionContext& s) {
    const auto ex = co_await asio::this_coro::executor;
    if (s.host_role) {
        s.control_allowed = setting_allows(s);
        auto [tx, rx] = make_channel<ReaderMessage::FocusResult>(kFocusResultCapacity);
        focus_results_ = std::move(rx);
        focus_results_.set_wake(s.wake);
        focus_forwarder_ =
            spawn(ex, forward_watch_updates(s.reader.focus_query, s.reader, std::move(tx)));
    } else {
        s.permission_state = 2;
        pointer_relay_ = spawn(ex, relay_pointer_signal(s.shared->pointer_signal, s.wake));
    }
    co_return Step{};
}

bool InputFeature::poll(SessionContext& s, std::size_t i, SessionClock::time_point) {
    switch (i) {
        case kPointerSource: {
            // Commands first: a button after a move must not overtake it, and the window's own
            // send of a move clears the pending one before its command.
            if (s.host_role || !s.viewer_session || command_waiting(s)) return false;
            pointer_ = s.shared->pending_pointer.with(
                [](std::optional<PointerPosition>& p) { return std::exchange(p, std::nullopt); });
            return pointer_.has_value();
        }
        case kFocusSource: {
            if (!s.host_role) return false;
            auto r = focus_results_.try_receive();
            if (!r) return false;
            focus_item_ = std::move(*r);
            return true;
        }
        default: return false;
    }
}

asio::awaitable<Step> InputFeature::handle(SessionContext& s, std::size_t i) {
    if (i == kPointerSource && pointer_) {
        const PointerPosition p = *std::exchange(pointer_, std::nullopt);
        const RemoteInput move = PointerInput{p.x, p.y};
        co_return co_await send_input(s, move);
    }
    if (i == kFocusSource && focus_item_) {
        const ReaderMessage::FocusResult r = *std::exchange(focus_item_, std::nullopt);
        co_return co_await focus_result(s, r);
    }
    co_return Step{};
}

asio::awaitable<Step> InputFeature::send_input(SessionContext& s, const RemoteInput& input) {
    auto sent = co_await send_remote_input(s, input);
    if (!sent) co_return end_error(sent.error());
    if (*sent) offer_event(s, SessionEvent::Status{"Управление через " + s.label});
    co_return Step{};
}

asio::awaitable<Step> InputFeature::permission_changed(SessionContext& s) {
    const bool allowed = setting_allows(s);
    s.control_allowed = allowed;
    if (!allowed) {
        // Drop and paste work of the viewer ends before its input does.
        for (auto& f : s.features) {
            Step end = co_await f->on_control_revoked(s);
            if (end) co_return end;
        }
        s.reader.control_flag->store(false);
        // A focus result still on its way belongs to input from before the revocation.
        s.reader.input_counter->fetch_add(1);
    } else {
        // Input is applied only while a viewer is attached; the next one learns the value in
        // the answer to its "QMSCREENCAPS3".
        s.reader.control_flag->store(s.host_session);
    }
    if (s.host_session) {
        if (auto r = co_await send_control_permission(s, allowed); !r)
            co_return end_error(r.error());
    }
    co_return Step{};
}

asio::awaitable<Step> InputFeature::input_error(SessionContext& s, std::string text) {
    const auto now = SessionClock::now();
    // Only towards the viewer it belongs to; one that comes after a new pairing is stale.
    if (!s.host_session || !input_error_due(last_input_error_at_, now)) co_return Step{};
    const Bytes m = control_message(kInputError1, {as_bytes(text)});
    if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
    last_input_error_at_ = now;
    co_return Step{};
}

asio::awaitable<Step> InputFeature::focus_result(SessionContext& s,
                                                 const ReaderMessage::FocusResult& r) {
    FocusGate gate;
    gate.host_session = s.host_session;
    gate.control_flag = s.reader.control_flag->load();
    gate.direct_path_secret = s.secure->direct_path_secret();
    gate.input_counter = s.reader.input_counter->load();
    gate.consent_open = s.reader.consent_gate->get();
    if (!focus_result_admitted(gate, r)) co_return Step{};
    if (auto sent = co_await send_bare(s, kKeyFocus1); !sent) co_return end_error(sent.error());
    co_return Step{};
}

asio::awaitable<Claimed> InputFeature::on_control(SessionContext& s, ByteView m) {
    if (matches(m, kPermitQ1)) {
        if (!s.host_role || !s.host_session) co_return taken();
        const bool allowed = setting_allows(s);
        s.reader.control_flag->store(allowed);
        if (auto r = co_await send_control_permission(s, allowed); !r)
            co_return taken(end_error(r.error()));
        co_return taken();
    }
    if (matches(m, kPermit1)) {
        const std::uint8_t b = m[kPermit1.size()];
        if (s.host_role || !s.viewer_session || b > 1) co_return taken();
        const bool allowed = b == 1;
        if (allowed && !lan_input_announced_) {
            if (auto r = co_await send_bare(s, kLanICap1); !r)
                co_return taken(end_error(r.error()));
            lan_input_announced_ = true;
        }
        const std::uint8_t state = allowed ? 1 : 0;
        if (state != s.permission_state) {
            s.permission_state = state;
            SessionEvent e{SessionEvent::ControlAllowed{allowed}};
            co_await send_event_wait(s, std::move(e));
        }
        co_return taken();
    }
    if (matches(m, kInputError1)) {
        offer_event(s, SessionEvent::Status{utf8_with_replacement(payload_of(m, kInputError1))});
        co_return taken();
    }
    // This program's viewer never asks for focus reports; a notice changes nothing here.
    if (matches(m, kKeyFocus1)) co_return taken();
    co_return Claimed{};
}

asio::awaitable<Claimed> InputFeature::on_command(SessionContext& s, SessionCommand& c) {
    if (c.is<SessionCommand::ControlPermissionChanged>()) {
        if (!s.host_role) co_return taken();
        Step step = co_await permission_changed(s);
        co_return taken(std::move(step));
    }
    if (c.is<SessionCommand::RequestControl>()) {
        if (s.host_role || !s.viewer_session) co_return taken();
        // The next answer reaches the window even when it repeats the last one.
        s.permission_state = 2;
        if (auto r = co_await send_bare(s, kPermitQ1); !r) co_return taken(end_error(r.error()));
        co_return taken();
    }
    if (const auto* input = c.get_if<SessionCommand::Input>()) {
        // The host decides whether the input is applied; the viewer sends it regardless.
        if (s.host_role || !s.viewer_session) co_return taken();
        Step step = co_await send_input(s, input->input);
        co_return taken(std::move(step));
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> InputFeature::on_reader_item(SessionContext& s, ReaderMessage& item) {
    if (auto* e = std::get_if<ReaderMessage::InputError>(&item.value)) {
        if (!s.host_role) co_return taken();
        Step step = co_await input_error(s, std::move(e->text));
        co_return taken(std::move(step));
    }
    if (auto* r = std::get_if<ReaderMessage::FocusResult>(&item.value)) {
        if (!s.host_role) co_return taken();
        Step step = co_await focus_result(s, *r);
        co_return taken(std::move(step));
    }
    co_return Claimed{};
}

}  // namespace qm
