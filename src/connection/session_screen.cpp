#include "connection/session_screen.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_io.h"
#include "connection/session_loop.h"
#include "connection/session_routes.h"
#include "connection/telemetry_log.h"
#include "platform/x11_cursor.h"
#include "runtime/interval.h"
#include "runtime/readiness.h"
#include "screen/capture_job.h"
#include "screen/screen_frame.h"

namespace qm {

namespace {

using namespace control;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kCursorTag1 = "QMCURSOR1";
constexpr std::size_t kAvcErrorTextLimit = 120;
constexpr std::size_t kScreenErrorLimit = 1024;
constexpr auto kCaptureErrorPause = std::chrono::seconds(1);
constexpr auto kCursorPeriod = milliseconds(16);
constexpr auto kCursorOpenRetry = std::chrono::seconds(1);

// ---- UTF-8 -------------------------------------------------------------------------------------

// The code point that starts at t[i], moving i past it; none for a byte that starts no valid
// sequence (i then moves by one byte).
std::optional<char32_t> next_code_point(ByteView t, std::size_t& i) {
    const std::uint8_t b0 = t[i];
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t n = 0;
    char32_t cp = 0;
    char32_t least = 0;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2, cp = b0 & 0x1F, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3, cp = b0 & 0x0F, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4, cp = b0 & 0x07, least = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    if (t.size() - i < n) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const std::uint8_t b = t[i + k];
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += n;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The text of a peer's bytes, each byte that starts no valid sequence shown as U+FFFD.
std::string text_with_replacement(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto cp = next_code_point(bytes, i);
        append_utf8(out, cp ? *cp : U'\uFFFD');
    }
    return out;
}

// At most limit bytes of text, cut before a character that would not fit whole.
std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text;
    std::size_t n = limit;
    while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

Bytes with_u32(std::string_view tag, std::uint32_t value) {
    std::uint8_t b[4];
    store_u32_be(b, value);
    return control_message(tag, {ByteView(b, 4)});
}

// ---- the H.264 road ----------------------------------------------------------------------------

// The format of the H.264 stream the streamer's encoder produces, while one runs.
std::optional<AvcFormat> h264_output_format(const ScreenStreamer& streamer) {
    if (!streamer.encoder || !streamer.h264_enabled || streamer.h264_failed) return std::nullopt;
    return streamer.encoder_format;
}

std::string avc_format_text(const AvcFormat& f) {
    return fmt::format("AvcFormat {{ width: {}, height: {}, fps: {} }}", f.width, f.height, f.fps);
}

// ---- the viewer's frame receiver ---------------------------------------------------------------

struct DecodeJob {
    std::optional<ScreenImage> base;
    Result<RemoteFrame> frame;
};

struct ReceiverState {
    std::optional<OfferId> source;  // none: frames come over the relay
    std::optional<ScreenImage> base;
    // The parts of a region frame split over several messages, decoded so far and not yet
    // shown: what they changed (none inside: the whole picture).
    std::optional<std::optional<ScreenRect>> split_changed;
    H264DecoderSlot decoder;
    Notify decoder_wake;  // raised by the decoder thread after each reply
    bool h264_refused = false;
    std::uint64_t pending_announcement = 0;
    std::optional<Clock::time_point> prepare_deadline;
    VideoReceiveStats stats;
};

// Callers build the report as a named value first: braced temporaries inside a co_await
// expression are miscompiled by g++ 12.
asio::awaitable<bool> report(Sender<VideoReceiveEvent>& reports, VideoReceiveEvent e) {
    auto sent = co_await reports.async_send(std::move(e));
    co_return sent.has_value();
}

// H.264 refused for the rest of the session, with the text the host is told; the decoder goes.
asio::awaitable<bool> refuse_h264(ReceiverState& st, Sender<VideoReceiveEvent>& reports,
                                  std::string text) {
    st.h264_refused = true;
    st.decoder.worker.reset();
    st.prepare_deadline.reset();
    VideoReceiveEvent e{VideoReceiveEvent::Rejected{std::move(text)}};
    co_return co_await report(reports, std::move(e));
}

// A new announced format: the decoder for it is started (or kept), and its readiness is then
// polled until the prepare deadline.
asio::awaitable<bool> prepare_h264(ReceiverState& st, Sender<VideoReceiveEvent>& reports,
                                   const AvcAnnouncement& announcement) {
    if (st.h264_refused) co_return true;
    append_telemetry_log("viewer_avc_prepare format=" + avc_format_text(announcement.format));
    const auto now = Clock::now();
    auto ensured = ensure_h264_decoder(st.decoder, announcement.format, now);
    if (!ensured) co_return co_await refuse_h264(st, reports, "prepare: " + ensured.error().text);
    st.pending_announcement = announcement.number;
    st.prepare_deadline = now + kH264PrepareLimit;
    co_return true;
}

// While a format is being prepared: whether the decoder answered, failed or ran out of time.
asio::awaitable<bool> check_h264_prepare(ReceiverState& st, Sender<VideoReceiveEvent>& reports) {
    if (!st.prepare_deadline || !st.decoder.worker) co_return true;
    H264DecoderWorker& worker = *st.decoder.worker;
    const auto now = Clock::now();
    std::optional<std::string> failure;
    bool ready = false;
    if (auto reply = worker.take_reply()) {
        if (reply->kind == H264DecoderReply::Kind::Failed) failure = reply->error.text;
        else ready = true;
    } else if (worker.gone()) {
        failure = std::string(kWorkerStoppedText);
    } else if (worker.deadline_passed(now)) {
        failure = std::string(kH264WorkerLateText);
    } else if (!worker.deadline()) {
        ready = true;  // it answered before, or the format was kept
    }
    // A ready reply after the deadline still counts as a timeout.
    if (now >= *st.prepare_deadline || failure) {
        co_return co_await refuse_h264(st, reports,
                                       "prepare: " + failure.value_or("timeout 8s"));
    }
    if (!ready) co_return true;
    st.prepare_deadline.reset();
    VideoReceiveEvent e{VideoReceiveEvent::Prepared{st.decoder.format, st.pending_announcement}};
    co_return co_await report(reports, std::move(e));
}

// What one H.264 frame gave: a picture, none (the decoder held it back or skipped it), a failure
// with its text, or the end of the task (it was cancelled while waiting).
struct H264Decoded {
    enum class Kind { Picture, NoPicture, Failed, Cancelled };
    Kind kind = Kind::NoPicture;
    ScreenImage image;
    std::string failure;
    AvcFormat format;  // from the frame's header
};

H264Decoded h264_failure(std::string text) {
    H264Decoded d;
    d.kind = H264Decoded::Kind::Failed;
    d.failure = std::move(text);
    return d;
}

// Hands the frame to the decoder thread and waits for its one reply, or until the frame's
// deadline passes.
asio::awaitable<H264Decoded> decode_h264(ReceiverState& st, Bytes message) {
    auto parsed = parse_h264_frame_message(message);
    if (!parsed) co_return h264_failure(parsed.error().text);
    const AvcFormat format = parsed->format;
    if (!st.decoder.worker || st.decoder.format != format)
        co_return h264_failure(std::string(kH264NotAgreedText));
    H264DecoderWorker& worker = *st.decoder.worker;
    auto submitted = worker.submit(std::move(message), Clock::now());
    if (!submitted) co_return h264_failure(submitted.error().text);
    if (!*submitted) co_return h264_failure(std::string(kH264FrameBusyText));
    for (;;) {
        if (auto reply = worker.take_reply()) {
            H264Decoded d;
            d.format = format;
            switch (reply->kind) {
            case H264DecoderReply::Kind::Failed:
                co_return h264_failure(std::move(reply->error.text));
            case H264DecoderReply::Kind::Picture:
                d.kind = H264Decoded::Kind::Picture;
                d.image = std::move(reply->image);
                co_return d;
            case H264DecoderReply::Kind::Ready:
            case H264DecoderReply::Kind::NoPicture:
                co_return d;
            }
        }
        if (worker.gone()) co_return h264_failure(std::string(kWorkerStoppedText));
        const auto deadline = worker.deadline();
        if (!deadline || worker.deadline_passed(Clock::now()))
            co_return h264_failure(std::string(kH264WorkerLateText));
        const WakeReason why = co_await st.decoder_wake.async_wait_until(*deadline);
        if (why == WakeReason::Cancelled) {
            H264Decoded d;
            d.kind = H264Decoded::Kind::Cancelled;
            co_return d;
        }
    }
}

// Where an H.264 frame came from, which decides the report after it.
struct H264Origin {
    enum class Kind { Stream, Base, Datagrams };
    Kind kind = Kind::Stream;
    std::uint32_t base = 0;  // Base
};

// One "QMSCREENH" frame: decoded on the decoder thread, published whole, and reported as shown
// (stream), as its base's key frame (base) or not at all (datagrams). Any failure refuses H.264
// for the rest of the session; the session itself goes on.
asio::awaitable<bool> h264_frame(ReceiverState& st, Sender<VideoReceiveEvent>& reports,
                                 RemoteFrameSlot& slot, Bytes message, H264Origin origin) {
    if (st.h264_refused) co_return true;
    const auto start = Clock::now();
    H264Decoded decoded = co_await decode_h264(st, std::move(message));
    if (decoded.kind == H264Decoded::Kind::Cancelled) co_return false;
    if (decoded.kind == H264Decoded::Kind::Failed) {
        append_telemetry_log("decoder_avc_error=" + decoded.failure);
        co_return co_await refuse_h264(st, reports, std::move(decoded.failure));
    }
    if (decoded.kind == H264Decoded::Kind::Picture) {
        const auto now = Clock::now();
        if (auto line = st.stats.record("h264", decoded.format.width, decoded.format.height,
                                        now - start, now))
            append_telemetry_log(*line);
        slot.publish(RemoteFrame{std::move(decoded.image), std::nullopt});
    }
    switch (origin.kind) {
    case H264Origin::Kind::Stream: {
        VideoReceiveEvent e{VideoReceiveEvent::Shown{std::nullopt}};
        co_return co_await report(reports, std::move(e));
    }
    case H264Origin::Kind::Base: {
        VideoReceiveEvent e{VideoReceiveEvent::BaseShown{origin.base}};
        co_return co_await report(reports, std::move(e));
    }
    case H264Origin::Kind::Datagrams:
        break;
    }
    co_return true;
}

// What two parts of one picture changed together; none is the whole picture, and so is a box
// of at least half of it.
std::optional<ScreenRect> joined_change(std::optional<ScreenRect> a, std::optional<ScreenRect> b,
                                        std::uint64_t width, std::uint64_t height) {
    if (!a || !b) return std::nullopt;
    const std::uint64_t x = std::min(a->x, b->x);
    const std::uint64_t y = std::min(a->y, b->y);
    const ScreenRect joined{x, y, std::max(a->right(), b->right()) - x,
                            std::max(a->bottom(), b->bottom()) - y};
    if (joined.width * joined.height >= (width * height) / 2) return std::nullopt;
    return joined;
}

asio::awaitable<bool> region_or_jpeg_frame(ReceiverState& st, Sender<VideoReceiveEvent>& reports,
                                           RemoteFrameSlot& slot, Bytes message,
                                           std::optional<OfferId> id) {
    const auto start = Clock::now();
    const bool region = has_tag(message, kScreen3);
    const bool continues = region && region_frame_continues(message);
    const ScreenFrameKind kind = region ? ScreenFrameKind::Region : ScreenFrameKind::Jpeg;
    auto ex = co_await asio::this_coro::executor;
    auto job = spawn_blocking(
        ex, [base = std::move(st.base), message = std::move(message), kind]() mutable {
            Result<RemoteFrame> frame = decode_screen_frame(base, message, kind);
            return DecodeJob{std::move(base), std::move(frame)};
        });
    auto done = co_await job.async_wait();
    if (!done) {
        if (done.error().kind == TaskErrorKind::WaitCancelled) co_return false;
        VideoReceiveEvent e{VideoReceiveEvent::Failed{done.error().text}};
        co_return co_await report(reports, std::move(e));
    }
    st.base = std::move(done->base);
    if (!done->frame) {
        if (!region) co_return true;  // a JPEG frame that fails is only dropped
        st.split_changed.reset();
        VideoReceiveEvent e{VideoReceiveEvent::Failed{done->frame.error().text}};
        co_return co_await report(reports, std::move(e));
    }
    RemoteFrame frame = std::move(*done->frame);
    if (!region) {
        frame.changed.reset();
        st.split_changed.reset();
    } else if (st.split_changed) {
        frame.changed = joined_change(*st.split_changed, frame.changed, frame.image.width,
                                      frame.image.height);
        st.split_changed.reset();
    }
    if (continues) {
        // A picture split over several messages is shown once, whole, after its last part.
        st.split_changed = frame.changed;
    } else {
        const auto now = Clock::now();
        if (auto line = st.stats.record("jpeg", frame.image.width, frame.image.height, now - start, now))
            append_telemetry_log(*line);
        slot.publish(std::move(frame));
    }
    if (!region) co_return true;
    VideoReceiveEvent e{VideoReceiveEvent::Shown{id}};
    co_return co_await report(reports, std::move(e));
}

// ---- host helpers ------------------------------------------------------------------------------

// Raises flag and the loop's wake-up after each notification of from.
asio::awaitable<void> forward_notify(Notify from, std::shared_ptr<std::atomic<bool>> flag,
                                     Notify wake) {
    for (;;) {
        const WakeReason why = co_await from.async_wait();
        if (why == WakeReason::Cancelled) co_return;
        flag->store(true);
        wake.notify_one();
    }
}

// ---- the viewer's video datagrams --------------------------------------------------------------

std::mutex probe_mutex;
std::shared_ptr<VideoDatagramProbe> installed_probe;

std::shared_ptr<VideoDatagramProbe> current_probe() {
    std::lock_guard lock(probe_mutex);
    return installed_probe;
}

void leave_resync(ViewerVideoDatagrams& d, std::uint32_t base) {
    d.resync = base;
    if (d.probe) d.probe->resyncs.fetch_add(1);
    d.wake.notify_one();
}

}  // namespace

// ---- free functions ----------------------------------------------------------------------------

void set_video_datagram_probe(std::shared_ptr<VideoDatagramProbe> probe) {
    std::lock_guard lock(probe_mutex);
    installed_probe = std::move(probe);
}

void on_video_datagram(ViewerVideoDatagrams& d, ByteView datagram, Clock::time_point now) {
    if (d.probe) {
        const std::uint64_t number = d.probe->received.fetch_add(1);
        if (d.probe->lose && d.probe->lose(number)) {
            d.probe->lost.fetch_add(1);
            return;
        }
    }
    if (!has_tag(datagram, kVideoDatagramTag)) return;
    auto plaintext = d.secure->open(SecureChannel::Video, datagram.subspan(kVideoDatagramTag.size()));
    if (!plaintext) return;
    std::optional<std::uint32_t> resync;
    std::uint64_t handed = 0;
    std::uint64_t recovered = 0;
    d.reassembler->with([&](VideoFrameReassembler& r) {
        ReassemblyResult pushed = r.push_datagram(*plaintext, now);
        if (auto* x = std::get_if<ReassemblyResync>(&pushed)) resync = x->base_number;
        std::optional<Bytes> frame;
        if (auto* f = std::get_if<ReassemblyFrame>(&pushed)) frame = std::move(f->frame);
        while (frame) {
            // Only H.264 frames travel this way; one the frame receiver has no room for is lost,
            // and every later frame of the base with it.
            bool taken = has_tag(*frame, kScreenH);
            if (taken) taken = d.feed.try_send(FrameFeed{FrameFeed::Datagram{std::move(*frame)}}).has_value();
            if (!taken) {
                const PendingDrop dropped = r.drop_pending();
                if (dropped.was_active) resync = dropped.base_number;
                break;
            }
            ++handed;
            frame = r.next_frame();
        }
        recovered = r.stats().recovered;
    });
    if (d.probe) {
        d.probe->frames.fetch_add(handed);
        d.probe->recovered.store(recovered);
    }
    if (resync) leave_resync(d, *resync);
}

asio::awaitable<void> watch_video_stalls(std::shared_ptr<ViewerVideoDatagrams> d) {
    Interval tick(kVideoStallCheckPeriod, MissedTicks::Skip, Clock::now());
    for (;;) {
        co_await wait_tick(tick);
        const auto now = Clock::now();
        const StallCheck check = d->reassembler->with(
            [&](VideoFrameReassembler& r) { return r.expire_stalled(now, kVideoStallLimit); });
        if (check.dropped) leave_resync(*d, check.base_number);
    }
}

std::optional<std::string> VideoReceiveStats::record(std::string_view codec_name,
                                                     std::uint64_t frame_width,
                                                     std::uint64_t frame_height,
                                                     Clock::duration decode_time,
                                                     Clock::time_point now) {
    using std::chrono::duration_cast;
    const bool changed =
        !codec || *codec != codec_name || width != frame_width || height != frame_height;
    codec = std::string(codec_name);
    width = frame_width;
    height = frame_height;
    if (!interval_start) interval_start = now;
    if (last_frame_at) gap_max = std::max(gap_max, now - *last_frame_at);
    last_frame_at = now;
    frames += 1;
    decode_total += decode_time;
    decode_max = std::max(decode_max, decode_time);
    const auto span = now - *interval_start;
    if (!changed && duration_cast<std::chrono::seconds>(span).count() <= 1) return std::nullopt;
    const auto us = [](Clock::duration d) {
        return static_cast<std::uint64_t>(duration_cast<std::chrono::microseconds>(d).count());
    };
    const auto ms = [](Clock::duration d) {
        return static_cast<std::uint64_t>(duration_cast<milliseconds>(d).count());
    };
    std::string line = fmt::format(
        "viewer_video codec={} width={} height={} frames={} interval_ms={} decode_avg_us={} "
        "decode_max_us={} gap_max_ms={} format_changed={}",
        *codec, width, height, frames, ms(span), us(decode_total) / frames, us(decode_max),
        ms(gap_max), changed ? "true" : "false");
    interval_start = now;
    frames = 0;
    decode_total = {};
    decode_max = {};
    gap_max = {};
    return line;
}

asio::awaitable<void> receive_video_frames(Receiver<FrameFeed> frames,
                                           Sender<VideoReceiveEvent> reports,
                                           std::shared_ptr<RemoteFrameSlot> slot,
                                           H264DecoderFactory decoder_factory) {
    ReceiverState st;
    st.decoder.wake = [wake = st.decoder_wake] { wake.notify_one(); };
    st.decoder.factory = std::move(decoder_factory);
    // The feed raises this on each arrival, so that the wait can also end after 4 ms while a
    // decoder is being prepared.
    Notify arrived;
    frames.set_wake(arrived);
    // Also between frames that follow each other closely, so that a busy feed cannot hold the
    // answer back.
    std::optional<Clock::time_point> next_check;
    for (;;) {
        if (!st.prepare_deadline) {
            next_check.reset();
        } else if (const auto now = Clock::now(); !next_check || now >= *next_check) {
            if (next_check && !co_await check_h264_prepare(st, reports)) co_return;
            next_check = now + kH264PreparePoll;
            continue;
        }
        auto item = frames.try_receive();
        if (!item && item.error() == ReceiveError::Empty) {
            WakeReason why = WakeReason::Notified;
            if (next_check) why = co_await arrived.async_wait_until(*next_check);
            else why = co_await arrived.async_wait();
            if (why == WakeReason::Cancelled) co_return;
            continue;
        }
        if (!item) co_return;
        bool go_on = true;
        if (auto* f = std::get_if<FrameFeed::Stream>(&item->value)) {
            // Frames over the relay count only while no direct channel carries the screen.
            if (st.source) continue;
            if (has_tag(f->message, kScreenH)) {
                go_on = co_await h264_frame(st, reports, *slot, std::move(f->message),
                                            H264Origin{H264Origin::Kind::Stream, 0});
            } else {
                go_on = co_await region_or_jpeg_frame(st, reports, *slot, std::move(f->message),
                                                      std::nullopt);
            }
        } else if (auto* k = std::get_if<FrameFeed::KeyFrame>(&item->value)) {
            if (st.source) continue;
            go_on = co_await h264_frame(st, reports, *slot, std::move(k->message),
                                        H264Origin{H264Origin::Kind::Base, k->base});
        } else if (auto* d = std::get_if<FrameFeed::Datagram>(&item->value)) {
            if (st.source) continue;
            go_on = co_await h264_frame(st, reports, *slot, std::move(d->message),
                                        H264Origin{H264Origin::Kind::Datagrams, 0});
        } else if (auto* a = std::get_if<FrameFeed::AvcFormat>(&item->value)) {
            go_on = co_await prepare_h264(st, reports, a->announcement);
        } else if (auto* l = std::get_if<FrameFeed::LanScreen>(&item->value)) {
            // Each switch of the source needs a key frame from the new one.
            st.source = l->start ? l->offer_id : std::nullopt;
            st.base.reset();
            st.split_changed.reset();
        } else if (auto* direct = std::get_if<FrameFeed::Direct>(&item->value)) {
            // Only the channel the viewer switched to is shown; it acknowledges on its own.
            if (st.source != direct->offer_id) continue;
            if (has_tag(direct->message, kScreenH)) {
                go_on = co_await h264_frame(st, reports, *slot, std::move(direct->message),
                                            H264Origin{H264Origin::Kind::Datagrams, 0});
            } else {
                go_on = co_await region_or_jpeg_frame(st, reports, *slot,
                                                      std::move(direct->message), direct->offer_id);
            }
        }
        if (!go_on) co_return;
    }
}

std::string strip_control_chars(std::string_view text, std::size_t limit) {
    std::string out;
    const ByteView bytes = as_bytes(text);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < bytes.size() && kept < limit;) {
        const auto cp = next_code_point(bytes, i);
        if (!cp || is_control_char(*cp)) continue;
        append_utf8(out, *cp);
        ++kept;
    }
    return out;
}

