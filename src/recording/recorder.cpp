#include "recording/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sodium.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "recording/mp4_writer.h"
#include "recording/recording_format.h"
#include "recording/timer_period_guard.h"
#include "screen/screen_streamer.h"

namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

// A sleep never outlasts this, so a stop is noticed quickly even at low rates.
constexpr auto kSleepStep = std::chrono::milliseconds(10);
constexpr auto kSizeReadInterval = std::chrono::milliseconds(500);

std::string system_text(int code) { return std::error_code(code, std::generic_category()).message(); }

// Where the recorder's frames come from: the slot, or this PC's screen.
class FrameSource {
public:
    FrameSource(const RecordingFrameSlot& slot, bool capture) : slot_(slot), capture_(capture) {}

    Result<std::shared_ptr<const RecordingFrame>> next() {
        if (!capture_) return slot_.latest();
        if (!gdi_) gdi_.emplace();
        return capture_recording_frame(*gdi_);
    }

private:
    const RecordingFrameSlot& slot_;
    bool capture_;
    std::optional<GdiCapture> gdi_;
};

// Sleeps until due in short steps; true when the stop flag was seen set.
bool sleep_until(Clock::time_point due, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return true;
        const auto now = Clock::now();
        if (now >= due) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(due - now, kSleepStep));
    }
}

std::int64_t elapsed_100ns(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
               Clock::now() - start)
        .count();
}

}  // namespace

std::string recording_file_name(std::int64_t unix_seconds, std::uint64_t id) {
    return fmt::format("Quillmarch-{}-{:016x}.mp4", unix_seconds, id);
}

std::string recording_partial_name(std::int64_t unix_seconds, std::uint64_t id) {
    return fmt::format("Quillmarch-{}-{:016x}.partial.mp4", unix_seconds, id);
}

Result<std::shared_ptr<const RecordingFrame>> capture_recording_frame(GdiCapture& capture) {
    auto image = capture.capture(true);
    if (!image) return fail(image.error());
    auto frame = std::make_shared<RecordingFrame>();
    frame->image = std::move(*image);
    return std::shared_ptr<const RecordingFrame>(std::move(frame));
}

