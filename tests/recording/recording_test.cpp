// MP4 recording: the conversion and timing tables, real recordings reopened with libavformat
// and ffprobe, and the failures, which must leave no file behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "recording/recorder.h"
#include "recording/recording_format.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "qm-rec-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(path_, ec)) out.push_back(e.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    fs::path path_;
};

ScreenImage solid(std::uint64_t w, std::uint64_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    ScreenImage image{w, h, {}};
    for (std::uint64_t i = 0; i < w * h; ++i) image.pixels.insert(image.pixels.end(), {r, g, b});
    return image;
}

std::shared_ptr<const RecordingFrame> frame_of(ScreenImage image) {
    auto f = std::make_shared<RecordingFrame>();
    f->image = std::move(image);
    return f;
}

TEST(RecordingConversion, KnownColours) {
    struct Case {
        const char* name;
        std::uint8_t r, g, b;
        int y, cb, cr;
    };
    const Case cases[] = {
        {"white", 255, 255, 255, 235, 127, 128},
        {"black", 0, 0, 0, 16, 128, 128},
        {"red", 255, 0, 0, 63, 102, 240},
        {"green", 0, 255, 0, 172, 41, 26},
        {"blue", 0, 0, 255, 32, 240, 118},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto nv12 = convert_rgb_to_nv12(solid(2, 2, c.r, c.g, c.b), 2, 2);
        ASSERT_TRUE(nv12);
        ASSERT_EQ(nv12->size(), 6u);
        for (int i = 0; i < 4; ++i) EXPECT_EQ((*nv12)[i], c.y);
        EXPECT_EQ((*nv12)[4], c.cb);
        EXPECT_EQ((*nv12)[5], c.cr);
    }
}

TEST(RecordingConversion, OddSizeRepeatsLastColumnAndRow) {
    // 3 x 3: a white picture whose last column and last row are black.
    ScreenImage image = solid(3, 3, 255, 255, 255);
    for (int i = 0; i < 3; ++i) {
        for (int c = 0; c < 3; ++c) {
            image.pixels[(i * 3 + 2) * 3 + c] = 0;  // column 2
            image.pixels[(2 * 3 + i) * 3 + c] = 0;  // row 2
        }
    }
    auto nv12 = convert_rgb_to_nv12(image, round_up_even(3), round_up_even(3));
    ASSERT_TRUE(nv12);
    ASSERT_EQ(nv12->size(), 4u * 4 * 3 / 2);
    const std::uint8_t expected[4][4] = {
        {235, 235, 16, 16}, {235, 235, 16, 16}, {16, 16, 16, 16}, {16, 16, 16, 16}};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ((*nv12)[y * 4 + x], expected[y][x]) << x << "," << y;
}

TEST(RecordingConversion, OtherSizeIsLetterboxed) {
    // 2 x 2 white into 4 x 2 keeps its shape in the middle; 4 x 2 into 4 x 4 likewise.
    auto wide = convert_rgb_to_nv12(solid(2, 2, 255, 255, 255), 4, 2);
    ASSERT_TRUE(wide);
    const std::uint8_t row[4] = {16, 235, 235, 16};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ((*wide)[y * 4 + x], row[x]);

    auto tall = convert_rgb_to_nv12(solid(4, 2, 255, 255, 255), 4, 4);
    ASSERT_TRUE(tall);
    const std::uint8_t rows[4] = {16, 235, 235, 16};
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ((*tall)[y * 4 + x], rows[y]);

    // 8 x 2 into 4 x 4 scales by nearest pixel: every second source column.
    ScreenImage stripes = solid(8, 2, 0, 0, 0);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 8; x += 2)
            for (int c = 0; c < 3; ++c) stripes.pixels[(y * 8 + x) * 3 + c] = 255;
    auto scaled = convert_rgb_to_nv12(stripes, 4, 4);
    ASSERT_TRUE(scaled);
    EXPECT_EQ((*scaled)[0], 16);       // top row black
    EXPECT_EQ((*scaled)[1 * 4 + 0], 235);  // the picture row: source columns 0, 2, 4, 6
    EXPECT_EQ((*scaled)[1 * 4 + 3], 235);
}

