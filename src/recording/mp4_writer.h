#pragma once
// The MP4 file of one recording: NV12 pictures in, H.264 (BT.709, range 16..235, square pixels,
// progressive) out, muxed into MP4 at the recording's frame rate. It stands where the system
// sink writer would: the pictures are coded by the program's H.264 encoder and the samples are
// written by libavformat's MP4 muxer. The file is fragmented (an empty index first, then one
// fragment from each key frame on), so that what was written up to the last key frame survives
// a crash of the process.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/bytes.h"
#include "core/error.h"

namespace qm {

class Mp4RecordingWriter {
public:
    // Creates (or truncates) the file at path for W x H pictures at fps frames a second, with
    // the bit rate recording_bitrate gives. W and H even, 2..4096; fps 1..120.
    static Result<Mp4RecordingWriter> configure_recording_stream(const std::filesystem::path& path,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::uint32_t fps);

    Mp4RecordingWriter(Mp4RecordingWriter&&) noexcept;
    Mp4RecordingWriter& operator=(Mp4RecordingWriter&&) noexcept;
    // Closes the file; without finalize() it is left unfinished (the caller deletes it), holding
    // the fragments completed so far.
    ~Mp4RecordingWriter();

    // Codes one W x H NV12 picture as the sample with this index (recording_sample_timing);
    // indexes must grow, gaps are allowed. "Повреждён буфер видеокодека" for a buffer of the
    // wrong length; codec and file errors carry the library's text.
    Result<void> write_video_sample(ByteView nv12, std::uint64_t index);

    // Writes the file's index and closes it; fails when no sample was ever written.
    Result<void> finalize();

    // Samples the muxer has taken so far.
    std::uint64_t samples_written() const;

private:
    struct State;
    explicit Mp4RecordingWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qm
