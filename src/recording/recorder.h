#pragma once
// A screen recording on a thread of its own: it reads a frame each frame period (from the
// viewer's frame slot, or by capturing this PC's screen with the pointer drawn in), writes an MP4
// under "<stem>.partial.mp4" and gives it its final name "<stem>.mp4" only when it is complete,
// where stem is "Quillmarch-" + Unix seconds + "-" + 16 lower-case hex digits.
//
// A finished recording is never deleted: when its final name is taken it gets the first free
// "<stem> (n).mp4" instead, and the result says so. A frame that cannot be read or converted in
// the middle of a recording is skipped (the previous picture stays) and counted. Any failure
// removes the partial file, so a failed recording leaves no file behind.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.h"
#include "recording/recording_frame_slot.h"

namespace qm {

class GdiCapture;

inline constexpr std::string_view kRecordingInterruptedText = "Запись прервалась";

// What a finished recording gives its starter.
struct RecordingOutcome {
    std::filesystem::path final_path;
    double effective_fps = 0;      // fps x distinct frames / samples
    std::uint32_t requested_fps = 0;
    std::uint64_t skipped_frames = 0;  // frames that could not be read or converted
    bool final_name_taken = false;     // the planned final name existed; final_path differs
};

// What record_mp4 gives back.
struct RecordingStats {
    double effective_fps = 0;
    std::uint64_t distinct_frames = 0;
    std::uint64_t samples = 0;  // last index + 1
    std::uint64_t skipped_frames = 0;
};

// The one result of a recording thread, shared between the thread and its starter.
struct RecordingResultCell {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<RecordingOutcome>> result;
    bool thread_done = false;  // the thread has ended, with or without a result
};

// What the starter of a recording keeps.
class RecordingHandle {
public:
    RecordingHandle(RecordingHandle&&) noexcept = default;
    RecordingHandle& operator=(RecordingHandle&&) noexcept;
    // Dropping the handle does not stop the thread: it finishes on its own (after stop()).
    ~RecordingHandle();

    // Asks the recorder to finish: it notices within one frame period.
    void stop() { stop_->store(true); }

    // The result once the thread delivered it, "Запись прервалась" when the thread ended
    // without one, nothing while it runs. After a result the handle has no more to give.
    std::optional<Result<RecordingOutcome>> try_result();

    // Waits for the result (same rules as try_result, never nothing).
    Result<RecordingOutcome> wait_result();

    // The partial file's size, read at most every 500 ms (a call within 500 ms of the last read
    // gives the cached value); when it cannot be read: 0 before any successful read, else the
    // last value.
    std::uint64_t cached_recording_size(
        std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

    const std::filesystem::path& partial_path() const { return partial_path_; }
    const std::filesystem::path& final_path() const { return final_path_; }
    const std::shared_ptr<RecordingFrameSlot>& frame_slot() const { return slot_; }
    const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }

private:
    friend Result<RecordingHandle> spawn_recording_thread(std::shared_ptr<RecordingFrameSlot>,
                                                          const std::filesystem::path&,
                                                          std::uint32_t, bool);
    RecordingHandle() = default;
    std::optional<Result<RecordingOutcome>> take_locked(std::unique_lock<std::mutex>& lock);

    std::shared_ptr<RecordingResultCell> cell_;
    std::filesystem::path partial_path_;
    std::filesystem::path final_path_;
    std::shared_ptr<RecordingFrameSlot> slot_;
    std::shared_ptr<std::atomic<bool>> stop_;
    std::thread thread_;
    std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> cached_size_;
    bool delivered_ = false;
};

// The final and partial names of a recording started at unix_seconds with this random id.
std::string recording_file_name(std::int64_t unix_seconds, std::uint64_t id);
std::string recording_partial_name(std::int64_t unix_seconds, std::uint64_t id);

// Creates the folder (with its parents), picks the names (random id, the current Unix seconds,
// 0 before 1970) and starts the thread "quillmarch-rec" that records from slot at fps, or from
// this PC's screen when capture_this_pc is set. Fails on folder creation, the random source or
// the thread start.
Result<RecordingHandle> spawn_recording_thread(std::shared_ptr<RecordingFrameSlot> slot,
                                               const std::filesystem::path& folder,
                                               std::uint32_t fps, bool capture_this_pc);

// A recording of this PC's own screen at 30 frames a second, pointer drawn in, into folder.
Result<RecordingHandle> start_source_recording(const std::filesystem::path& folder);

// The thread body: records, moves the file to its final name (another free name when it is
// taken), and stores exactly one result in cell; on failure deletes the partial file.
void recording_writer_thread(std::filesystem::path partial_path, std::filesystem::path final_path,
                             std::shared_ptr<RecordingFrameSlot> slot,
                             std::shared_ptr<std::atomic<bool>> stop, std::uint32_t fps,
                             bool capture_this_pc, std::shared_ptr<RecordingResultCell> cell);

// Records into partial_path until stop is set: the first frame decides the size (each side
// 1..4096, rounded up to even) and fps must be 30, 60, 90 or 120, else "Размер экрана или
// частота кадров вне диапазона записи H.264". Frames are due at absolute times from the first.
Result<RecordingStats> record_mp4(const std::filesystem::path& partial_path,
                                  const RecordingFrameSlot& slot, const std::atomic<bool>& stop,
                                  std::uint32_t fps, bool capture_this_pc);

// This PC's whole screen at full size with the pointer drawn in, as a frame.
Result<std::shared_ptr<const RecordingFrame>> capture_recording_frame(GdiCapture& capture);

// Moves from onto final_path without ever replacing an existing file; when final_path is taken,
// onto the first free "<stem> (n)<ext>" (n = 2, 3, ...). Gives the path used.
Result<std::filesystem::path> move_to_free_name(const std::filesystem::path& from,
                                                const std::filesystem::path& final_path);

}  // namespace qm