TEST(RecordingConversion, RefusesBadPictures) {
    ScreenImage short_pixels = solid(2, 2, 1, 2, 3);
    short_pixels.pixels.pop_back();
    const ScreenImage empty{};
    const ScreenImage lying{1ull << 40, 1ull << 40, Bytes(12)};
    for (const ScreenImage* image : std::vector<const ScreenImage*>{&short_pixels, &empty, &lying}) {
        auto nv12 = convert_rgb_to_nv12(*image, 2, 2);
        ASSERT_FALSE(nv12);
        EXPECT_EQ(nv12.error().text, kRecordingBadFrameText);
    }
    EXPECT_FALSE(convert_rgb_to_nv12(solid(2, 2, 0, 0, 0), 3, 2));
}

TEST(RecordingTiming, BitRates) {
    struct Case {
        std::uint32_t w, h, fps, bits;
    };
    const Case cases[] = {{1920, 1080, 30, 6220800},
                          {320, 200, 30, 500000},
                          {3840, 2160, 60, 28000000},
                          {4096, 4096, 120, 28000000}};
    for (const auto& c : cases) EXPECT_EQ(recording_bitrate(c.w, c.h, c.fps), c.bits) << c.w;
}

TEST(RecordingTiming, SampleTimesAndIndexes) {
    struct Case {
        std::uint64_t index;
        std::uint32_t fps;
        SampleTiming timing;
    };
    const Case cases[] = {{0, 30, {0, 333333}},
                          {1, 30, {333333, 333333}},
                          {2, 30, {666666, 333334}},
                          {60, 60, {10000000, 166666}},
                          {1, 90, {111111, 111111}}};
    for (const auto& c : cases)
        EXPECT_EQ(recording_sample_timing(c.index, c.fps), c.timing) << c.index << "@" << c.fps;

    // On time the next index is taken; a recorder 0.5 s behind at 30 fps jumps to index 15.
    EXPECT_EQ(recording_sample_index(3, 1000000, 30), 3u);
    EXPECT_EQ(recording_sample_index(3, 5000000, 30), 15u);
    EXPECT_EQ(recording_sample_index(1, -5, 60), 1u);

    for (std::uint32_t fps : {30u, 60u, 90u, 120u}) EXPECT_TRUE(is_recording_rate(fps));
    for (std::uint32_t fps : {0u, 29u, 45u, 144u}) EXPECT_FALSE(is_recording_rate(fps));
    EXPECT_EQ(recording_file_name(1700000000, 0xab), "Quillmarch-1700000000-00000000000000ab.mp4");
    EXPECT_EQ(recording_partial_name(0, 1), "Quillmarch-0-0000000000000001.partial.mp4");
}

