#include "platform/pulse_audio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace qm {
namespace {

constexpr const char* kClientName = "Quillmarch";
// The capture reads in steps of this length, as a loopback client of the mixer would.
constexpr pa_usec_t kCapturePeriodUs = 10000;
// The output's queue target and request size. With the latency adjusted to them the server
// keeps about 20 ms in the sink's own buffer, so what we queue is what delays the sound.
constexpr pa_usec_t kOutputTargetUs = 60000;
constexpr pa_usec_t kOutputMinRequestUs = 10000;
// How long the introspection query may take before the server counts as unreachable.
constexpr auto kQueryLimit = std::chrono::seconds(5);

SoundDeviceError server_error(int error, std::string_view what) {
    if (error <= 0) error = PA_ERR_UNKNOWN;
    return SoundDeviceError{-error, fmt::format("{}: {}", what, pa_strerror(error))};
}

// The sample formats the capture reads as they are; the server converts any other to floats.
bool read_natively(pa_sample_format_t format) {
    return format == PA_SAMPLE_S16LE || format == PA_SAMPLE_S32LE || format == PA_SAMPLE_FLOAT32LE;
}

SoundMixFormat mix_format_of(const pa_sample_spec& spec) {
    SoundMixFormat f;
    f.rate = spec.rate;
    f.channels = spec.channels;
    f.block_align = static_cast<std::uint32_t>(pa_frame_size(&spec));
    f.bits_per_sample = static_cast<std::uint16_t>(pa_sample_size(&spec) * 8);
    switch (spec.format) {
        case PA_SAMPLE_S16LE:
        case PA_SAMPLE_S32LE: f.kind = SoundSampleKind::Integer; break;
        case PA_SAMPLE_FLOAT32LE: f.kind = SoundSampleKind::Float; break;
        default: f.kind = SoundSampleKind::Other; break;
    }
    return f;
}

// The sink's own format and the name of its monitor source.
struct SinkDescription {
    pa_sample_spec spec{};
    pa_channel_map map{};
    std::string monitor;
};

// One short-lived connection for the introspection queries; everything it owns is freed with it.
class ServerQuery {
public:
    ServerQuery() : loop_(pa_mainloop_new()) {
        if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), kClientName);
    }
    ~ServerQuery() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }
    ServerQuery(const ServerQuery&) = delete;
    ServerQuery& operator=(const ServerQuery&) = delete;

    SoundResult<SinkDescription> describe(const std::string& sink) {
        if (!context_) return std::unexpected(server_error(PA_ERR_INTERNAL, "sound client"));
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return std::unexpected(server_error(pa_context_errno(context_), "sound server"));
        }
        deadline_ = std::chrono::steady_clock::now() + kQueryLimit;
        if (!run_until([this] {
                auto s = pa_context_get_state(context_);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            }) ||
            pa_context_get_state(context_) != PA_CONTEXT_READY) {
            return std::unexpected(server_error(pa_context_errno(context_), "sound server"));
        }

        std::string name = sink;
        if (name.empty()) {
            auto got = wait_for(pa_context_get_server_info(
                context_,
                [](pa_context*, const pa_server_info* info, void* self) {
                    auto* q = static_cast<ServerQuery*>(self);
                    if (info && info->default_sink_name) q->default_sink_ = info->default_sink_name;
                    q->done_ = true;
                },
                this));
            if (!got) return std::unexpected(got.error());
            if (default_sink_.empty()) {
                return std::unexpected(server_error(PA_ERR_NOENTITY, "no default sink"));
            }
            name = default_sink_;
        }
        auto got = wait_for(pa_context_get_sink_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* self) {
                auto* q = static_cast<ServerQuery*>(self);
                if (eol != 0) {
                    q->done_ = true;
                    return;
                }
                if (info && !q->found_) {
                    q->found_ = true;
                    q->description_.spec = info->sample_spec;
                    q->description_.map = info->channel_map;
                    if (info->monitor_source_name)
                        q->description_.monitor = info->monitor_source_name;
                }
            },
            this));
        if (!got) return std::unexpected(got.error());
        if (!found_ || description_.monitor.empty()) {
            return std::unexpected(server_error(PA_ERR_NOENTITY, "sink " + name));
        }
        return description_;
    }

