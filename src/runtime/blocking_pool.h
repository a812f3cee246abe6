#pragma once
// The pool of threads that runs a connection's blocking jobs (screen capture, decoding, file
// work). Threads are started when a job finds none idle, up to a limit, and live until the pool
// is joined; beyond the limit jobs wait in order.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

class BlockingPool {
public:
    explicit BlockingPool(std::size_t max_threads = 64);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();  // joins

    // Queues job; false (job dropped) once the pool is being joined. Any thread.
    bool post(std::move_only_function<void()> job);

    // Refuses new jobs, lets the queued and running ones finish, and waits for every thread.
    // Must not be called from a pool thread.
    void join();

    // Threads started so far.
    std::size_t thread_count() const;

private:
    void worker();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t max_threads_;
    bool closing_ = false;
};

}  // namespace qm