Bytes build_avc_error_message(std::string_view text) {
    const std::string kept = strip_control_chars(text, kAvcErrorTextLimit);
    return control_message(kAvcErr1, {as_bytes(kept)});
}

std::optional<std::string> parse_avc_error_message(ByteView message) {
    if (!matches(message, kAvcErr1)) return std::nullopt;
    const ByteView text = payload_of(message, kAvcErr1);
    for (std::size_t i = 0; i < text.size();) {
        const auto cp = next_code_point(text, i);
        if (!cp || is_control_char(*cp)) return std::nullopt;
    }
    return std::string(as_text(text));
}

asio::awaitable<void> send_cursor_updates(std::shared_ptr<SessionShared> shared,
                                          std::shared_ptr<std::atomic<bool>> control_allowed,
                                          std::shared_ptr<SecureSession> secure,
                                          QuicConnection connection, bool use_datagrams,
                                          Sender<CursorMessage> to_loop) {
    Interval tick(kCursorPeriod, MissedTicks::Skip, Clock::now());
    CursorSender sender(Clock::now());
    // The session's own X connection, closed with the session; opened when first needed and
    // tried again at most once a second while no display can be opened.
    std::optional<X11CursorWatch> watch;
    Clock::time_point next_open{};
    for (;;) {
        co_await wait_tick(tick);
        if (!shared->cursor_wanted.load()) {
            watch.reset();  // no viewer asks for cursor kinds: no X connection is held for them
            continue;
        }
        if (!control_allowed->load()) continue;
        const auto now = Clock::now();
        if (!watch && now >= next_open) {
            auto opened = X11CursorWatch::open();
            if (opened) watch.emplace(std::move(*opened));
            else next_open = now + kCursorOpenRetry;
        }
        const std::uint8_t shape = watch ? watch->current_kind() : cursor_kind::unreadable;
        auto message = sender.poll(shape, now);
        if (!message) continue;
        if (use_datagrams) {
            auto sealed = secure->seal(SecureChannel::Audio, ByteView(*message));
            if (sealed && connection.send_datagram(*sealed)) sender.delivered(shape, now);
            continue;
        }
        auto offered = to_loop.try_send(*message);
        if (offered) {
            sender.delivered(shape, now);
        } else if (offered.error().error == SendError::Closed) {
            co_return;
        }
    }
}

