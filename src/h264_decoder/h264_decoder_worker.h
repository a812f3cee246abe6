#pragma once
// The H.264 decoder thread, the handle its owner (the viewer's frame receiver) keeps, and the
// viewer's decoder slot. The decoder lives on a detached thread of its own; the owner talks to it
// through two one-slot channels, has at most one frame in flight and notices a hung decoder by
// the in-flight deadline. Dropping the handle stops the thread once its current frame is done.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "avc_stream/worker_channel.h"
#include "avc_stream/worker_flight.h"
#include "core/bytes.h"
#include "core/error.h"
#include "h264_decoder/mf_h264_decoder.h"
#include "screen/avc_format.h"
#include "screen/screen_image.h"

namespace qm {

inline constexpr std::string_view kH264DecoderThreadName = "Quillmarch H.264 decoder";

// Makes the decoder for a format, on the decoder thread. Empty means MfH264Decoder::create.
using H264DecoderFactory =
    std::function<Result<std::unique_ptr<H264DecoderCodec>>(const AvcFormat&)>;

// One message from the decoder thread: ready, a picture, no picture for that frame (skipped or
// held back by the decoder), or the error after which the thread has ended. Every frame gets
// exactly one reply.
struct H264DecoderReply {
    enum class Kind { Ready, Picture, NoPicture, Failed };
    Kind kind = Kind::Ready;
    ScreenImage image;  // Picture
    Error error;        // Failed
};

class H264DecoderWorker {
public:
    // Starts the decoder thread for the format; wake, when set, is called on that thread after
    // each reply. The ready reply is awaited until now + 20 s. Only a thread that cannot be made
    // is an error here; decoder errors come as the thread's one Failed reply.
    static Result<H264DecoderWorker> start(const AvcFormat& format, std::function<void()> wake,
                                           WorkerInstant now = WorkerClock::now(),
                                           H264DecoderFactory factory = {});

    H264DecoderWorker(H264DecoderWorker&&) noexcept = default;
    H264DecoderWorker& operator=(H264DecoderWorker&&) noexcept = default;

    // Hands a whole "QMSCREENH" message to the thread: true when sent, false when something is
    // in flight (the message is dropped), "Поток обработки H.264 остановлен" when the thread has
    // ended. The frame's deadline is now + 12 s for the first, else + 450 ms.
    Result<bool> submit(Bytes message, WorkerInstant now);

    // The waiting reply, if any, without blocking. Taking one ends the flight.
    std::optional<H264DecoderReply> take_reply();

    // The thread has ended and left no reply to take.
    bool gone() const { return replies_.finished(); }

    bool in_flight() const { return flight_.in_flight(); }
    bool deadline_passed(WorkerInstant now) const { return flight_.deadline_passed(now); }
    std::optional<WorkerInstant> deadline() const { return flight_.deadline(); }
    // Never set by the decoder's replies; kept for the owner's checks, as with the encoder.
    bool slow() const { return flight_.slow(); }

    const AvcFormat& format() const { return format_; }

private:
    H264DecoderWorker(WorkerSender<Bytes> requests, WorkerReceiver<H264DecoderReply> replies,
                      AvcFormat format, WorkerInstant now)
        : requests_(std::move(requests)),
          replies_(std::move(replies)),
          flight_(now),
          format_(format) {}

    WorkerSender<Bytes> requests_;
    WorkerReceiver<H264DecoderReply> replies_;
    WorkerFlight flight_;
    AvcFormat format_;
};

// The thread body: makes the decoder, replies ready (or its error), then one reply for each
// message until the request channel closes or an error was replied. A message of another format
// than the decoder's is "Формат потока H.264 изменился".
void h264_decoder_thread(AvcFormat format, H264DecoderFactory factory,
                         WorkerReceiver<Bytes> requests, WorkerSender<H264DecoderReply> replies,
                         std::function<void()> wake);

// The viewer's decoder: the format it was made for and its worker; wake is given to each new
// worker.
struct H264DecoderSlot {
    AvcFormat format;
    std::optional<H264DecoderWorker> worker;
    std::function<void()> wake;
    H264DecoderFactory factory;  // empty: the real decoder
};

// Makes sure the slot holds a worker for the format: keeps one of the same format, else starts a
// new one and only then drops the old one. A start failure is returned and the slot stays as it
// was.
Result<void> ensure_h264_decoder(H264DecoderSlot& slot, const AvcFormat& format,
                                 WorkerInstant now = WorkerClock::now());

}  // namespace qm
