#include "avc_stream/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {
namespace {

class Pool {
public:
    Pool() {
        const unsigned hw = std::thread::hardware_concurrency();
        const std::size_t wanted = std::max<std::size_t>(1, hw);
        // The caller takes part, so one thread fewer keeps every core busy.
        for (std::size_t i = 1; i < wanted; ++i) {
            try {
                workers_.emplace_back([this] { run(); });
            } catch (const std::system_error&) {
                break;  // fewer workers; the callers do the rest
            }
        }
    }

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : workers_) t.join();
    }

    std::size_t size() const { return workers_.size() + 1; }

    void run_items(std::size_t count, const std::function<void(std::size_t)>& body) {
        if (count == 0) return;
        if (count == 1 || workers_.empty()) {
            for (std::size_t i = 0; i < count; ++i) body(i);
            return;
        }
        auto batch = std::make_shared<Batch>();
        batch->body = &body;
        batch->count = count;
        {
            std::lock_guard lock(mutex_);
            batches_.push_back(batch);
        }
        // Only as many workers as there are items beyond the caller's own.
        if (count - 1 >= workers_.size()) {
            wake_.notify_all();
        } else {
            for (std::size_t i = 0; i + 1 < count; ++i) wake_.notify_one();
        }
        work_on(*batch);
        std::unique_lock lock(batch->mutex);
        batch->finished_cv.wait(lock, [&] { return batch->finished == batch->count; });
    }

private:
    struct Batch {
        const std::function<void(std::size_t)>* body = nullptr;
        std::size_t count = 0;
        std::size_t next = 0;  // guarded by the pool's mutex
        std::mutex mutex;
        std::condition_variable finished_cv;
        std::size_t finished = 0;  // guarded by mutex
    };

    // Takes the batch's items one by one until none is left.
    void work_on(Batch& batch) {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                if (batch.next >= batch.count) {
                    std::erase_if(batches_, [&](const auto& b) { return b.get() == &batch; });
                    return;
                }
                index = batch.next++;
            }
            (*batch.body)(index);
            std::lock_guard lock(batch.mutex);
            if (++batch.finished == batch.count) batch.finished_cv.notify_all();
        }
    }

    void run() {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !batches_.empty(); });
                if (stopping_) return;
                batch = batches_.front();
            }
            work_on(*batch);
        }
    }

    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> batches_;
    bool stopping_ = false;
};

Pool& pool() {
    static Pool p;
    return p;
}

}  // namespace

std::size_t worker_pool_threads() { return pool().size(); }

void parallel_items(std::size_t count, const std::function<void(std::size_t)>& body) {
    pool().run_items(count, body);
}

}  // namespace qm
