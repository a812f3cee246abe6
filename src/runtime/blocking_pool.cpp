#include "runtime/blocking_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace qm {

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

BlockingPool::~BlockingPool() {
    join();
}

bool BlockingPool::post(std::move_only_function<void()> job) {
    std::unique_lock lock(mutex_);
    if (closing_) return false;
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_.size() >= max_threads_) {
        lock.unlock();
        wake_.notify_one();
        return true;
    }
    try {
        threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
        // No further thread now: the job waits for one of the running threads. With none at
        // all it could never run, so it is refused.
        if (threads_.empty()) {
            jobs_.pop_back();
            return false;
        }
    }
    return true;
}

void BlockingPool::join() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

void BlockingPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ++idle_;
        wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        --idle_;
        if (jobs_.empty()) return;  // closing and drained
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; one that throws anyway must not end the pool.
        }
        job = nullptr;  // released outside the lock
        lock.lock();
    }
}

}  // namespace qm
