#include "connection/shared_status.h"

#include <algorithm>
#include <utility>

namespace qm {

void SharedStatus::begin(std::string transfer_id, std::string display_name,
                         std::uint64_t total_bytes) {
    std::optional<TransferStatus> old;
    std::lock_guard lock(mutex_);
    old.swap(status_);
    status_ = TransferStatus{std::move(transfer_id),
                             std::move(display_name),
                             std::nullopt,
                             std::nullopt,
                             0,
                             total_bytes};
}

bool SharedStatus::is_current(std::string_view transfer_id) const {
    std::lock_guard lock(mutex_);
    return status_ && !status_->finish_text && status_->transfer_id == transfer_id;
}

void SharedStatus::set_progress(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (!status_ || status_->finish_text) return;
    status_->done = std::min(bytes, status_->total);
}

void SharedStatus::finish(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!status_ || status_->finish_text) return;
    status_->finish_text = std::string(text);
    status_->finished_at = now_();
}

std::optional<TransferStatus> SharedStatus::snapshot() const {
    std::lock_guard lock(mutex_);
    if (!status_) return std::nullopt;
    if (status_->finished_at) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::seconds>(now_() - *status_->finished_at);
        if (elapsed.count() > 4) return std::nullopt;
    }
    return status_;
}

}  // namespace qm
