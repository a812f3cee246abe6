#include "avc_stream/worker_flight.h"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>

namespace qm {

void WorkerFlight::submitted(WorkerInstant now) {
    deadline_ = now + (first_  ? kWorkerFirstFrameTimeout
                       : slow_ ? kWorkerSlowFrameTimeout
                               : kWorkerFrameTimeout);
    first_ = false;
}

Result<void> spawn_worker_thread(std::string_view os_name, std::function<void()> body) {
    std::string name(os_name.substr(0, 15));
    try {
        std::thread thread([name, body = std::move(body)] {
            pthread_setname_np(pthread_self(), name.c_str());
            // An exception (out of memory) ends only this thread: its channel ends close on the
            // way out, and the owner sees a thread that has stopped.
            try {
                body();
            } catch (...) {
            }
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return fail(ErrorKind::Other, std::string("Не удалось запустить поток H.264: ") + e.what());
    }
    return {};
}

}  // namespace qm
