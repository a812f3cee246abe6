#pragma once
// A wake-up point for coroutines of one io_context: waiters suspend until notify_all() or until
// their own cancellation slot fires. Completions are always posted, never run inline, so that
// notify_all() is safe to call from inside library callbacks.

#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace qm::quic_detail {

class Waiter {
public:
    Waiter() : state_(std::make_shared<State>()) {}
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter() { state_->complete_all(asio::error::operation_aborted); }

    // Completes with no error after the next notify_all(), or with operation_aborted when the
    // operation is cancelled through its slot.
    template <class Token>
    auto async_wait(Token&& token) {
        return asio::async_initiate<Token, void(std::error_code)>(
            [state = state_](auto handler) { start(state, std::move(handler)); }, token);
    }

    // Wakes every current waiter.
    void notify_all() { state_->complete_all({}); }
    bool has_waiters() const { return !state_->ops.empty(); }

private:
    struct Op {
        virtual ~Op() = default;
        virtual void complete(std::error_code ec, bool from_slot) = 0;
        std::uint64_t id = 0;
    };

    struct State {
        std::vector<std::unique_ptr<Op>> ops;
        std::uint64_t next_id = 1;

        void complete_all(std::error_code ec) {
            auto taken = std::move(ops);
            ops.clear();
            for (auto& op : taken) op->complete(ec, false);
        }
        void cancel(std::uint64_t id) {
            for (std::size_t i = 0; i < ops.size(); ++i) {
                if (ops[i]->id != id) continue;
                auto op = std::move(ops[i]);
                ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
                op->complete(asio::error::operation_aborted, true);
                return;
            }
        }
    };

    template <class Handler>
    struct OpImpl final : Op {
        using Executor = asio::associated_executor_t<Handler, asio::system_executor>;
        explicit OpImpl(Handler h)
            : handler(std::move(h)),
              work(asio::make_work_guard(asio::get_associated_executor(handler))) {}

        void complete(std::error_code ec, bool from_slot) override {
            // The slot handler must not be destroyed while it runs; it is harmless when left
            // in place because it only names this operation by id.
            if (!from_slot && slot.is_connected()) slot.clear();
            auto ex = work.get_executor();
            asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
            work.reset();
        }

        Handler handler;
        asio::executor_work_guard<Executor> work;
        asio::cancellation_slot slot;
    };

    template <class Handler>
    static void start(const std::shared_ptr<State>& state, Handler handler) {
        auto op = std::make_unique<OpImpl<Handler>>(std::move(handler));
        op->id = state->next_id++;
        op->slot = asio::get_associated_cancellation_slot(op->handler);
        if (op->slot.is_connected()) {
            op->slot.assign(
                [weak = std::weak_ptr<State>(state), id = op->id](asio::cancellation_type_t) {
                    if (auto s = weak.lock()) s->cancel(id);
                });
        }
        state->ops.push_back(std::move(op));
    }

    std::shared_ptr<State> state_;
};

}  // namespace qm::quic_detail