// ---- the feature -------------------------------------------------------------------------------

ScreenFeature::ScreenFeature() : pacing_(Clock::now()) {}

ScreenFeature::~ScreenFeature() {
    if (datagrams_) datagrams_->set_video_handler({});
}

asio::awaitable<Step> ScreenFeature::start(SessionContext& s) {
    executor_ = co_await asio::this_coro::executor;
    if (s.host_role) {
        input_forwarder_ =
            spawn(executor_, forward_notify(s.reader.input_notify, input_applied_, s.wake));
        auto [tx, rx] = make_channel<CursorMessage>(1);
        rx.set_wake(s.wake);
        cursor_messages_ = std::move(rx);
        const bool datagrams = !s.tunnelled && s.connection.max_datagram_size().has_value();
        cursor_task_ = spawn(executor_, send_cursor_updates(s.shared, s.reader.control_flag,
                                                            s.secure, s.connection, datagrams,
                                                            std::move(tx)));
    } else if (s.frame_feed) {
        auto [tx, rx] = make_channel<VideoReceiveEvent>(kVideoEventCapacity);
        rx.set_wake(s.wake);
        video_reports_ = std::move(rx);
        receiver_task_ = spawn(executor_, receive_video_frames(std::move(*s.frame_feed),
                                                               std::move(tx), s.shared->frame_slot));
        s.frame_feed.reset();
        if (s.video_path_enabled && s.frame_feed_sender) {
            auto d = std::make_shared<ViewerVideoDatagrams>();
            d->feed = *s.frame_feed_sender;
            d->reassembler = s.reader.reassembler;
            d->secure = s.secure;
            d->probe = current_probe();
            d->wake = s.wake;
            video_datagrams_ = d;
            datagrams_ = &s.datagrams;
            // The reader runs on this session's thread, so the handler shares d without a lock.
            s.datagrams.set_video_handler(
                [d](ByteView datagram) { on_video_datagram(*d, datagram, Clock::now()); });
            s.datagrams.start(s, s.video_path_enabled);
            stall_task_ = spawn(executor_, watch_video_stalls(d));
        }
    }
    co_return Step{};
}

