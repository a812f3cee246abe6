#include "recording/mp4_writer.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "h264_encoder/mf_h264_encoder.h"
#include "recording/recording_format.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace qm {
namespace {

constexpr std::string_view kBadBufferText = "Повреждён буфер видеокодека";
std::string library_error(std::string_view what, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return fmt::format("{}: {} ({})", what, text, code);
}

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The SPS and PPS units (types 7 and 8) of an Annex B access unit, each behind a 4-byte start
// code: the stream's decoder set-up, which the muxer stores in the track header.
Bytes parameter_sets(ByteView unit) {
    Bytes out;
    std::size_t i = 0;
    const std::size_t n = unit.size();
    const auto next_start = [&](std::size_t from) -> std::size_t {
        for (std::size_t k = from; k + 3 <= n; ++k)
            if (unit[k] == 0 && unit[k + 1] == 0 && unit[k + 2] == 1) return k;
        return n;
    };
    i = next_start(0);
    while (i < n) {
        const std::size_t begin = i + 3;
        std::size_t end = next_start(begin);
        const std::size_t following = end;
        // A 4-byte start code's leading zero belongs to the next code, not to this unit.
        while (end > begin && unit[end - 1] == 0) --end;
        if (begin < end) {
            const int type = unit[begin] & 0x1F;
            if (type == 7 || type == 8) {
                const std::uint8_t code[4] = {0, 0, 0, 1};
                out.insert(out.end(), code, code + 4);
                out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin),
                           unit.begin() + static_cast<std::ptrdiff_t>(end));
            }
        }
        i = following;
    }
    return out;
}

}  // namespace

struct Mp4RecordingWriter::State {
    std::unique_ptr<MfH264Encoder> encoder;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::uint32_t fps = 0;
    bool header_written = false;
    bool finished = false;
    std::uint64_t written = 0;
    std::optional<std::uint64_t> last_index;

    ~State() {
        if (!format) return;
        if (format->pb) avio_closep(&format->pb);
        avformat_free_context(format);
    }

    Result<void> mux(H264EncoderOutput& unit) {
        if (!header_written) {
            if (!unit.key_frame)
                return fail(ErrorKind::Other, "the first coded picture is no key frame");
            const Bytes sets = parameter_sets(unit.bytes);
            if (sets.empty()) return fail(ErrorKind::Other, "the key frame carries no SPS and PPS");
            AVCodecParameters* par = stream->codecpar;
            par->extradata = static_cast<std::uint8_t*>(
                av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata)
                return fail(ErrorKind::Other, library_error("av_mallocz", AVERROR(ENOMEM)));
            std::memcpy(par->extradata, sets.data(), sets.size());
            par->extradata_size = static_cast<int>(sets.size());
            // Fragmented: an empty index first and a fragment at each key frame, so that a
            // recording cut short by a crash still plays up to its last fragment.
            AVDictionary* options = nullptr;
            av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
            const int ret = avformat_write_header(format, &options);
            av_dict_free(&options);
            if (ret < 0) return fail(ErrorKind::Other, library_error("avformat_write_header", ret));
            avio_flush(format->pb);
            header_written = true;
        }
        AVPacket* pkt = packet.get();
        if (const int ret = av_new_packet(pkt, static_cast<int>(unit.bytes.size())); ret < 0)
            return fail(ErrorKind::Other, library_error("av_new_packet", ret));
        std::memcpy(pkt->data, unit.bytes.data(), unit.bytes.size());
        // The encoder hands back the picture's own time (index x 10^7 / fps, rounded down);
        // rounding up recovers the index, whose time in 1/fps units is exact.
        const auto index = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(unit.sample_time) * fps + 9999999) / 10000000);
        pkt->pts = index;
        pkt->dts = index;
        pkt->duration = 1;
        pkt->flags = unit.key_frame ? AV_PKT_FLAG_KEY : 0;
        pkt->stream_index = stream->index;
        av_packet_rescale_ts(pkt, AVRational{1, static_cast<int>(fps)}, stream->time_base);
        const bool key = unit.key_frame;
        const int ret = av_interleaved_write_frame(format, pkt);
        av_packet_unref(pkt);
        if (ret < 0) return fail(ErrorKind::Other, library_error("av_interleaved_write_frame", ret));
        // A key frame closed the fragment before it: hand that to the system at once.
        if (key) avio_flush(format->pb);
        ++written;
        return {};
    }

    Result<void> drain() {
        for (;;) {
            auto unit = encoder->poll_events();
            if (!unit) return fail(unit.error());
            if (!*unit) return {};
            if (auto muxed = mux(**unit); !muxed) return muxed;
        }
    }
};