Result<RecordingStats> record_mp4(const std::filesystem::path& partial_path,
                                  const RecordingFrameSlot& slot, const std::atomic<bool>& stop,
                                  std::uint32_t fps, bool capture_this_pc) {
    // Fast recordings hold the fine timer resolution while they run.
    std::optional<TimerPeriodGuard> timer;
    if (fps >= 60) timer = TimerPeriodGuard::acquire();
    FrameSource source(slot, capture_this_pc);
    auto first = source.next();
    if (!first) return fail(first.error());
    const std::shared_ptr<const RecordingFrame> first_frame = *first;
    const std::uint64_t fw = first_frame ? first_frame->width() : 0;
    const std::uint64_t fh = first_frame ? first_frame->height() : 0;
    if (!is_recording_size(fw, fh) || !is_recording_rate(fps))
        return fail(ErrorKind::InvalidInput, std::string(kRecordingRangeText));
    const auto width = static_cast<std::uint32_t>(round_up_even(fw));
    const auto height = static_cast<std::uint32_t>(round_up_even(fh));

    auto writer = Mp4RecordingWriter::configure_recording_stream(partial_path, width, height, fps);
    if (!writer) return fail(writer.error());
    auto nv12 = convert_rgb_to_nv12(first_frame->image, width, height);
    if (!nv12) return fail(nv12.error());
    if (auto written = writer->write_video_sample(*nv12, 0); !written) return fail(written.error());
    const auto start = Clock::now();

    RecordingStats stats;
    stats.distinct_frames = 1;
    std::uint64_t last_index = 0;
    std::shared_ptr<const RecordingFrame> previous = first_frame;
    for (std::uint64_t n = 1;; ++n) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(n) / fps));
        if (sleep_until(due, stop)) break;
        auto frame = source.next();
        if (!frame || !*frame) {
            // A screen that could not be read this once: the previous picture stands in.
            ++stats.skipped_frames;
        } else if (*frame != previous) {
            auto converted = convert_rgb_to_nv12((*frame)->image, width, height);
            if (converted) {
                *nv12 = std::move(*converted);
                ++stats.distinct_frames;
            } else {
                ++stats.skipped_frames;
            }
            previous = *frame;
        }
        const std::uint64_t index = recording_sample_index(n, elapsed_100ns(start), fps);
        if (auto written = writer->write_video_sample(*nv12, index); !written)
            return fail(written.error());
        last_index = index;
        n = index;
        if (stop.load()) break;
    }
    if (auto done = writer->finalize(); !done) return fail(done.error());
    stats.samples = last_index + 1;
    stats.effective_fps = static_cast<double>(fps) * static_cast<double>(stats.distinct_frames) /
                          static_cast<double>(stats.samples);
    return stats;
}

Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                const std::filesystem::path& final_path) {
    const std::string stem = final_path.stem().string();
    const std::string ext = final_path.extension().string();
    for (std::uint64_t n = 1; n <= 10000; ++n) {
        const std::filesystem::path target =
            n == 1 ? final_path : final_path.parent_path() / fmt::format("{} ({}){}", stem, n, ext);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        int code = errno;
        if (code == EINVAL || code == ENOSYS) {
            // A file system without the flag: a hard link never replaces an entry either.
            if (::link(from.c_str(), target.c_str()) == 0) {
                ::unlink(from.c_str());
                return target;
            }
            code = errno;
        }
        if (code != EEXIST) return fail(ErrorKind::Other, system_text(code));
    }
    return fail(ErrorKind::Other, "файл уже существует");
}

void recording_writer_thread(std::filesystem::path partial_path, std::filesystem::path final_path,
                             std::shared_ptr<RecordingFrameSlot> slot,
                             std::shared_ptr<std::atomic<bool>> stop, std::uint32_t fps,
                             bool capture_this_pc, std::shared_ptr<RecordingResultCell> cell) {
    if (capture_this_pc) {
        // Below normal: the recording of this screen must not disturb the session it serves.
        // The nice value of one Linux thread is its own.
        const auto tid = static_cast<id_t>(::gettid());
        errno = 0;
        const int current = ::getpriority(PRIO_PROCESS, tid);
        if (errno == 0) ::setpriority(PRIO_PROCESS, tid, current + 2);
    }
    bool finished = false;
    Result<RecordingOutcome> result = [&]() -> Result<RecordingOutcome> {
        auto stats = record_mp4(partial_path, *slot, *stop, fps, capture_this_pc);
        if (!stats) return fail(stats.error());
        finished = true;
        auto moved = move_to_free_name(partial_path, final_path);
        if (!moved) return fail(moved.error());
        RecordingOutcome outcome;
        outcome.final_name_taken = *moved != final_path;
        outcome.final_path = std::move(*moved);
        outcome.effective_fps = stats->effective_fps;
        outcome.requested_fps = fps;
        outcome.skipped_frames = stats->skipped_frames;
        return outcome;
    }();
    // A complete recording that could not be renamed stays under its partial name: it is
    // never deleted. Anything unfinished is.
    if (!result && !finished) {
        std::error_code ignored;
        std::filesystem::remove(partial_path, ignored);
    }
    std::lock_guard lock(cell->mutex);
    cell->result = std::move(result);
}