asio::awaitable<Step> ScreenFeature::session_up(SessionContext& s) {
    if (s.host_role) pacing_.on_host_session_start();
    co_return Step{};
}

bool ScreenFeature::capture_armed(const SessionContext& s) const {
    // A pending LAN switch waits; so does a direct frame in flight (the channel carries one).
    const LanScreenHostRoute* lan = lan_screen_route(s);
    if (lan && (lan->switch_pending || lan->send_running)) return false;
    return s.host_role && s.host_session && !step_running_;
}

bool ScreenFeature::encoder_or_gpu_running() const {
    return streamer_ && (streamer_->encoder || streamer_->encoder_on_gpu);
}

SessionClock::time_point ScreenFeature::capture_fire_at(SessionClock::time_point now) const {
    return pacing_.capture_fire_at(encoder_or_gpu_running(), now);
}

void ScreenFeature::request_key_frame() {
    if (streamer_ && streamer_->encoder) streamer_->request_key_frame();
}

void ScreenFeature::update_telemetry(SessionContext& s, SessionClock::time_point now) {
    VideoTelemetry& v = s.video;
    v.frames_sent = frames_sent_;
    v.peer_h264 = peer_h264_;
    v.peer_turbo = peer_turbo_;
    v.peer_turbo3 = peer_turbo3_;
    v.stress = pacing_.pacer.is_backing_off(now);
    v.frames_in_flight = pacing_.frames_in_flight;
    v.frame_window = pacing_.frame_window;
    std::uint64_t pending = 0;
    for (const auto& e : pacing_.ring.entries) pending += e.size;
    v.pending_bytes = pending;
    v.smoothed_delay_ms = pacing_.pacer.has_smoothed
                              ? std::optional<std::uint64_t>(pacing_.pacer.smoothed_delay_ms)
                              : std::nullopt;
    v.codec_word = codec_word_;
    v.path_word = video_path_word(video_path_);
}