private:
    template <class Done>
    bool run_until(Done done) {
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline_) return false;
            // Poll in short slices so the deadline is kept even when the server stays silent.
            if (pa_mainloop_prepare(loop_, 100000) < 0 || pa_mainloop_poll(loop_) < 0 ||
                pa_mainloop_dispatch(loop_) < 0) {
                return false;
            }
        }
        return true;
    }

    SoundResult<void> wait_for(pa_operation* op) {
        if (!op) return std::unexpected(server_error(pa_context_errno(context_), "sound query"));
        done_ = false;
        bool ok = run_until([this] { return done_; });
        pa_operation_unref(op);
        if (!ok) return std::unexpected(server_error(PA_ERR_TIMEOUT, "sound query"));
        return {};
    }

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    std::chrono::steady_clock::time_point deadline_{};
    bool done_ = false;
    bool found_ = false;
    std::string default_sink_;
    SinkDescription description_;
};

struct SimpleFree {
    void operator()(pa_simple* s) const { pa_simple_free(s); }
};
using SimpleStream = std::unique_ptr<pa_simple, SimpleFree>;

class PulseCaptureStream final : public SoundCaptureStream {
public:
    PulseCaptureStream(SimpleStream stream, std::size_t frames, std::size_t frame_size)
        : stream_(std::move(stream)), frames_(frames), buffer_(frames * frame_size) {}

    SoundResult<CapturedSound> read() override {
        int error = 0;
        if (pa_simple_read(stream_.get(), buffer_.data(), buffer_.size(), &error) < 0) {
            return std::unexpected(server_error(error, "sound capture"));
        }
        return CapturedSound{static_cast<std::uint32_t>(frames_), false, ByteView(buffer_)};
    }

private:
    SimpleStream stream_;
    std::size_t frames_;
    Bytes buffer_;
};

class PulseLoopbackSource final : public SoundLoopbackSource {
public:
    explicit PulseLoopbackSource(std::string sink) : sink_(std::move(sink)) {}

    SoundResult<SoundMixFormat> mix_format() override {
        ServerQuery query;
        auto got = query.describe(sink_);
        if (!got) return std::unexpected(got.error());
        description_ = std::move(*got);
        // A mixer hands its loopback clients the mix in a form they can read: packed 24-bit,
        // 8-bit or companded sinks are captured as floats, at the sink's rate and channels.
        if (!read_natively(description_.spec.format))
            description_.spec.format = PA_SAMPLE_FLOAT32LE;
        return mix_format_of(description_.spec);
    }

    SoundResult<std::unique_ptr<SoundCaptureStream>> start(const SoundMixFormat& format) override {
        if (description_.monitor.empty() || !(mix_format_of(description_.spec) == format)) {
            return std::unexpected(server_error(PA_ERR_INVALID, "capture format"));
        }
        const pa_sample_spec& spec = description_.spec;
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(-1);
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCapturePeriodUs, &spec));
        int error = 0;
        // The sink's own channel map: the mix arrives unmixed, channel for channel.
        SimpleStream stream(pa_simple_new(nullptr, kClientName, PA_STREAM_RECORD,
                                          description_.monitor.c_str(), "System sound", &spec,
                                          &description_.map, &attr, &error));
        if (!stream) return std::unexpected(server_error(error, "sound capture"));
        std::size_t frames = std::max<std::size_t>(1, spec.rate * kCapturePeriodUs / 1000000);
        return std::make_unique<PulseCaptureStream>(std::move(stream), frames,
                                                    pa_frame_size(&spec));
    }

private:
    std::string sink_;
    SinkDescription description_;
};