Result<RecordingHandle> spawn_recording_thread(std::shared_ptr<RecordingFrameSlot> slot,
                                               const std::filesystem::path& folder,
                                               std::uint32_t fps, bool capture_this_pc) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());
    if (sodium_init() < 0) return fail(ErrorKind::Other, "random generator unavailable");
    std::uint64_t id = 0;
    randombytes_buf(&id, sizeof id);
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const std::int64_t seconds =
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());

    RecordingHandle handle;
    handle.cell_ = std::make_shared<RecordingResultCell>();
    handle.partial_path_ = folder / recording_partial_name(seconds, id);
    handle.final_path_ = folder / recording_file_name(seconds, id);
    handle.slot_ = slot ? std::move(slot) : std::make_shared<RecordingFrameSlot>();
    handle.stop_ = std::make_shared<std::atomic<bool>>(false);
    try {
        handle.thread_ = std::thread(
            [partial = handle.partial_path_, final_path = handle.final_path_, slot = handle.slot_,
             stop = handle.stop_, fps, capture_this_pc, cell = handle.cell_]() mutable {
                pthread_setname_np(pthread_self(), "quillmarch-rec");
                try {
                    recording_writer_thread(partial, std::move(final_path), std::move(slot),
                                            std::move(stop), fps, capture_this_pc, cell);
                } catch (...) {
                    // Out of memory: the starter sees a thread that ended without a result.
                    std::error_code ignored;
                    std::filesystem::remove(partial, ignored);
                }
                std::lock_guard lock(cell->mutex);
                cell->thread_done = true;
                cell->ready.notify_all();
            });
    } catch (const std::system_error& e) {
        return fail(ErrorKind::Other, std::string("Не удалось запустить поток записи: ") + e.what());
    }
    return handle;
}

Result<RecordingHandle> start_source_recording(const std::filesystem::path& folder) {
    auto slot = std::make_shared<RecordingFrameSlot>(std::make_shared<const RecordingFrame>());
    return spawn_recording_thread(std::move(slot), folder, 30, true);
}

RecordingHandle& RecordingHandle::operator=(RecordingHandle&& other) noexcept {
    if (this != &other) {
        if (thread_.joinable()) thread_.detach();
        cell_ = std::move(other.cell_);
        partial_path_ = std::move(other.partial_path_);
        final_path_ = std::move(other.final_path_);
        slot_ = std::move(other.slot_);
        stop_ = std::move(other.stop_);
        thread_ = std::move(other.thread_);
        cached_size_ = other.cached_size_;
        delivered_ = other.delivered_;
    }
    return *this;
}

RecordingHandle::~RecordingHandle() {
    if (thread_.joinable()) thread_.detach();
}

std::optional<Result<RecordingOutcome>> RecordingHandle::take_locked(
    std::unique_lock<std::mutex>& lock) {
    if (!cell_->thread_done) return std::nullopt;
    std::optional<Result<RecordingOutcome>> result = std::move(cell_->result);
    cell_->result.reset();
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    if (delivered_ || !result)
        result = fail(ErrorKind::Other, std::string(kRecordingInterruptedText));
    delivered_ = true;
    return result;
}

std::optional<Result<RecordingOutcome>> RecordingHandle::try_result() {
    if (!cell_) return fail(ErrorKind::Other, std::string(kRecordingInterruptedText));
    std::unique_lock lock(cell_->mutex);
    return take_locked(lock);
}

Result<RecordingOutcome> RecordingHandle::wait_result() {
    if (!cell_) return fail(ErrorKind::Other, std::string(kRecordingInterruptedText));
    std::unique_lock lock(cell_->mutex);
    cell_->ready.wait(lock, [&] { return cell_->thread_done; });
    return *take_locked(lock);
}

std::uint64_t RecordingHandle::cached_recording_size(std::chrono::steady_clock::time_point now) {
    if (cached_size_ && now - cached_size_->second < kSizeReadInterval) return cached_size_->first;
    std::error_code ec;
    const auto size = std::filesystem::file_size(partial_path_, ec);
    if (ec) {
        // Remember the attempt's time too, so an unreadable file is not asked again at once.
        const std::uint64_t last = cached_size_ ? cached_size_->first : 0;
        cached_size_.emplace(last, now);
        return last;
    }
    cached_size_.emplace(size, now);
    return size;
}

}  // namespace qm