asio::awaitable<Step> ScreenFeature::prepare(SessionContext& s) {
    const auto now = Clock::now();
    LanScreenHostRoute* lan = s.host_role ? lan_screen_route(s) : nullptr;
    if (lan && s.host_session) {
        // The direct-route feature's requests: the stream moved to or from the direct channel.
        if (std::exchange(lan->abort_capture, false) && step_running_) {
            step_ = {};
            step_running_ = false;
            step_result_.reset();
        }
        if (std::exchange(lan->restart_wanted, false)) {
            if (!streamer_) key_frame_wanted_ = true;
            else if (streamer_->encoder && !streamer_->h264_failed) streamer_->request_key_frame();
            else streamer_->reset_encoder();
            pacing_.next_capture_at = now;
        }
        if (std::exchange(lan->capture_now, false)) pacing_.capture_now = true;
    }
    const bool lan_active = lan && lan->active;
    if (s.host_role && s.host_session) {
        // A datagram run that went quiet waits for a key frame that opens a new base.
        if (!lan_active && expire_datagram_run(video_path_, now)) {
            if (streamer_) request_key_frame();
            else key_frame_wanted_ = true;
            pacing_.next_capture_at = now;
        }
        // No wait of the road outlasts the acknowledgement deadline: the stream carries on.
        if (!lan_active) {
            const auto limit = ack_deadline(s.keepalive_rtt_ms, now) - now;
            const VideoWaitEnd end = expire_video_waits(video_path_, now, limit);
            if (end != VideoWaitEnd::None) {
                append_telemetry_log(end == VideoWaitEnd::BaseUnconfirmed
                                         ? "video_base_unconfirmed"
                                         : "video_key_frame_missing");
                if (streamer_) request_key_frame();
                else key_frame_wanted_ = true;
                pacing_.next_capture_at = now;
            }
        }
        pacing_.rtt_ms = s.keepalive_rtt_ms;
        PacingInputs inputs;
        inputs.h264_in_use = peer_h264_;
        inputs.format_confirmed = avc_ready_;
        inputs.tunnelled = s.tunnelled;
        inputs.waiting_for_base = video_path_.baseline_wait;
        if (!lan_active) {
            // The connection's own view of the link: queueing on the way backs the pacer off,
            // and its congestion window bounds what may wait for acknowledgement.
            const QuicStats link = s.connection.stats();
            pacing_.pacer.on_link_sample(link.smoothed_rtt, link.min_rtt, now);
            inputs.link_window_bytes = link.cwnd;
        }
        inputs.lan_direct_active = lan_active;
        inputs.direct_send_running = lan && lan->send_running;
        pacing_.recompute(inputs, now);
        if (lan) lan->screen_idle = !step_running_ && pacing_.frames_in_flight == 0;
        // On the direct channel capture steps follow each other without the interval.
        if (lan_active && capture_armed(s)) pacing_.on_direct_screen_armed(now);
        if (peer_h264_ && !turbo_announced_) {
            turbo_announced_ = true;
            if (auto r = co_await send_bare(s, kAvcTurbo2); !r) co_return end_error(r.error());
        }
    }
    update_telemetry(s, now);
    co_return Step{};
}

