#pragma once
// The H.264 encoder thread and the handle its owner (the screen streamer) keeps. The codec lives
// on a detached thread of its own; the owner talks to it through two one-slot channels, has at
// most one picture in flight, and notices a hung codec by the in-flight deadline. Dropping the
// handle stops the thread once its current picture is done.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "avc_stream/worker_channel.h"
#include "avc_stream/worker_flight.h"
#include "core/error.h"
#include "h264_encoder/h264_encoder_session.h"
#include "screen/avc_format.h"
#include "screen/screen_image.h"

namespace qm {

inline constexpr std::string_view kH264EncoderThreadName = "Quillmarch H.264 encoder";

// One message from the encoder thread: ready (with its slow mode), an access unit, or the error
// after which the thread has ended.
struct H264EncoderReply {
    enum class Kind { Ready, AccessUnit, Failed };
    Kind kind = Kind::Ready;
    bool slow = false;    // Ready: the codec asks for the long deadlines
    H264AccessUnit unit;  // AccessUnit
    Error error;          // Failed
};

class H264EncoderWorker {
public:
    // Starts the encoder thread for the format and bitrate (the session's rule bounds it);
    // wake, when set, is called on that thread after each reply. The ready reply is awaited
    // until now + 20 s. Only a thread that cannot be made is an error here; codec errors come
    // as the thread's one Failed reply. factory replaces the real codec (tests).
    static Result<H264EncoderWorker> start(const AvcFormat& format, std::uint32_t bitrate,
                                           std::function<void()> wake, GpuDevice* device,
                                           WorkerInstant now = WorkerClock::now(),
                                           H264EncoderFactory factory = {});

    H264EncoderWorker(H264EncoderWorker&&) noexcept = default;
    H264EncoderWorker& operator=(H264EncoderWorker&&) noexcept = default;

    // Hands the picture to the thread with the pending key-frame request: true when sent (the
    // pixels are moved out of image), false when something is in flight (image untouched, the
    // job is dropped), "Поток обработки H.264 остановлен" when the thread has ended. The frame's
    // deadline is now + 12 s for the first, + 2.5 s in slow mode, else + 450 ms.
    Result<bool> submit(ScreenImage& image, std::int64_t sample_time, WorkerInstant now);

    // The same for a picture on the GPU.
    Result<bool> submit_texture(const Nv12Texture& texture, std::int64_t sample_time,
                                WorkerInstant now);

    // The waiting reply, if any, without blocking. Taking one ends the flight; a ready reply
    // sets the slow mode.
    std::optional<H264EncoderReply> take_reply();

    // The thread has ended and left no reply to take.
    bool gone() const { return replies_.finished(); }

    bool in_flight() const { return flight_.in_flight(); }
    bool deadline_passed(WorkerInstant now) const { return flight_.deadline_passed(now); }
    std::optional<WorkerInstant> deadline() const { return flight_.deadline(); }
    bool slow() const { return flight_.slow(); }
    void set_slow(bool slow) { flight_.set_slow(slow); }

    // The next submitted picture asks for a key frame.
    void request_key_frame() { key_frame_request_ = true; }
    bool key_frame_requested() const { return key_frame_request_; }

    const AvcFormat& format() const { return format_; }

private:
    H264EncoderWorker(WorkerSender<H264EncodeJob> requests,
                      WorkerReceiver<H264EncoderReply> replies, AvcFormat format, WorkerInstant now)
        : requests_(std::move(requests)),
          replies_(std::move(replies)),
          flight_(now),
          format_(format) {}

    Result<bool> send_job(H264EncodeJob& job, WorkerInstant now);

    WorkerSender<H264EncodeJob> requests_;
    WorkerReceiver<H264EncoderReply> replies_;
    WorkerFlight flight_;
    bool key_frame_request_ = false;
    AvcFormat format_;
};

// The thread body: opens the session, replies ready (or its error) and then one reply per job
// until the request channel closes or an error was replied.
void h264_encoder_thread(AvcFormat format, std::uint32_t bitrate, GpuDevice* device,
                         H264EncoderFactory factory, WorkerReceiver<H264EncodeJob> requests,
                         WorkerSender<H264EncoderReply> replies, std::function<void()> wake);

}  // namespace qm