Mp4RecordingWriter::Mp4RecordingWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
Mp4RecordingWriter::Mp4RecordingWriter(Mp4RecordingWriter&&) noexcept = default;
Mp4RecordingWriter& Mp4RecordingWriter::operator=(Mp4RecordingWriter&&) noexcept = default;
Mp4RecordingWriter::~Mp4RecordingWriter() = default;

Result<Mp4RecordingWriter> Mp4RecordingWriter::configure_recording_stream(
    const std::filesystem::path& path, std::uint32_t width, std::uint32_t height,
    std::uint32_t fps) {
    auto state = std::make_unique<State>();
    state->fps = fps;
    auto encoder = MfH264Encoder::create(
        H264EncoderParams{width, height, fps, recording_bitrate(width, height, fps), nullptr});
    if (!encoder) return fail(encoder.error());
    state->encoder = std::move(*encoder);
    state->packet.reset(av_packet_alloc());
    if (!state->packet) return fail(ErrorKind::Other, library_error("av_packet_alloc", AVERROR(ENOMEM)));

    // "file:" keeps a colon in the folder name from being read as another protocol.
    const std::string url = "file:" + path.string();
    if (const int ret = avformat_alloc_output_context2(&state->format, nullptr, "mp4", url.c_str());
        ret < 0 || !state->format)
        return fail(ErrorKind::Other, library_error("avformat_alloc_output_context2", ret));
    state->stream = avformat_new_stream(state->format, nullptr);
    if (!state->stream)
        return fail(ErrorKind::Other, library_error("avformat_new_stream", AVERROR(ENOMEM)));
    AVStream* st = state->stream;
    st->time_base = AVRational{1, static_cast<int>(fps)};
    st->avg_frame_rate = AVRational{static_cast<int>(fps), 1};
    st->sample_aspect_ratio = AVRational{1, 1};
    AVCodecParameters* par = st->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = AV_CODEC_ID_H264;
    par->width = static_cast<int>(width);
    par->height = static_cast<int>(height);
    par->format = AV_PIX_FMT_YUV420P;  // what the coded 4:2:0 pictures decode to
    par->bit_rate = recording_bitrate(width, height, fps);
    par->sample_aspect_ratio = AVRational{1, 1};
    par->field_order = AV_FIELD_PROGRESSIVE;
    par->color_range = AVCOL_RANGE_MPEG;
    par->color_space = AVCOL_SPC_BT709;
    par->color_primaries = AVCOL_PRI_BT709;
    par->color_trc = AVCOL_TRC_BT709;
    if (const int ret = avio_open(&state->format->pb, url.c_str(), AVIO_FLAG_WRITE); ret < 0)
        return fail(ErrorKind::Other, library_error("avio_open", ret));
    return Mp4RecordingWriter(std::move(state));
}

Result<void> Mp4RecordingWriter::write_video_sample(ByteView nv12, std::uint64_t index) {
    State& s = *state_;
    if (s.finished) return fail(ErrorKind::InvalidInput, "the recording is already finalised");
    if (nv12.size() != s.encoder->frame_bytes())
        return fail(ErrorKind::InvalidData, std::string(kBadBufferText));
    if (s.last_index && index <= *s.last_index)
        return fail(ErrorKind::InvalidInput, "sample index does not grow");
    const SampleTiming timing = recording_sample_timing(index, s.fps);
    auto taken = s.encoder->submit_nv12(nv12, timing.time);
    if (!taken) return fail(taken.error());
    if (!*taken) {
        // The codec wants its output collected first.
        if (auto drained = s.drain(); !drained) return drained;
        taken = s.encoder->submit_nv12(nv12, timing.time);
        if (!taken) return fail(taken.error());
        if (!*taken) return fail(ErrorKind::Other, "the H.264 encoder takes no picture");
    }
    s.last_index = index;
    return s.drain();
}

Result<void> Mp4RecordingWriter::finalize() {
    State& s = *state_;
    if (s.finished) return {};
    if (auto drained = s.drain(); !drained) return drained;
    if (!s.header_written) return fail(ErrorKind::Other, "no picture was recorded");
    s.finished = true;
    if (const int ret = av_write_trailer(s.format); ret < 0)
        return fail(ErrorKind::Other, library_error("av_write_trailer", ret));
    if (const int ret = avio_closep(&s.format->pb); ret < 0)
        return fail(ErrorKind::Other, library_error("avio_closep", ret));
    return {};
}

std::uint64_t Mp4RecordingWriter::samples_written() const { return state_->written; }

}  // namespace qm
