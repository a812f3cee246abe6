#include "screen/screen_streamer.h"

#include <algorithm>
#include <utility>

namespace qm {
namespace {

constexpr auto kDxgiOpenRetry = std::chrono::seconds(3);
constexpr auto kDxgiLostRetry = std::chrono::seconds(1);

ScreenRect union_of(const ScreenRect& a, const ScreenRect& b) {
    const std::uint64_t x = std::min(a.x, b.x);
    const std::uint64_t y = std::min(a.y, b.y);
    return ScreenRect{x, y, std::max(a.right(), b.right()) - x, std::max(a.bottom(), b.bottom()) - y};
}

}  // namespace

Result<ScreenImage> GdiCapture::capture(bool draw_cursor) {
    if (!screen_) {
        auto opened = X11ScreenCapture::open();
        if (!opened) return fail(opened.error());
        screen_ = std::move(*opened);
    }
    auto pixels = screen_->capture(draw_cursor);
    if (!pixels) {
        screen_.reset();
        return fail(pixels.error());
    }
    return ScreenImage{pixels->width, pixels->height, std::move(pixels->rgb)};
}

Result<ScreenImage> capture_screen_gdi(bool draw_cursor) {
    GdiCapture capture;
    return capture.capture(draw_cursor);
}

void ScreenStreamer::configure(ScreenStreamerConfig config) {
    acknowledged_format = config.acknowledged_format;
    gpu_requested = config.gpu_requested;
    tolerate_late_frames = config.tolerate_late_frames;
    pipelined = config.pipelined;
    bitrate = config.h264_enabled ? config.bitrate : std::nullopt;
    if (h264_enabled == config.h264_enabled && (!h264_enabled || fps == config.fps)) return;
    h264_enabled = config.h264_enabled;
    fps = config.fps;
    encoder_wake = h264_enabled ? std::move(config.encoder_wake) : std::function<void()>{};
    if (encoder) reset_encoder();
}

void ScreenStreamer::reset_encoder() {
    previous.reset();
    resend_at.reset();
    lossy_area.reset();
    if (encoder_on_gpu) {
        dxgi.reset();
        pending.reset();
    }
    stop_h264_encoder(*this);
    encoder_on_gpu = false;
    h264_started = false;
    h264_primed = false;
    late_frame_dropped = false;
    force_full_capture = false;
    idr_requested = false;
}

void ScreenStreamer::reset() {
    reset_encoder();
    h264_failed = false;
    h264_error.reset();
    late_frames = 0;
}

void merge_pending(std::optional<PendingFrame>& pending, ScreenImage image, ChangeExtent extent) {
    if (!pending) {
        pending = PendingFrame{std::move(image), extent};
        return;
    }
    const bool same_size = pending->image.width == image.width && pending->image.height == image.height;
    if (!pending->extent.whole && !extent.whole && same_size)
        pending->extent = ChangeExtent::only(union_of(pending->extent.rect, extent.rect));
    else
        pending->extent = ChangeExtent::whole_frame();
    pending->image = std::move(image);
}

Result<ScreenMessages> encode_screen_frame(ScreenStreamer& streamer, bool region_frames) {
    if (streamer.h264_enabled && !streamer.h264_failed) {
        H264RouteOutcome outcome = run_h264_route(streamer);
        switch (outcome.kind) {
        case H264RouteOutcome::Kind::Message: {
            ScreenMessages messages;
            if (!outcome.message.empty()) messages.push_back(std::move(outcome.message));
            return messages;
        }
        case H264RouteOutcome::Kind::Failed:
            streamer.h264_error = std::move(outcome.error);
            streamer.reset_encoder();
            streamer.h264_failed = true;
            break;
        case H264RouteOutcome::Kind::RegionRoute:
            break;
        }
    }
    if (!streamer.pending) {
        if (region_frames && streamer.resend_at && *streamer.resend_at <= ScreenClock::now() &&
            streamer.previous) {
            ScreenImage copy = *streamer.previous;
            return encode_region_frame(streamer, std::move(copy), ChangeExtent::only(ScreenRect{}));
        }
        return ScreenMessages{};
    }
    PendingFrame frame = std::move(*streamer.pending);
    streamer.pending.reset();
    if (region_frames) return encode_region_frame(streamer, std::move(frame.image), frame.extent);
    auto message = encode_jpeg_frame(frame.image);
    if (!message) return fail(message.error());
    ScreenMessages messages;
    messages.push_back(std::move(*message));
    return messages;
}

CaptureStepOutcome capture_screen_step(ScreenStreamer streamer, CaptureStepFlags flags) {
    const auto finish = [&](Result<ScreenMessages> result) {
        return CaptureStepOutcome{std::move(streamer), std::move(result)};
    };
    if (flags.encode_only) {
        auto result = encode_screen_frame(streamer, flags.region_frames);
        return finish(std::move(result));
    }

    // GPU path: the encoder takes the kept desktop texture itself.
    if (streamer.encoder_on_gpu && streamer.h264_enabled && !streamer.h264_failed &&
        streamer.encoder && streamer.acknowledged_format == streamer.encoder_format) {
        if (!flags.encode_now) return finish(ScreenMessages{});
        auto message = encode_gpu_h264_frame(streamer, true);
        if (message) {
            ScreenMessages messages;
            if (!message->empty()) messages.push_back(std::move(*message));
            return finish(std::move(messages));
        }
        streamer.h264_error = message.error().text;
        streamer.reset_encoder();
        streamer.h264_failed = true;
    }

    if (h264_encoder_busy_in_slow_mode(streamer)) return finish(ScreenMessages{});

    std::optional<ScreenImage> image;
    ChangeExtent extent = ChangeExtent::whole_frame();
    bool use_gdi = true;
    if (streamer.force_full_capture) {
        streamer.force_full_capture = false;
    } else if (flags.region_frames) {
        const auto now = ScreenClock::now();
        if (!streamer.dxgi && !(streamer.dxgi_retry_at && *streamer.dxgi_retry_at > now)) {
            auto opened = DxgiCapture::open();
            if (opened)
                streamer.dxgi = std::move(*opened);
            else
                streamer.dxgi_retry_at = now + kDxgiOpenRetry;
        }
        if (streamer.dxgi) {
            const bool keep = streamer.gpu_requested && streamer.h264_enabled && !streamer.h264_failed;
            auto grabbed = streamer.dxgi->grab_frame(keep);
            if (!grabbed) {
                // A lost duplication: the whole-screen capture fills the gap.
                streamer.dxgi.reset();
                streamer.dxgi_retry_at = ScreenClock::now() + kDxgiLostRetry;
            } else if (grabbed->has_value()) {
                DxgiFrame& frame = **grabbed;
                image = ScreenImage{frame.width, frame.height, std::move(frame.pixels), frame.kept_version};
                extent = ChangeExtent::only(
                    ScreenRect{frame.changed.x, frame.changed.y, frame.changed.width, frame.changed.height});
                use_gdi = false;
            } else if (streamer.previous || streamer.pending) {
                use_gdi = false;  // nothing new on the screen
            }
        }
    } else {
        streamer.dxgi.reset();
    }
    if (use_gdi) {
        auto captured = streamer.gdi.capture(false);
        if (!captured) return finish(fail(captured.error()));
        image = std::move(*captured);
        extent = ChangeExtent::whole_frame();
    }
    if (image) {
        // A pending capture that the new one replaces goes back to the duplication for reuse.
        std::optional<ScreenImage> replaced;
        if (streamer.pending && streamer.dxgi) {
            replaced = std::move(streamer.pending->image);
            streamer.pending->image = ScreenImage{replaced->width, replaced->height, {}};
        }
        merge_pending(streamer.pending, std::move(*image), extent);
        if (replaced) streamer.dxgi->give_back(std::move(*replaced));
    }
    if (!flags.encode_now) return finish(ScreenMessages{});
    auto result = encode_screen_frame(streamer, flags.region_frames);
    return finish(std::move(result));
}

}  // namespace qm
