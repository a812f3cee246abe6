#include "h264_encoder/h264_encoder_worker.h"

#include <chrono>
#include <string>
#include <thread>

namespace qm {
namespace {

H264EncoderReply failed_reply(Error error) {
    H264EncoderReply reply;
    reply.kind = H264EncoderReply::Kind::Failed;
    reply.error = std::move(error);
    return reply;
}

}  // namespace

Result<H264EncoderWorker> H264EncoderWorker::start(const AvcFormat& format, std::uint32_t bitrate,
                                                   std::function<void()> wake, GpuDevice* device,
                                                   WorkerInstant now, H264EncoderFactory factory) {
    auto [request_tx, request_rx] = make_worker_channel<H264EncodeJob>();
    auto [reply_tx, reply_rx] = make_worker_channel<H264EncoderReply>();
    // The thread's ends travel in shared boxes, so that a failed spawn still closes them.
    auto rx = std::make_shared<WorkerReceiver<H264EncodeJob>>(std::move(request_rx));
    auto tx = std::make_shared<WorkerSender<H264EncoderReply>>(std::move(reply_tx));
    auto spawned = spawn_worker_thread(
        kH264EncoderThreadName.substr(11),  // "H.264 encoder": the system keeps 15 bytes
        [format, bitrate, device, factory = std::move(factory), rx, tx, wake = std::move(wake)] {
            h264_encoder_thread(format, bitrate, device, std::move(factory), std::move(*rx),
                                std::move(*tx), std::move(wake));
        });
    if (!spawned) return fail(std::move(spawned.error()));
    return H264EncoderWorker(std::move(request_tx), std::move(reply_rx), format, now);
}

Result<bool> H264EncoderWorker::send_job(H264EncodeJob& job, WorkerInstant now) {
    if (flight_.in_flight()) return false;
    job.key_frame = key_frame_request_;
    if (!requests_.try_send(std::move(job)))
        return fail(ErrorKind::Other, std::string(kWorkerStoppedText));
    flight_.submitted(now);
    key_frame_request_ = false;
    return true;
}

Result<bool> H264EncoderWorker::submit(ScreenImage& image, std::int64_t sample_time,
                                       WorkerInstant now) {
    if (flight_.in_flight()) return false;
    if (requests_.closed()) return fail(ErrorKind::Other, std::string(kWorkerStoppedText));
    H264EncodeJob job{std::move(image), sample_time, false};
    auto sent = send_job(job, now);
    if (!sent || !*sent) image = std::move(std::get<ScreenImage>(job.picture));
    return sent;
}

Result<bool> H264EncoderWorker::submit_texture(const Nv12Texture& texture, std::int64_t sample_time,
                                               WorkerInstant now) {
    H264EncodeJob job{texture, sample_time, false};
    return send_job(job, now);
}

std::optional<H264EncoderReply> H264EncoderWorker::take_reply() {
    auto reply = replies_.try_receive();
    if (!reply) return std::nullopt;
    flight_.replied();
    if (reply->kind == H264EncoderReply::Kind::Ready) flight_.set_slow(reply->slow);
    return reply;
}

void h264_encoder_thread(AvcFormat format, std::uint32_t bitrate, GpuDevice* device,
                         H264EncoderFactory factory, WorkerReceiver<H264EncodeJob> requests,
                         WorkerSender<H264EncoderReply> replies, std::function<void()> wake) {
    const auto reply = [&](H264EncoderReply r) {
        const bool sent = replies.send_blocking(std::move(r));
        if (wake) wake();
        return sent;
    };
    auto session = H264EncoderSession::open(format, bitrate, device, factory);
    if (!session) {
        reply(failed_reply(std::move(session.error())));
        return;
    }
    H264EncoderReply ready;
    ready.slow = session->slow();
    if (!reply(std::move(ready))) return;

    while (auto job = requests.receive_blocking()) {
        if (job->key_frame) session->request_key_frame();
        bool accepted = false;
        H264EncoderReply answer;
        for (;;) {
            auto polled = session->poll_output(WorkerClock::now());
            if (!polled) {
                answer = failed_reply(std::move(polled.error()));
                break;
            }
            if (*polled) {
                answer.kind = H264EncoderReply::Kind::AccessUnit;
                answer.unit = std::move(**polled);
                break;
            }
            // Nobody is left to read the answer: stop now rather than finish the picture.
            if (replies.closed()) return;
            if (!accepted) {
                auto fed = session->feed(*job, WorkerClock::now());
                if (!fed) {
                    answer = failed_reply(std::move(fed.error()));
                    break;
                }
                accepted = *fed;
                // The codec works while it takes the picture: look for the output at once.
                if (accepted) continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const bool failed = answer.kind == H264EncoderReply::Kind::Failed;
        if (!reply(std::move(answer)) || failed) return;
    }
}

}  // namespace qm