bool ScreenFeature::poll(SessionContext& s, std::size_t i, SessionClock::time_point now) {
    switch (i) {
    case kCaptureTick:
        return capture_armed(s) && now >= capture_fire_at(now);
    case kCaptureDone: {
        if (!step_running_) return false;
        auto r = step_.try_take();
        if (!r) return false;
        step_result_ = std::move(*r);
        return true;
    }
    case kAckTimer: {
        if (!s.host_role) return false;
        const auto at = pacing_.ack_timer_at(s.host_session, step_running_);
        return at && now >= *at;
    }
    case kEncoderReady:
        // Stays stored while capture is not allowed, so the permit is not lost.
        return s.host_role && pacing_.capture_allowed && capture_armed(s) &&
               encoder_ready_->exchange(false);
    case kInputApplied:
        return s.host_role && s.host_session && input_applied_->exchange(false);
    case kCursorQueue: {
        if (!s.host_role || !cursor_task_) return false;
        auto m = cursor_messages_.try_receive();
        if (!m) return false;
        cursor_item_ = *m;
        return true;
    }
    case kVideoReports: {
        if (s.host_role || !receiver_task_) return false;
        if (feed_ended_) return false;
        auto r = video_reports_.try_receive();
        if (!r && r.error() == ReceiveError::Empty) return false;
        if (!r) {
            // A receiver that ended by itself saw its feed close: the reader is gone, and the
            // loss of the link is the session's end, not the decoder.
            auto ended = receiver_task_.try_take();
            if (ended && ended->has_value()) {
                feed_ended_ = true;
                return false;
            }
        }
        report_item_ = std::move(r);
        return true;
    }
    case kVideoResync: {
        if (!video_datagrams_ || !video_datagrams_->resync) return false;
        resync_item_ = std::exchange(video_datagrams_->resync, std::nullopt);
        return true;
    }
    default:
        return false;
    }
}

asio::awaitable<Step> ScreenFeature::handle(SessionContext& s, std::size_t i) {
    const auto now = Clock::now();
    switch (i) {
    case kCaptureTick:
        start_capture_step(s, now);
        co_return Step{};
    case kCaptureDone:
        co_return co_await finish_capture_step(s);
    case kAckTimer:
        ack_timeout(now);
        co_return Step{};
    case kEncoderReady:
        pacing_.on_encoder_ready(capture_armed(s));
        co_return Step{};
    case kInputApplied:
        pacing_.on_input_applied(now);
        co_return Step{};
    case kCursorQueue: {
        const CursorMessage m = *cursor_item_;
        cursor_item_.reset();
        if (!s.host_session) co_return Step{};  // no viewer's keys to seal it with
        if (auto r = co_await send_sealed(s, ByteView(m)); !r) co_return end_error(r.error());
        co_return Step{};
    }
    case kVideoReports: {
        ReceiveResult<VideoReceiveEvent> r = std::move(*report_item_);
        report_item_.reset();
        if (!r) co_return end_error(Error{ErrorKind::Other, std::string(kDecoderStoppedText)});
        co_return co_await viewer_report(s, std::move(*r));
    }
    case kVideoResync: {
        VideoReceiveEvent e{VideoReceiveEvent::Resync{*resync_item_}};
        resync_item_.reset();
        co_return co_await viewer_report(s, std::move(e));
    }
    default:
        co_return Step{};
    }
}

std::optional<SessionClock::time_point> ScreenFeature::deadline(const SessionContext& s) const {
    if (!s.host_role) return std::nullopt;
    std::optional<SessionClock::time_point> capture;
    const auto now = Clock::now();
    if (capture_armed(s)) capture = capture_fire_at(now);
    std::optional<SessionClock::time_point> wait_end;
    if (s.host_session && video_path_.wait_since)
        wait_end = *video_path_.wait_since + (ack_deadline(s.keepalive_rtt_ms, now) - now);
    return earliest({capture, pacing_.ack_timer_at(s.host_session, step_running_), wait_end});
}

void ScreenFeature::start_capture_step(SessionContext& s, SessionClock::time_point now) {
    const bool early = pacing_.capture_now && pacing_.capture_allowed && encoder_or_gpu_running();
    const LanScreenHostRoute* lan = lan_screen_route(s);
    const bool lan_active = lan && lan->active;
    const CaptureSchedule schedule =
        pacing_.on_capture_start(early, !s.h264_allowed, lan_active, now);
    ScreenStreamer streamer = streamer_ ? std::move(*streamer_) : ScreenStreamer{};
    streamer_.reset();

    // Frame slack: the encoder may take the next frame in the step that collected an output.
    bool slack = false;
    if (s.video_path_enabled && pacing_.confirmed_h264) {
        slack = video_path_.datagram && !video_path_.baseline_wait && !video_path_.keyframe_wait &&
                !video_path_.reliable_fallback;
    } else if (lan_active) {
        slack = true;
    } else {
        slack = pacing_.frame_window >= pacing_.frames_in_flight &&
                pacing_.frame_window - pacing_.frames_in_flight >= 2;
    }
    ScreenStreamerConfig config;
    config.h264_enabled = peer_h264_;
    config.fps = 60;  // the encoder's nominal rate, whatever the capture interval
    config.bitrate = schedule.bitrate_ceiling;
    if (avc_ready_) config.acknowledged_format = avc_ready_format_;
    config.encoder_wake = [flag = encoder_ready_, wake = s.wake] {
        flag->store(true);
        wake.notify_one();
    };
    config.gpu_requested = s.gpu_h264;
    config.tolerate_late_frames = pacing_.confirmed_h264;
    config.pipelined = slack;
    streamer.configure(std::move(config));
    streamer.high_rate = true;

    const CaptureStepFlags flags{early, pacing_.ack_paced, pacing_.capture_allowed};
    BlockingPool* pool = blocking_pool_of(executor_);
    if (pool == nullptr) return;  // no pool: the step cannot run, and the next tick tries afresh
    step_ = start_capture_screen_step(*pool, std::move(streamer), flags, s.wake);
    step_running_ = true;
}

