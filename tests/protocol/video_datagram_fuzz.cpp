// libFuzzer target: arbitrary datagrams, clock steps and resets against the reassembler, plus a
// round trip of each input chunk through the packetizer.
#include <cstdlib>
#include <variant>

#include "video_datagram/fec/parity.h"
#include "video_datagram/fec/recovery.h"
#include "video_datagram/format.h"
#include "video_datagram/packetizer.h"
#include "video_datagram/reassembler.h"

namespace {

constexpr std::uint32_t kBase = 7;

void check(bool ok) {
    if (!ok) std::abort();
}

// A chunk packetized as one frame must come back whole from a fresh reassembler.
void round_trip(qm::ByteView frame, std::uint32_t frame_id_seed) {
    auto packets = qm::packetize_video_frame(kBase, 1, frame, qm::kVideoMaxFragments);
    check(packets.has_value() == !frame.empty());
    if (!packets) return;
    qm::VideoFrameReassembler r;
    r.begin(kBase);
    std::size_t delivered = 0;
    // Drop one data datagram, chosen by the seed, when its group carries parity.
    const std::size_t data_count = (frame.size() + qm::kVideoChunkSize - 1) / qm::kVideoChunkSize;
    std::size_t skip = frame_id_seed % data_count;
    const std::size_t start = skip - skip % 8;
    if (data_count < qm::kVideoParityMinFragments || data_count - start < 2) skip = data_count;
    for (std::size_t i = 0; i < packets->size(); ++i) {
        if (i == skip) continue;
        auto result = r.push_datagram((*packets)[i], {});
        if (auto* f = std::get_if<qm::ReassemblyFrame>(&result)) {
            check(qm::ByteView(f->frame).size() == frame.size());
            check(std::equal(f->frame.begin(), f->frame.end(), frame.begin()));
            ++delivered;
        }
        check(!std::holds_alternative<qm::ReassemblyResync>(result));
    }
    check(delivered == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qm::ByteReader in(qm::ByteView(data, size));
    auto options_byte = in.u8();
    if (!options_byte) return 0;
    qm::VideoFrameReassembler r(qm::VideoReassemblerOptions{.parity_validation =
                                                                (*options_byte & 1) != 0});
    r.begin(kBase);
    qm::FecStore store;
    qm::VideoInstant now{};
    while (auto op = in.u8()) {
        auto len = in.u16();
        if (!len) break;
        auto chunk = in.take(std::min<std::size_t>(*len, in.remaining()));
        if (!chunk) break;
        switch (*op % 6) {
            case 0: {  // a datagram of the current base
                qm::Bytes d;
                qm::ByteWriter(d).u32(kBase).bytes(*chunk);
                auto result = r.push_datagram(d, now);
                if (auto* f = std::get_if<qm::ReassemblyFrame>(&result))
                    check(f->frame.size() <= qm::kVideoMaxFragments * qm::kVideoMaxFragmentBytes);
                break;
            }
            case 1:  // raw bytes, prefix included
                r.push_datagram(*chunk, now);
                break;
            case 2:
                now += std::chrono::milliseconds(chunk->empty() ? 25 : (*chunk)[0]);
                r.expire_stalled(now, qm::kVideoStallLimit);
                while (r.next_frame()) {
                }
                break;
            case 3:
                if (*op & 0x80)
                    r.reset();
                else
                    r.begin(kBase);
                break;
            case 4:
                qm::parse_video_datagram_header(*chunk);
                qm::parse_video_parity_header(*chunk);
                qm::recover_fec_group(store, *chunk, *op >> 3);
                break;
            case 5:
                if (chunk->size() <= 64 * qm::kVideoChunkSize) round_trip(*chunk, *op);
                break;
        }
    }
    return 0;
}
