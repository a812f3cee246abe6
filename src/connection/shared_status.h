#pragma once
// The progress of one file transfer as the window shows it, shared between the session loop
// (writer) and the window and the connect loop (readers).

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct TransferStatus {
    std::string transfer_id;
    std::string display_name;
    std::optional<std::string> finish_text;  // present once finished ("Сохранён", "Отменено", ...)
    std::optional<std::chrono::steady_clock::time_point> finished_at;
    std::uint64_t done = 0;  // never above total
    std::uint64_t total = 0;
    bool operator==(const TransferStatus&) const = default;
};

// Every operation holds the mutex for its own duration only and never blocks on anything else.
class SharedStatus {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    // now is the clock of the finish time and of the visibility window (injectable for tests).
    explicit SharedStatus(Now now = &Clock::now) : now_(std::move(now)) {}

    // Starts a new record (replacing any previous one): nothing done yet, not finished.
    void begin(std::string transfer_id, std::string display_name, std::uint64_t total_bytes);

    // True when a record exists, is not finished and has exactly this id.
    bool is_current(std::string_view transfer_id) const;

    // Sets the bytes done (at most the total) of an unfinished record; otherwise nothing.
    void set_progress(std::uint64_t bytes);

    // Finishes an unfinished record with text at now; the first finish wins.
    void finish(std::string_view text);

    // A copy of the record, or nothing when there is none or it finished and more than 4 whole
    // seconds have passed since (so a finished transfer stays visible until 5 s after).
    std::optional<TransferStatus> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::optional<TransferStatus> status_;
    Now now_;
};

}  // namespace qm
