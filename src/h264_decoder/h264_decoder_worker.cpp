#include "h264_decoder/h264_decoder_worker.h"

#include <string>

#include "avc_stream/avc_messages.h"

namespace qm {
namespace {

H264DecoderReply failed_reply(Error error) {
    H264DecoderReply reply;
    reply.kind = H264DecoderReply::Kind::Failed;
    reply.error = std::move(error);
    return reply;
}

Result<std::unique_ptr<H264DecoderCodec>> make_decoder(const H264DecoderFactory& factory,
                                                       const AvcFormat& format) {
    if (factory) return factory(format);
    auto made = MfH264Decoder::create(format);
    if (!made) return fail(std::move(made.error()));
    return std::unique_ptr<H264DecoderCodec>(std::move(*made));
}

}  // namespace

Result<H264DecoderWorker> H264DecoderWorker::start(const AvcFormat& format,
                                                   std::function<void()> wake, WorkerInstant now,
                                                   H264DecoderFactory factory) {
    auto [request_tx, request_rx] = make_worker_channel<Bytes>();
    auto [reply_tx, reply_rx] = make_worker_channel<H264DecoderReply>();
    auto rx = std::make_shared<WorkerReceiver<Bytes>>(std::move(request_rx));
    auto tx = std::make_shared<WorkerSender<H264DecoderReply>>(std::move(reply_tx));
    auto spawned = spawn_worker_thread(
        kH264DecoderThreadName.substr(11),  // "H.264 decoder": the system keeps 15 bytes
        [format, factory = std::move(factory), rx, tx, wake = std::move(wake)] {
            h264_decoder_thread(format, std::move(factory), std::move(*rx), std::move(*tx),
                                std::move(wake));
        });
    if (!spawned) return fail(std::move(spawned.error()));
    return H264DecoderWorker(std::move(request_tx), std::move(reply_rx), format, now);
}

Result<bool> H264DecoderWorker::submit(Bytes message, WorkerInstant now) {
    if (flight_.in_flight()) return false;
    if (!requests_.try_send(std::move(message)))
        return fail(ErrorKind::Other, std::string(kWorkerStoppedText));
    flight_.submitted(now);
    return true;
}

std::optional<H264DecoderReply> H264DecoderWorker::take_reply() {
    auto reply = replies_.try_receive();
    if (reply) flight_.replied();
    return reply;
}

void h264_decoder_thread(AvcFormat format, H264DecoderFactory factory,
                         WorkerReceiver<Bytes> requests, WorkerSender<H264DecoderReply> replies,
                         std::function<void()> wake) {
    const auto reply = [&](H264DecoderReply r) {
        const bool sent = replies.send_blocking(std::move(r));
        if (wake) wake();
        return sent;
    };
    auto decoder = make_decoder(factory, format);
    if (decoder && !*decoder) decoder = fail(ErrorKind::Other, "Декодер H.264 недоступен");
    if (!decoder) {
        reply(failed_reply(std::move(decoder.error())));
        return;
    }
    if (!reply(H264DecoderReply{})) return;

    while (auto message = requests.receive_blocking()) {
        H264DecoderReply answer;
        auto frame = parse_h264_frame_message(*message);
        if (!frame) {
            answer = failed_reply(std::move(frame.error()));
        } else if (frame->format != format) {
            answer = failed_reply(Error{ErrorKind::InvalidData, "Формат потока H.264 изменился"});
        } else {
            auto picture = (*decoder)->decode(frame->access_unit, frame->timestamp,
                                              std::chrono::steady_clock::now());
            if (!picture) {
                answer = failed_reply(std::move(picture.error()));
            } else if (*picture) {
                answer.kind = H264DecoderReply::Kind::Picture;
                answer.image = std::move(**picture);
            } else {
                // A frame without a picture is answered too: the owner waits for one reply per
                // frame and would otherwise count the decoder as hung.
                answer.kind = H264DecoderReply::Kind::NoPicture;
            }
        }
        const bool failed = answer.kind == H264DecoderReply::Kind::Failed;
        if (!reply(std::move(answer)) || failed) return;
    }
}

Result<void> ensure_h264_decoder(H264DecoderSlot& slot, const AvcFormat& format,
                                 WorkerInstant now) {
    if (slot.worker && slot.format == format) return {};
    auto started = H264DecoderWorker::start(format, slot.wake, now, slot.factory);
    if (!started) return fail(std::move(started.error()));
    slot.worker.emplace(std::move(*started));
    slot.format = format;
    return {};
}

}  // namespace qm