// One output stream on its own threaded main loop. The asynchronous API is used here (not the
// simple one) because the caller needs to know how far the server has taken its queue, as a
// device reports the buffers it has finished with; the simple API only tells when the last
// sample will be heard, which on a sink with a long latency (Bluetooth) would count buffers as
// pending long after the server took them.
class PulseOutputStream final : public SoundOutputStream {
public:
    ~PulseOutputStream() override {
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (stream_) pa_stream_unref(stream_);
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    SoundResult<void> open(const std::string& sink, std::uint32_t rate) {
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return std::unexpected(server_error(PA_ERR_INTERNAL, "sound output"));
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
        if (!context_) return std::unexpected(server_error(PA_ERR_INTERNAL, "sound output"));
        pa_context_set_state_callback(context_, &PulseOutputStream::signal_context, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            return std::unexpected(server_error(pa_context_errno(context_), "sound server"));
        }
        if (pa_threaded_mainloop_start(loop_) < 0) {
            return std::unexpected(server_error(PA_ERR_INTERNAL, "sound output"));
        }
        Lock lock(loop_);
        for (;;) {
            auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) break;
            if (!PA_CONTEXT_IS_GOOD(state)) {
                return std::unexpected(server_error(pa_context_errno(context_), "sound server"));
            }
            pa_threaded_mainloop_wait(loop_);
        }

        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
        stream_ = pa_stream_new(context_, "Remote sound", &spec, nullptr);
        if (!stream_)
            return std::unexpected(server_error(pa_context_errno(context_), "sound output"));
        pa_stream_set_state_callback(stream_, &PulseOutputStream::signal_stream, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kOutputTargetUs, &spec));
        // Start with the first frame written and again after running dry, as a device that
        // plays each buffer as it is handed over.
        attr.prebuf = static_cast<std::uint32_t>(pa_frame_size(&spec));
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kOutputMinRequestUs, &spec));
        attr.fragsize = static_cast<std::uint32_t>(-1);
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE);
        if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr, flags,
                                       nullptr, nullptr) < 0) {
            return std::unexpected(server_error(pa_context_errno(context_), "sound output"));
        }
        for (;;) {
            auto state = pa_stream_get_state(stream_);
            if (state == PA_STREAM_READY) break;
            if (!PA_STREAM_IS_GOOD(state)) {
                return std::unexpected(server_error(pa_context_errno(context_), "sound output"));
            }
            pa_threaded_mainloop_wait(loop_);
        }
        return {};
    }

    SoundResult<std::uint64_t> played_frames() override {
        Lock lock(loop_);
        if (auto bad = check_alive()) return std::unexpected(*bad);
        pa_operation* op =
            pa_stream_update_timing_info(stream_, &PulseOutputStream::signal_done, this);
        if (!op) return std::unexpected(server_error(pa_context_errno(context_), "sound output"));
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        pa_operation_unref(op);
        if (auto bad = check_alive()) return std::unexpected(*bad);
        const pa_timing_info* info = pa_stream_get_timing_info(stream_);
        if (!info || info->read_index_corrupt || info->read_index < 0) {
            return std::unexpected(server_error(PA_ERR_NODATA, "sound output position"));
        }
        // What the server has read from the queue: blocks before it are done with.
        taken_ = std::max(taken_, static_cast<std::uint64_t>(info->read_index) / 4);
        return taken_;
    }

    SoundResult<void> write(ByteView frames) override {
        Lock lock(loop_);
        if (auto bad = check_alive()) return std::unexpected(*bad);
        if (pa_stream_write(stream_, frames.data(), frames.size(), nullptr, 0, PA_SEEK_RELATIVE) <
            0) {
            return std::unexpected(server_error(pa_context_errno(context_), "sound output"));
        }
        return {};
    }

private:
    class Lock {
    public:
        explicit Lock(pa_threaded_mainloop* loop) : loop_(loop) {
            pa_threaded_mainloop_lock(loop_);
        }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* loop_;
    };

    std::optional<SoundDeviceError> check_alive() const {
        if (pa_context_get_state(context_) != PA_CONTEXT_READY ||
            pa_stream_get_state(stream_) != PA_STREAM_READY) {
            return server_error(pa_context_errno(context_), "sound output");
        }
        return std::nullopt;
    }

    static void signal_context(pa_context*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseOutputStream*>(self)->loop_, 0);
    }
    static void signal_stream(pa_stream*, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseOutputStream*>(self)->loop_, 0);
    }
    static void signal_done(pa_stream*, int, void* self) {
        pa_threaded_mainloop_signal(static_cast<PulseOutputStream*>(self)->loop_, 0);
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::uint64_t taken_ = 0;
};

class PulseOutputDevice final : public SoundOutputDevice {
public:
    explicit PulseOutputDevice(std::string sink) : sink_(std::move(sink)) {}

    SoundResult<std::unique_ptr<SoundOutputStream>> open(std::uint32_t rate) override {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, rate, 2};
        if (!pa_sample_spec_valid(&spec)) {
            return std::unexpected(server_error(PA_ERR_INVALID, "output rate"));
        }
        auto stream = std::make_unique<PulseOutputStream>();
        if (auto opened = stream->open(sink_, rate); !opened)
            return std::unexpected(opened.error());
        return stream;
    }

private:
    std::string sink_;
};

}  // namespace

std::unique_ptr<SoundLoopbackSource> pulse_loopback_source(std::string sink) {
    return std::make_unique<PulseLoopbackSource>(std::move(sink));
}

std::unique_ptr<SoundOutputDevice> pulse_output_device(std::string sink) {
    return std::make_unique<PulseOutputDevice>(std::move(sink));
}

}  // namespace qm