// Publishes a moving picture into the slot about every 33 ms until stopped.
class Publisher {
public:
    Publisher(std::shared_ptr<RecordingFrameSlot> slot, std::uint64_t w, std::uint64_t h)
        : thread_([this, slot, w, h] {
              for (std::uint8_t n = 0; !stop_.load(); ++n) {
                  ScreenImage image = solid(w, h, 20, 40, 60);
                  for (std::uint64_t y = 0; y < h; ++y)
                      image.pixels[(y * w + (n % w)) * 3] = 250;
                  if (bad_next_.exchange(false)) image.pixels.resize(5);
                  slot->replace(frame_of(std::move(image)));
                  std::this_thread::sleep_for(33ms);
              }
          }) {}
    ~Publisher() {
        stop_ = true;
        thread_.join();
    }
    void publish_bad_frame() { bad_next_ = true; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> bad_next_{false};
    std::thread thread_;
};

struct ProbedFile {
    std::string codec;
    int width = 0;
    int height = 0;
    std::int64_t frames = 0;
    AVColorRange range = AVCOL_RANGE_UNSPECIFIED;
    AVColorSpace space = AVCOL_SPC_UNSPECIFIED;
};

ProbedFile open_with_libavformat(const fs::path& path) {
    ProbedFile out;
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    EXPECT_GE(avformat_find_stream_info(ctx, nullptr), 0);
    EXPECT_EQ(ctx->nb_streams, 1u);
    const AVCodecParameters* par = ctx->streams[0]->codecpar;
    out.codec = avcodec_get_name(par->codec_id);
    out.width = par->width;
    out.height = par->height;
    out.range = par->color_range;
    out.space = par->color_space;
    AVPacket* pkt = av_packet_alloc();
    while (av_read_frame(ctx, pkt) >= 0) {
        ++out.frames;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    return out;
}

std::string run_ffprobe(const fs::path& path) {
    const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=codec_name,width,height,nb_read_frames,color_range,"
                                "color_space,pix_fmt -of default=noprint_wrappers=1 '" +
                                path.string() + "' 2>&1";
    std::string text;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return text;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
    ::pclose(pipe);
    return text;
}

TEST(Recording, TwoSecondsFromTheSlotMakeAnH264Mp4) {
    TempFolder folder;
    auto slot = std::make_shared<RecordingFrameSlot>(frame_of(solid(319, 239, 0, 0, 0)));
    std::optional<Publisher> publisher;
    publisher.emplace(slot, 319, 239);
    auto handle = spawn_recording_thread(slot, folder.path() / "sub" / "dir", 30, false);
    ASSERT_TRUE(handle) << handle.error().text;
    EXPECT_FALSE(handle->try_result());
    std::this_thread::sleep_for(1s);
    publisher->publish_bad_frame();  // one broken frame in the middle costs nothing but itself
    EXPECT_GT(handle->cached_recording_size(), 0u);
    std::this_thread::sleep_for(1s);
    handle->stop();
    auto result = handle->wait_result();
    publisher.reset();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_FALSE(handle->try_result()->has_value());  // one result only

    EXPECT_EQ(result->final_path, handle->final_path());
    EXPECT_FALSE(result->final_name_taken);
    EXPECT_EQ(result->requested_fps, 30u);
    EXPECT_EQ(result->skipped_frames, 1u);
    EXPECT_GT(result->effective_fps, 1.0);  // the publisher sets the pace
    EXPECT_LE(result->effective_fps, 30.0);
    EXPECT_TRUE(fs::exists(result->final_path));
    EXPECT_FALSE(fs::exists(handle->partial_path()));
    EXPECT_EQ(fs::directory_entry(result->final_path.parent_path()).exists(), true);
    EXPECT_EQ(std::distance(fs::directory_iterator(result->final_path.parent_path()),
                            fs::directory_iterator{}),
              1);

    const ProbedFile probed = open_with_libavformat(result->final_path);
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_EQ(probed.width, 320);
    EXPECT_EQ(probed.height, 240);
    EXPECT_NEAR(probed.frames, 60, 4);
    EXPECT_EQ(probed.range, AVCOL_RANGE_MPEG);
    EXPECT_EQ(probed.space, AVCOL_SPC_BT709);

    const std::string probe = run_ffprobe(result->final_path);
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=320"), std::string::npos) << probe;
    EXPECT_NE(probe.find("height=240"), std::string::npos) << probe;
    EXPECT_NE(probe.find("color_range=tv"), std::string::npos) << probe;
    EXPECT_NE(probe.find("color_space=bt709"), std::string::npos) << probe;
    EXPECT_EQ(probe.find("rror"), std::string::npos) << probe;
}

TEST(Recording, TakenFinalNameKeepsBothFiles) {
    TempFolder folder;
    auto slot = std::make_shared<RecordingFrameSlot>(frame_of(solid(64, 48, 200, 10, 10)));
    auto handle = spawn_recording_thread(slot, folder.path(), 60, false);
    ASSERT_TRUE(handle) << handle.error().text;
    { std::ofstream(handle->final_path()) << "earlier file"; }
    std::this_thread::sleep_for(200ms);
    handle->stop();
    auto result = handle->wait_result();
    ASSERT_TRUE(result) << result.error().text;
    EXPECT_TRUE(result->final_name_taken);
    EXPECT_EQ(result->final_path.filename(),
              handle->final_path().stem().string() + " (2).mp4");
    std::ifstream earlier(handle->final_path());
    std::string text;
    std::getline(earlier, text);
    EXPECT_EQ(text, "earlier file");
    EXPECT_EQ(open_with_libavformat(result->final_path).codec, "h264");
    EXPECT_EQ(folder.names().size(), 2u);
    // A repeated picture is one distinct frame, however many samples it fills.
    EXPECT_LT(result->effective_fps, 60.0);
}

TEST(Recording, OutOfRangeFailsAndLeavesNoFile) {
    struct Case {
        std::uint64_t w, h;
        std::uint32_t fps;
    };
    const Case cases[] = {{64, 48, 45}, {64, 48, 144}, {5000, 2, 30}, {0, 0, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "@" << c.fps);
        TempFolder folder;
        auto slot = std::make_shared<RecordingFrameSlot>(frame_of(solid(c.w, c.h, 1, 2, 3)));
        auto handle = spawn_recording_thread(slot, folder.path(), c.fps, false);
        ASSERT_TRUE(handle);
        auto result = handle->wait_result();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, kRecordingRangeText);
        EXPECT_TRUE(folder.names().empty());
    }
    // A slot that never held a frame is refused the same way.
    TempFolder folder;
    auto handle = spawn_recording_thread(nullptr, folder.path(), 30, false);
    ASSERT_TRUE(handle);
    auto result = handle->wait_result();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text, kRecordingRangeText);
    EXPECT_TRUE(folder.names().empty());
}