asio::awaitable<Step> ScreenFeature::announce_avc_format(SessionContext& s) {
    if (!streamer_) co_return Step{};
    const auto format = h264_output_format(*streamer_);
    if (!format || (pending_avc_format_ && pending_avc_format_->format == *format)) co_return Step{};
    ++avc_announcement_number_;
    avc_ready_ = false;
    const AvcAnnouncement announcement{avc_announcement_number_, *format};
    auto message = build_avc_format_message(kAvcFmt1, announcement);
    if (!message) co_return Step{};  // a format the wire cannot carry is never announced
    if (auto r = co_await send_sealed(s, *message); !r) co_return end_error(r.error());
    pending_avc_format_ = announcement;
    co_return Step{};
}

asio::awaitable<Step> ScreenFeature::finish_capture_step(SessionContext& s) {
    step_running_ = false;
    TaskResult<CaptureStepOutcome> result = std::move(*step_result_);
    step_result_.reset();
    step_ = {};
    // A step that ended without a result took its streamer with it; the next starts afresh.
    if (!result) co_return Step{};
    CaptureStepOutcome outcome = std::move(*result);
    streamer_ = std::move(outcome.streamer);
    if (Step end = co_await announce_avc_format(s)) co_return end;
    if (streamer_->h264_error && streamer_->h264_error != last_encoder_error_) {
        append_telemetry_log("encoder_avc_error=" + *streamer_->h264_error);
        last_encoder_error_ = streamer_->h264_error;
    }
    if (key_frame_wanted_) {
        key_frame_wanted_ = false;
        request_key_frame();
    }
    const auto now = Clock::now();
    if (!outcome.result) {
        streamer_ = ScreenStreamer{};
        pacing_.next_capture_at = now + kCaptureErrorPause;
        const std::string text(utf8_prefix(outcome.result.error().text, kScreenErrorLimit));
        if (text == last_screen_error_) co_return Step{};
        last_screen_error_ = text;
        const Bytes m = control_message(kScreenErr1, {as_bytes(text)});
        if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
        offer_event(s, SessionEvent::ScreenError{text});
        co_return Step{};
    }
    if (outcome.result->empty()) co_return Step{};
    if (last_screen_error_) {
        last_screen_error_.reset();
        offer_event(s, SessionEvent::Status{std::string(kScreenStreamingText)});
    }
    for (Bytes& message : *outcome.result) {
        if (Step end = co_await send_screen_message(s, std::move(message))) co_return end;
    }
    co_return Step{};
}

asio::awaitable<Step> ScreenFeature::send_screen_message(SessionContext& s, Bytes message) {
    codec_word_ = has_tag(message, kScreenH) ? "h264" : "jpeg";
    if (const LanScreenHostRoute* lan = lan_screen_route(s); lan && lan->active) {
        ++frames_sent_;
        co_return send_direct_screen_message(s, std::move(message));
    }
    if (!s.video_path_enabled) co_return co_await send_on_stream(s, message);
    QuicDatagramLink link(s.connection);
    VideoPathStep route = route_video_frame(video_path_, link, *s.secure, message,
                                            pacing_.datagrams_allowed(Clock::now()));
    if (route.is<VideoPathStep::Stream>()) co_return co_await send_on_stream(s, message);
    if (auto* base = std::get_if<VideoPathStep::Base>(&route.value))
        co_return co_await send_on_stream(s, base->message);
    if (route.is<VideoPathStep::Datagrams>()) {
        ++frames_sent_;
    } else if (route.is<VideoPathStep::AwaitKeyFrame>()) {
        request_key_frame();
    }
    co_return Step{};
}

asio::awaitable<Step> ScreenFeature::send_on_stream(SessionContext& s, const Bytes& message) {
    ++frames_sent_;
    std::optional<SentScreenMessage> kind;
    if (has_tag(message, kScreen3)) kind = SentScreenMessage::RegionFrame;
    else if (has_tag(message, kVBase2)) kind = SentScreenMessage::H264Base;
    else if (has_tag(message, kScreenH)) kind = SentScreenMessage::H264Frame;
    if (kind) pacing_.on_screen_message_sent(*kind, message.size(), Clock::now());
    if (auto r = co_await send_sealed(s, message); !r) co_return end_error(r.error());
    co_return Step{};
}

void ScreenFeature::ack_timeout(SessionClock::time_point now) {
    pacing_.on_ack_timeout(now);
    if (!streamer_) return;
    // Everything in flight counts as lost: the stream restarts from a key frame.
    if (streamer_->encoder && !streamer_->h264_failed) streamer_->request_key_frame();
    else streamer_->reset_encoder();
}

asio::awaitable<Claimed> ScreenFeature::on_control(SessionContext& s, ByteView m) {
    if (s.host_role) co_return co_await host_control(s, m);
    co_return co_await viewer_control(s, m);
}

