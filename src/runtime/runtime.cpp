#include "runtime/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include <asio/co_spawn.hpp>

#include "runtime/pending_op.h"

namespace qm {
namespace {

class PoolLocator final : public asio::execution_context::service {
public:
    using key_type = PoolLocator;
    static inline asio::execution_context::id id;
    explicit PoolLocator(asio::execution_context& owner) : service(owner) {}
    std::atomic<BlockingPool*> pool{nullptr};

private:
    void shutdown() override {}
};

thread_local int driving_runtimes = 0;

// Marks the calling thread as driving a runtime while it lives.
struct DrivingMark {
    DrivingMark() { ++driving_runtimes; }
    ~DrivingMark() { --driving_runtimes; }
    DrivingMark(const DrivingMark&) = delete;
    DrivingMark& operator=(const DrivingMark&) = delete;
};

std::string exception_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(std::size_t max_blocking_threads) {
    try {
        return std::unique_ptr<Runtime>(new Runtime(max_blocking_threads));
    } catch (const std::exception& e) {
        return fail(ErrorKind::Other, e.what());
    }
}

Runtime::Runtime(std::size_t max_blocking_threads) : pool_(max_blocking_threads) {
    asio::use_service<PoolLocator>(context_).pool.store(&pool_);
}

Runtime::~Runtime() {
    context_.stop();
    context_.shutdown();
    pool_.join();
    asio::use_service<PoolLocator>(context_).pool.store(nullptr);
}

asio::any_io_executor Runtime::executor() {
    return context_.get_executor();
}

Result<void> Runtime::block_on(asio::awaitable<void> main) {
    struct Outcome {
        bool done = false;
        std::exception_ptr error;
    };
    const DrivingMark driving;
    auto outcome = std::make_shared<Outcome>();
    asio::co_spawn(context_.get_executor(), std::move(main), [outcome, this](std::exception_ptr e) {
        outcome->done = true;
        outcome->error = e;
        context_.stop();
    });
    while (!outcome->done) {
        context_.restart();
        try {
            context_.run();
        } catch (...) {
            // A handler that throws is a fault of its own; the runtime carries on.
            continue;
        }
        if (!outcome->done) {
            return fail(ErrorKind::Other, "the runtime has nothing left to run");
        }
    }
    if (outcome->error) return fail(ErrorKind::Other, exception_text(outcome->error));
    return {};
}

BlockingPool* blocking_pool_of(const asio::any_io_executor& ex) {
    auto& ctx = runtime_detail::context_of(ex);
    if (!asio::has_service<PoolLocator>(ctx)) return nullptr;
    return asio::use_service<PoolLocator>(ctx).pool.load();
}

bool on_runtime_thread() { return driving_runtimes > 0; }

void require_off_runtime_thread(const char* what) {
    if (!on_runtime_thread()) return;
    std::fprintf(stderr, "%s called on a thread that drives the asynchronous runtime\n", what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace qm
