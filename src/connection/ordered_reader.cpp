#include "connection/ordered_reader.h"

#include <algorithm>
#include <utility>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "direct_screen/input.h"
#include "quic/stream_frame.h"

namespace qm {

namespace {

using namespace control;

bool begins(ByteView m, std::string_view tag, std::size_t min_size) {
    return m.size() >= min_size && has_tag(m, tag);
}

void reset_reassembler(ReaderShared& shared) {
    shared.reassembler->with([](VideoFrameReassembler& r) { r.reset(); });
}

OfferId offer_id_after(ByteView m, std::size_t tag_size) {
    OfferId id{};
    std::copy_n(m.begin() + static_cast<std::ptrdiff_t>(tag_size), id.size(), id.begin());
    return id;
}

bool counts_for_focus(const RemoteInput& input) {
    return std::holds_alternative<WheelInput>(input) || std::holds_alternative<ButtonInput>(input) ||
           std::holds_alternative<KeyInput>(input);
}

// Host: applies the input after "QMINPUT1"; gives the error text when the desktop refused it.
std::optional<std::string> apply_remote_input(ByteView payload, ReaderShared& shared,
                                              ReaderLocal& local) {
    // The gate stays locked while the event is parsed and applied, so the loop cannot open the
    // consent question halfway through one.
    return shared.consent_gate->with([&](bool& consent_open) -> std::optional<std::string> {
        if (consent_open || !shared.control_flag->load()) {
            local.click = ClickTracker{};
            return std::nullopt;
        }
        auto input = parse_remote_input(payload);
        if (!input) {
            local.click = ClickTracker{};
            return std::nullopt;
        }
        // The value before this input's own step; clicks are judged against it.
        const std::uint64_t taken = local.focus_reporting && counts_for_focus(*input)
                                        ? shared.input_counter->fetch_add(1)
                                        : shared.input_counter->load();
        std::optional<ScreenPoint> click;
        if (local.focus_reporting) click = detect_click(local.click, *input, taken);
        if (!shared.inject) {
            local.click = ClickTracker{};
            return std::string("remote input is not available");
        }
        auto applied = shared.inject(*input);
        if (!applied) {
            local.click = ClickTracker{};
            return applied.error().text;
        }
        if (!std::holds_alternative<PointerInput>(*input)) shared.input_notify.notify_one();
        if (click && shared.focus_query) {
            if (auto secret = shared.secure->direct_path_secret()) {
                FocusQuery q;
                q.secret = *secret;
                q.counter = taken + 1;
                q.click = *click;
                shared.focus_query->send(q);
            }
        }
        return std::nullopt;
    });
}

}  // namespace

RoutedFrame route_ordered_frame(Bytes frame, const ReaderConfig& config, ReaderShared& shared,
                                ReaderLocal& local) {
    RoutedFrame out;
    const ByteView f(frame);

    // 1. Host: the relay's own answers. Only the server can put a frame beginning with "{" on
    //    a host's stream: this check is safe solely because the relay never forwards a
    //    viewer's frame that begins with "{". Without that refusal a viewer could forge a
    //    pairing and reset the host's session.
    if (config.host_role && !f.empty() && f[0] == '{') {
        auto answer = parse_handshake(f);
        if (answer) {
            if (auto* ready = std::get_if<RelayReady>(&answer->response)) {
                shared.control_flag->store(false);
                local.focus_reporting = false;
                local.click = ClickTracker{};
                local.numbered_input = 0;
                shared.input_counter->fetch_add(1);
                if (shared.focus_query) shared.focus_query->send(std::nullopt);
                out.session = ReaderMessage{
                    ReaderMessage::PeerReady{*ready, answer->file_stream_version}};
                return out;
            }
        }
    }

    // 2. The unsealed handshake frames.
    if (begins(f, config.host_role ? kNoise1 : kNoise2, 8)) {
        out.session = ReaderMessage{ReaderMessage::Raw{std::move(frame)}};
        return out;
    }

    // 3. Everything else is sealed; what cannot be opened is dropped.
    auto opened = shared.secure->open(SecureChannel::Ordered, f);
    if (!opened) return out;
    Bytes message = std::move(*opened);
    const ByteView m(message);

    // 4. Viewer: screen and format messages go straight to the frame receiver.
    if (!config.host_role) {
        if (begins(m, kVBase2, 21) && as_text(m.subspan(12, kScreenH.size())) == kScreenH) {
            // Without datagrams on this side the base's key frame is shown as a stream frame
            // (and acknowledged as one): the base is never confirmed, and the host's wait for
            // it ends on the stream.
            if (!config.video_path_enabled) {
                out.video = FrameFeed{FrameFeed::Stream{Bytes(m.begin() + 12, m.end())}};
                return out;
            }
            reset_reassembler(shared);
            const std::uint32_t base = load_u32_be(m.data() + 8);
            out.video = FrameFeed{FrameFeed::KeyFrame{Bytes(m.begin() + 12, m.end()), base}};
            return out;
        }
        if (begins(m, kAvcFmt1, 9)) {
            reset_reassembler(shared);
            if (auto a = parse_avc_format_message(payload_of(m, kAvcFmt1)))
                out.video = FrameFeed{FrameFeed::AvcFormat{*a}};
            return out;
        }
        if (begins(m, kScreen3, 9) || begins(m, kScreen1, 9) || begins(m, kScreenH, 9)) {
            if (config.video_path_enabled) reset_reassembler(shared);
            out.video = FrameFeed{FrameFeed::Stream{std::move(message)}};
            return out;
        }
        if (m.size() == 28 && has_tag(m, kLanSStart1)) {
            const OfferId id = offer_id_after(m, kLanSStart1.size());
            const bool ours = shared.lan_screen->with(
                [&](const LanScreenState& s) { return s.active && s.offer_id == id; });
            if (ours) {
                reset_reassembler(shared);
                out.video = FrameFeed{FrameFeed::LanScreen{true, id}};
                out.session = ReaderMessage{ReaderMessage::LanScreenStarted{id}};
                return out;
            }
            // Another offer: the loop sees it as a control message (below).
        } else if (m.size() == 27 && has_tag(m, kLanSStop1)) {
            const OfferId id = offer_id_after(m, kLanSStop1.size());
            const bool ours = shared.lan_screen->with([&](LanScreenState& s) {
                if (!s.active || s.offer_id != id) return false;
                s.active = false;
                return true;
            });
            if (ours) {
                out.video = FrameFeed{FrameFeed::LanScreen{false, std::nullopt}};
                out.session = ReaderMessage{ReaderMessage::LanScreenStopped{}};
            }
            return out;
        }
    }

    // 5. The file side.
    if (is_file_channel_message(m)) {
        out.file = std::move(message);
        return out;
    }

    // 6. Host: keyboard-focus reports and remote input.
    if (config.host_role) {
        if (as_text(m) == kKeyboard1) {
            local.focus_reporting = true;
            return out;
        }
        if (begins(m, kInput1, 8)) {
            out.input_error = apply_remote_input(payload_of(m, kInput1), shared, local);
            return out;
        }
        // A viewer whose LAN input channel failed goes on numbering its input and sends it
        // here; a number not above the last one applied is a copy of one already taken.
        if (begins(m, numbered_input_tag, 16) && m.size() <= numbered_input_max) {
            const std::uint64_t number = load_u64_be(m.data() + numbered_input_tag.size());
            if (number > local.numbered_input) {
                local.numbered_input = number;
                out.input_error = apply_remote_input(m.subspan(16), shared, local);
            }
            return out;
        }
    }

    // 7. Everything else is the loop's.
    out.session = ReaderMessage{ReaderMessage::Control{std::move(message)}};
    return out;
}

asio::awaitable<void> receive_control_messages(QuicStream recv, ReaderConfig config,
                                               ReaderShared shared, ReaderOutputs outputs) {
    ReaderLocal local;
    for (;;) {
        auto frame = co_await read_stream_frame(recv);
        if (!frame) co_return;
        RoutedFrame routed = route_ordered_frame(std::move(*frame), config, shared, local);
        if (routed.input_error) {
            // Offered: dropped when the loop is 8 messages behind, and the reader goes on.
            auto sent = outputs.session_messages.try_send(
                ReaderMessage{ReaderMessage::InputError{std::move(*routed.input_error)}});
            if (!sent && sent.error().error == SendError::Closed) co_return;
        }
        if (routed.video) {
            auto sent = co_await outputs.video_frames.async_send(std::move(*routed.video));
            if (!sent) co_return;
        }
        if (routed.session) {
            auto sent = co_await outputs.session_messages.async_send(std::move(*routed.session));
            if (!sent) co_return;
        }
        if (routed.file) {
            auto sent = co_await outputs.file_messages.async_send(std::move(*routed.file));
            if (!sent) co_return;
        }
    }
}

}  // namespace qm
