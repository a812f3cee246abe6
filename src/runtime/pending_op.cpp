#include "runtime/pending_op.h"

namespace qm::runtime_detail {

bool PendingOpRegistry::add(const std::shared_ptr<PendingOp>& op) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    ops_.emplace(op.get(), op);
    return true;
}

void PendingOpRegistry::remove(PendingOp* op) {
    std::lock_guard lock(mutex_);
    ops_.erase(op);
}

void PendingOpRegistry::shutdown() {
    // One at a time and without the lock: destroying a handler destroys a coroutine frame, whose
    // destructors may finish or start other operations here.
    for (;;) {
        std::shared_ptr<PendingOp> op;
        {
            std::lock_guard lock(mutex_);
            shut_down_ = true;
            if (ops_.empty()) return;
            auto it = ops_.begin();
            op = it->second.lock();
            ops_.erase(it);
        }
        if (op && op->claim()) {
            op->forget_in_owner();
            op->abandon();
        }
    }
}

}  // namespace qm::runtime_detail
