#pragma once
// The single-threaded asynchronous runtime of one connection: an io_context run by the thread
// that calls block_on(), and the blocking pool whose jobs report back to it.
//
// Dropping the runtime ends it in this order: the io_context stops; its shutdown destroys every
// task still waiting (on timers, sockets or the kit's primitives), which releases what they
// hold; the blocking pool is joined (jobs that waited on those tasks see their channels closed);
// only then is the io_context destroyed, so no job can post into a dead one.

#include <cstddef>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/error.h"
#include "runtime/blocking_pool.h"

namespace qm {

class Runtime {
public:
    // Builds the io_context and the pool; an error when the system refuses (its text).
    static Result<std::unique_ptr<Runtime>> create(std::size_t max_blocking_threads = 64);

    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;
    ~Runtime();

    asio::any_io_executor executor();
    BlockingPool& blocking_pool() { return pool_; }

    // Runs main on the calling thread until it completes, running the other tasks meanwhile;
    // tasks still running afterwards are left as they are until the runtime is dropped. An
    // error when main ended by an exception or could no longer make progress.
    Result<void> block_on(asio::awaitable<void> main);

private:
    class Context : public asio::io_context {
    public:
        Context() : asio::io_context(1) {}
        using asio::execution_context::shutdown;
    };

    explicit Runtime(std::size_t max_blocking_threads);

    Context context_;
    BlockingPool pool_;
};

// The blocking pool of the runtime whose io_context ex belongs to; null for other executors.
BlockingPool* blocking_pool_of(const asio::any_io_executor& ex);

// True while the calling thread drives a Runtime (inside its block_on).
bool on_runtime_thread();

// For operations that block until the runtime's tasks have taken something: called on a thread
// that drives a runtime, they could never return. That is a programming error; this stops the
// program with a message naming what (the function that was called there).
void require_off_runtime_thread(const char* what);

}  // namespace qm