asio::awaitable<Claimed> ScreenFeature::host_control(SessionContext& s, ByteView m) {
    const auto now = Clock::now();
    if (matches(m, kCursorCap1)) {
        s.shared->cursor_wanted.store(true);
        co_return Step{};
    }
    // The viewer's frame rates drive the capture pacing; the recording feature handles the
    // messages themselves, so they stay unclaimed.
    if (matches(m, kRecFps1)) {
        const std::uint8_t fps = m[kRecFps1.size()];
        if (fps == 0 || fps == 30 || fps == 60 || fps == 90 || fps == 120) pacing_.record_fps = fps;
        co_return Claimed{};
    }
    if (matches(m, kPlayRate60)) {
        pacing_.play_fps = 60;
        co_return Claimed{};
    }
    if (!s.host_session) co_return Claimed{};

    if (matches(m, kScreenAck3)) {
        // Frames on the LAN direct channel are acknowledged there.
        const LanScreenHostRoute* lan = lan_screen_route(s);
        if (!(lan && lan->active)) pacing_.on_screen_ack(now);
        co_return Step{};
    }
    if (matches(m, kAvcCaps1)) {
        if (s.h264_allowed && !peer_h264_) {
            if (streamer_) streamer_->reset();
            pending_avc_format_.reset();
            peer_h264_ = true;
        }
        co_return Step{};
    }
    if (matches(m, kAvcTurbo2) || matches(m, kAvcTurbo3)) {
        peer_turbo_ = true;
        if (has_tag(m, kAvcTurbo3)) {
            peer_turbo3_ = true;
            allow_turbo_fragments(video_path_);
        }
        co_return Step{};
    }
    if (matches(m, kAvcRdy1)) {
        auto a = parse_avc_format_message(payload_of(m, kAvcRdy1));
        if (a && pending_avc_format_ && *a == *pending_avc_format_) {
            avc_ready_ = true;
            avc_ready_format_ = a->format;
            pacing_.capture_now = true;
            // The delay estimate came from region frames, and H.264 frames never update it:
            // kept, a slow region phase would hold the pacer backing off (and the video off
            // datagrams) for the rest of the session.
            pacing_.pacer.has_smoothed = false;
            pacing_.pacer.smoothed_delay_ms = 0;
        }
        co_return Step{};
    }
    if (has_tag(m, kAvcErr1)) {
        if (auto text = parse_avc_error_message(m)) append_telemetry_log("peer_avc_error=" + *text);
        co_return Step{};
    }
    if (matches(m, kAvcOff1)) {
        append_telemetry_log("peer_avc_off");
        peer_h264_ = false;
        avc_ready_ = false;
        turbo_announced_ = false;
        key_frame_wanted_ = false;
        reset_video_path_keep_limit(video_path_);
        // The running step finishes unobserved; its streamer goes with it.
        step_ = {};
        step_running_ = false;
        if (streamer_) streamer_->reset_encoder();
        pacing_.on_h264_off(now);
        co_return Step{};
    }
    if (s.video_path_enabled && matches(m, kVReady2)) {
        if (on_video_ready(video_path_, m, now)) pacing_.on_base_ready(now);
        co_return Step{};
    }
    if (s.video_path_enabled && matches(m, kVResync2)) {
        if (on_video_resync(video_path_, m, now)) {
            if (streamer_) request_key_frame();
            else key_frame_wanted_ = true;
        }
        co_return Step{};
    }
    co_return Claimed{};
}

asio::awaitable<Claimed> ScreenFeature::viewer_control(SessionContext& s, ByteView m) {
    if (!s.viewer_session) co_return Claimed{};
    if (matches(m, kScreenErr1)) {
        SessionEvent e{SessionEvent::ScreenError{text_with_replacement(payload_of(m, kScreenErr1))}};
        co_await send_event_wait(s, std::move(e));
        co_return Step{};
    }
    if (has_tag(m, kCursorTag1)) {
        const bool accepted = s.shared->remote_cursor.with(
            [&](CursorState& cursor) { return accept_cursor_message(cursor, m); });
        if (accepted) s.shared->frame_slot->request_repaint();
        co_return Step{};
    }
    co_return Claimed{};
}

asio::awaitable<Step> ScreenFeature::viewer_report(SessionContext& s, VideoReceiveEvent report) {
    if (auto* shown = std::get_if<VideoReceiveEvent::Shown>(&report.value)) {
        // Frames of the direct channel are acknowledged on that channel.
        if (shown->direct_id) co_return Step{};
        if (auto r = co_await send_bare(s, kScreenAck3); !r) co_return end_error(r.error());
        co_return Step{};
    }
    if (auto* base = std::get_if<VideoReceiveEvent::BaseShown>(&report.value)) {
        const std::uint32_t number = base->base;
        s.reader.reassembler->with([&](VideoFrameReassembler& r) { r.begin(number); });
        const Bytes m = with_u32(kVReady2, number);
        if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
        co_return Step{};
    }
    if (auto* resync = std::get_if<VideoReceiveEvent::Resync>(&report.value)) {
        const Bytes m = with_u32(kVResync2, resync->base);
        if (auto r = co_await send_sealed(s, m); !r) co_return end_error(r.error());
        co_return Step{};
    }
    if (auto* rejected = std::get_if<VideoReceiveEvent::Rejected>(&report.value)) {
        avc_error_ = rejected->text;
        avc_failed_ = true;
        append_telemetry_log("viewer_avc_rejected=" + rejected->text);
        s.reader.reassembler->with([](VideoFrameReassembler& r) { r.reset(); });
        const Bytes error = build_avc_error_message(rejected->text);
        if (auto r = co_await send_sealed(s, error); !r) co_return end_error(r.error());
        // Without this the host would wait for the key frame's acknowledgement forever.
        if (auto r = co_await send_bare(s, kAvcOff1); !r) co_return end_error(r.error());
        co_return Step{};
    }
    if (auto* prepared = std::get_if<VideoReceiveEvent::Prepared>(&report.value)) {
        const AvcAnnouncement a{prepared->number, prepared->format};
        auto m = build_avc_format_message(kAvcRdy1, a);
        if (!m) co_return Step{};
        if (auto r = co_await send_sealed(s, *m); !r) co_return end_error(r.error());
        co_return Step{};
    }
    const auto& failed = std::get<VideoReceiveEvent::Failed>(report.value);
    co_return end_error(Error{ErrorKind::Other, failed.text});
}

asio::awaitable<void> ScreenFeature::on_new_pairing(SessionContext& s,
                                                    const ReaderMessage::PeerReady&) {
    // Back to the state before the first viewer; the new viewer's decoder has no base, so the
    // streamer starts afresh and the next region frame is a key frame.
    peer_h264_ = false;
    avc_ready_ = false;
    avc_failed_ = false;
    pending_avc_format_.reset();
    video_path_ = VideoPathState{};
    peer_turbo_ = false;
    peer_turbo3_ = false;
    turbo_announced_ = false;
    key_frame_wanted_ = false;
    s.shared->cursor_wanted.store(false);
    pacing_.on_session_reset();
    streamer_.reset();
    step_ = {};
    step_running_ = false;
    step_result_.reset();
    last_screen_error_.reset();
    frames_sent_ = 0;
    codec_word_ = "none";
    // The last viewer's frames and coding buffers are gone; give their memory back to the
    // system rather than let the allocator's per-thread pools keep it for good.
    malloc_trim(0);
    co_return;
}

}  // namespace qm