TEST(Recording, FolderThatCannotBeMadeFailsAtStart) {
    TempFolder folder;
    { std::ofstream(folder.path() / "file") << "x"; }
    auto handle = spawn_recording_thread(std::make_shared<RecordingFrameSlot>(),
                                         folder.path() / "file" / "sub", 30, false);
    EXPECT_FALSE(handle);
}

TEST(Recording, SizeIsCachedForHalfASecond) {
    TempFolder folder;
    auto slot = std::make_shared<RecordingFrameSlot>(frame_of(solid(64, 48, 1, 2, 3)));
    auto handle = spawn_recording_thread(slot, folder.path(), 30, false);
    ASSERT_TRUE(handle);
    const auto t0 = std::chrono::steady_clock::now() - 10s;
    // Before the file exists (or while it is empty) the size is 0, and stays cached.
    std::error_code ec;
    fs::remove(handle->partial_path(), ec);
    handle->stop();
    auto result = handle->wait_result();
    ASSERT_TRUE(result);
    EXPECT_EQ(handle->cached_recording_size(t0), 0u);
    { std::ofstream(handle->partial_path()) << "12345"; }
    EXPECT_EQ(handle->cached_recording_size(t0 + 400ms), 0u);
    EXPECT_EQ(handle->cached_recording_size(t0 + 600ms), 5u);
    fs::remove(handle->partial_path());
    EXPECT_EQ(handle->cached_recording_size(t0 + 1200ms), 5u);
}

// The frames libavformat reads from path; none while it cannot open the file at all.
std::optional<std::int64_t> frames_in(const fs::path& path) {
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return std::nullopt;
    std::int64_t frames = 0;
    if (avformat_find_stream_info(ctx, nullptr) >= 0 && ctx->nb_streams == 1 &&
        ctx->streams[0]->codecpar->codec_id == AV_CODEC_ID_H264) {
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ctx, pkt) >= 0) {
            ++frames;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&ctx);
    return frames;
}

// A child process that records the slot until it is killed.
class RecorderProcess {
public:
    explicit RecorderProcess(const fs::path& folder) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe_fds[0]);
            auto slot = std::make_shared<RecordingFrameSlot>(frame_of(solid(160, 120, 0, 0, 0)));
            Publisher publisher(slot, 160, 120);
            auto handle = spawn_recording_thread(slot, folder, 30, false);
            if (!handle) ::_exit(2);
            const std::string path = handle->partial_path().string();
            (void)!::write(pipe_fds[1], path.data(), path.size());
            ::close(pipe_fds[1]);
            for (;;) ::pause();
        }
        ::close(pipe_fds[1]);
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            partial_path_.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipe_fds[0]);
    }
    ~RecorderProcess() { (void)kill(); }
    // SIGKILL, and whether that is what ended the process.
    bool kill() {
        if (pid_ <= 0) return false;
        ::kill(pid_, SIGKILL);
        int status = 0;
        const pid_t waited = ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return waited > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    fs::path partial_path() const { return partial_path_; }

private:
    pid_t pid_ = -1;
    std::string partial_path_;
};

TEST(Recording, AKilledRecorderLeavesAPlayableFileUpToItsLastFragment) {
    TempFolder folder;
    RecorderProcess recorder(folder.path());
    const fs::path partial = recorder.partial_path();
    ASSERT_FALSE(partial.empty()) << "the recorder did not start";
    EXPECT_TRUE(partial.string().ends_with(".partial.mp4")) << partial;
    // Readable while it is being written: two seconds of pictures have come out as fragments.
    std::int64_t seen = 0;
    const auto until = std::chrono::steady_clock::now() + 40s;
    while (seen < 45 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);
        seen = frames_in(partial).value_or(0);
    }
    ASSERT_GE(seen, 45) << "no fragment became readable";
    ASSERT_TRUE(recorder.kill());
    // Killed without a word: the name stays the unfinished one, and what was written plays.
    EXPECT_EQ(folder.names(), (std::vector<std::string>{partial.filename().string()}));
    const ProbedFile probed = open_with_libavformat(partial);
    EXPECT_EQ(probed.codec, "h264");
    EXPECT_EQ(probed.width, 160);
    EXPECT_EQ(probed.height, 120);
    EXPECT_GE(probed.frames, seen);
}

}  // namespace
}  // namespace qm
