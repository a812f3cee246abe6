#pragma once
// The waiting operations of the kit's primitives (channels, notify, watch, task slots).
//
// A primitive may be shared between threads, so its waiters live in the primitive, not in an
// io_context. Each waiting operation is also registered with its handler's execution context;
// when that context shuts down, every operation still waiting there is abandoned: its handler
// (and the coroutine frame it owns) is destroyed without being called, just as Asio destroys
// the handlers of its own pending operations. Without this, a task parked on a channel whose
// other end outlives the runtime would be leaked or completed into a dead io_context.
//
// Exactly one party finishes an operation: the primitive (completion), the cancellation slot
// or the context shutdown. They race through claim(); the winner does the work. Completions are
// always posted to the handler's executor, never run inline, so a primitive never calls user
// code while it holds its lock.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/execution_context.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/system_executor.hpp>

namespace qm::runtime_detail {

class PendingOp;

// The state of a primitive that keeps a queue of waiting operations.
class WaitQueueOwner {
public:
    virtual ~WaitQueueOwner() = default;
    // Removes op from the primitive's queues (locks the primitive).
    virtual void forget(PendingOp* op) = 0;
};

// Every operation still waiting on a primitive, per execution context.
class PendingOpRegistry final : public asio::execution_context::service {
public:
    using key_type = PendingOpRegistry;
    static inline asio::execution_context::id id;

    explicit PendingOpRegistry(asio::execution_context& owner) : service(owner) {}

    // Records op; false when the context has already shut down (the caller abandons op).
    bool add(const std::shared_ptr<PendingOp>& op);
    void remove(PendingOp* op);

private:
    void shutdown() override;

    std::mutex mutex_;
    std::unordered_map<PendingOp*, std::weak_ptr<PendingOp>> ops_;
    bool shut_down_ = false;
};

class PendingOp : public std::enable_shared_from_this<PendingOp> {
public:
    virtual ~PendingOp() = default;

    // True for exactly one caller: the one that may finish the operation.
    bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

    // Called by the cancellation slot: finishes the operation as cancelled if nobody else did.
    virtual void cancel() = 0;
    // Called by the context shutdown after a successful claim: destroys the handler uncalled.
    virtual void abandon() noexcept = 0;

    void set_owner(std::weak_ptr<WaitQueueOwner> owner) { owner_ = std::move(owner); }
    void forget_in_owner() {
        if (auto owner = owner_.lock()) owner->forget(this);
    }

protected:
    std::atomic<bool> claimed_{false};
    std::weak_ptr<WaitQueueOwner> owner_;
};

template <class Executor>
asio::execution_context& context_of(const Executor& ex) {
    return asio::query(ex, asio::execution::context);
}

// An operation that finishes with one value of type R.
template <class R>
class TypedOp : public PendingOp {
public:
    // After a successful claim: posts the handler with r to the handler's executor.
    virtual void complete(R r) = 0;
    // The value the operation finishes with when it is cancelled (after a successful claim).
    virtual R cancelled_result() = 0;

    void cancel() override {
        if (!claim()) return;
        this->forget_in_owner();
        complete(cancelled_result());
    }

    // Runs on the handler's executor just before the handler; subclasses release what must be
    // released on that thread (a timer, for instance).
    virtual void before_handler() {}
    // Runs when the operation is abandoned: subclasses drop what they hold.
    virtual void release_on_abandon() noexcept {}
};

// Binds a handler to a TypedOp subclass Base (which supplies cancelled_result and any stored
// value). Created only through start_op().
template <class Base, class Handler>
class HandlerOp final : public Base {
public:
    using Result = decltype(std::declval<Base&>().cancelled_result());
    using Executor = asio::associated_executor_t<Handler>;

    template <class... Args>
    explicit HandlerOp(Handler handler, Args&&... args)
        : Base(std::forward<Args>(args)...),
          handler_(std::move(handler)),
          work_(asio::make_work_guard(asio::get_associated_executor(*handler_))) {}

    Executor executor() const { return work_->get_executor(); }

    void complete(Result r) override {
        if (registry_ != nullptr) registry_->remove(this);
        Handler handler = std::move(*handler_);
        handler_.reset();
        auto work = std::move(*work_);
        work_.reset();
        auto self = std::static_pointer_cast<HandlerOp>(this->shared_from_this());
        const auto ex = work.get_executor();
        // The work guard travels with the handler and is released on the handler's own thread:
        // a completer on another thread must not touch the executor once the handler is posted,
        // since the runtime may end and free its context as soon as the handler has run.
        asio::post(ex, [self = std::move(self), handler = std::move(handler), r = std::move(r),
                        work = std::move(work)]() mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.clear();
            self->before_handler();
            std::move(handler)(std::move(r));
            work.reset();
        });
    }

    void abandon() noexcept override {
        handler_.reset();
        work_.reset();
        this->release_on_abandon();
    }

    // Registers with the handler's context and connects the cancellation slot. Returns false
    // when the context is gone already; the operation is then abandoned.
    bool arm() {
        auto self = this->shared_from_this();
        registry_ = &asio::use_service<PendingOpRegistry>(context_of(executor()));
        if (!registry_->add(self)) {
            registry_ = nullptr;
            if (this->claim()) abandon();
            return false;
        }
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            slot.template emplace<CancelHandler>(std::weak_ptr<PendingOp>(self));
        }
        return true;
    }

private:
    struct CancelHandler {
        std::weak_ptr<PendingOp> op;
        void operator()(asio::cancellation_type_t type) {
            if (type == asio::cancellation_type::none) return;
            if (auto p = op.lock()) p->cancel();
        }
    };

    std::optional<Handler> handler_;
    std::optional<asio::executor_work_guard<Executor>> work_;
    PendingOpRegistry* registry_ = nullptr;
};

// Creates the operation for handler. The caller arms it first (before any other thread can see
// it), then under the primitive's lock either claims and completes it at once or, unless it was
// claimed meanwhile, queues it.
template <class Base, class Handler, class... Args>
std::shared_ptr<HandlerOp<Base, Handler>> make_op(Handler handler, Args&&... args) {
    return std::make_shared<HandlerOp<Base, Handler>>(std::move(handler),
                                                      std::forward<Args>(args)...);
}

}  // namespace qm::runtime_detail
