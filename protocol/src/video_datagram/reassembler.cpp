#include "video_datagram/reassembler.h"

#include <algorithm>

#include "video_datagram/format.h"

namespace qm {

// ---- PartialVideoFrame ----------------------------------------------------------------------

void PartialVideoFrame::start(std::uint32_t frame_id, std::uint16_t count, std::uint8_t flags) {
    slots_.emplace(count);
    frame_id_ = frame_id;
    received_ = 0;
    flags_ = flags;
}

void PartialVideoFrame::clear() {
    slots_.reset();
    received_ = 0;
    last_completed_.reset();
}

PartialVideoFrame::AddResult PartialVideoFrame::add_fragment(ByteView datagram) {
    auto h = parse_video_datagram_header(datagram);
    if (!h) return {};
    if (last_completed_ && !is_newer_frame_id(h->frame_id, *last_completed_)) return {};

    if (!slots_ || is_newer_frame_id(h->frame_id, frame_id_))
        start(h->frame_id, h->fragment_count, h->flags);
    else if (h->frame_id != frame_id_)
        return {};  // older than the frame being collected

    if (h->fragment_count != slots_->size() || h->flags != flags_) {
        slots_.reset();
        return {};
    }
    auto& slot = (*slots_)[h->fragment_index];
    if (!slot) {
        slot.emplace(h->fragment.begin(), h->fragment.end());
        ++received_;
    }
    if (received_ < slots_->size()) return {Outcome::Incomplete, {}};

    std::size_t total = 0;
    for (const auto& s : *slots_) total += s->size();
    Bytes frame;
    frame.reserve(total);
    for (const auto& s : *slots_) frame.insert(frame.end(), s->begin(), s->end());
    slots_.reset();
    last_completed_ = frame_id_;
    return {Outcome::Complete, std::move(frame)};
}

// ---- VideoFrameReassembler ------------------------------------------------------------------

void VideoFrameReassembler::clear_pending() {
    partial_.clear();
    stall_start_.reset();
    parity_store_.clear();
    ahead_.clear();
    ready_.clear();
    withheld_.clear();
}

void VideoFrameReassembler::begin(std::uint32_t base_number) {
    clear_pending();
    active_ = true;
    base_number_ = base_number;
    expected_frame_ = 1;
}

void VideoFrameReassembler::reset() {
    clear_pending();
    active_ = false;
    base_number_ = 0;
    expected_frame_ = 0;
}

PendingDrop VideoFrameReassembler::drop_pending() {
    PendingDrop result{active_, base_number_};
    clear_pending();
    active_ = false;
    return result;
}

std::optional<Bytes> VideoFrameReassembler::next_frame() {
    if (ready_.empty()) return std::nullopt;
    Bytes frame = std::move(ready_.front());
    ready_.pop_front();
    return frame;
}

StallCheck VideoFrameReassembler::expire_stalled(VideoInstant now,
                                                 std::chrono::steady_clock::duration limit) {
    if (stall_start_ && now - *stall_start_ >= limit) {
        auto drop = drop_pending();
        return {drop.was_active, drop.base_number};
    }
    return {false, base_number_};
}

bool VideoFrameReassembler::prefix_matches(ByteView datagram) const {
    return datagram.size() >= kBaseNumberPrefixSize && active_ &&
           load_u32_be(datagram.data()) == base_number_;
}

void VideoFrameReassembler::mark_stall(VideoInstant now) {
    if (!stall_start_) stall_start_ = now;
}

ReassemblyResult VideoFrameReassembler::take_ready() {
    auto frame = next_frame();
    if (!frame) return ReassemblyNothing{};
    return ReassemblyFrame{std::move(*frame)};
}

ReassemblyResult VideoFrameReassembler::push_datagram(ByteView datagram, VideoInstant now) {
    std::optional<Bytes> rebuilt;
    if (prefix_matches(datagram)) {
        auto inner = datagram.subspan(kBaseNumberPrefixSize);
        if (options_.parity_validation && withhold_for_validation(inner)) {
            mark_stall(now);
            return ReassemblyNothing{};
        }
        rebuilt = recover_fec_group(parity_store_, inner, expected_frame_);
        if (rebuilt) {
            ++stats_.recovered;
            if (options_.parity_validation) check_validation(*rebuilt);
        }
    }

    ReassemblyResult result = accept_data_datagram(datagram, now);
    if (rebuilt && std::holds_alternative<ReassemblyNothing>(result) && active_) {
        Bytes prefixed;
        prefixed.reserve(kBaseNumberPrefixSize + rebuilt->size());
        ByteWriter(prefixed).u32(base_number_).bytes(*rebuilt);
        result = accept_data_datagram(prefixed, now);
    }

    if (active_ && std::any_of(parity_store_.begin(), parity_store_.end(), [&](const auto& e) {
            return frame_within_window(e.first, expected_frame_);
        }))
        mark_stall(now);
    return result;
}

ReassemblyResult VideoFrameReassembler::accept_data_datagram(ByteView datagram, VideoInstant now) {
    if (!prefix_matches(datagram)) return ReassemblyNothing{};
    if (datagram.size() < kBaseNumberPrefixSize + kVideoDataMinSize ||
        datagram.size() > kBaseNumberPrefixSize + kVideoDataMaxSize)
        return ReassemblyNothing{};
    auto inner = datagram.subspan(kBaseNumberPrefixSize);
    auto h = parse_video_datagram_header(inner);
    if (!h) return ReassemblyNothing{};
    const std::uint32_t frame_id = h->frame_id;

    if (frame_id == expected_frame_) {
        if (h->flags == 1) return ReassemblyNothing{};
        auto added = partial_.add_fragment(inner);
        if (added.outcome == PartialVideoFrame::Outcome::Refused) return ReassemblyNothing{};
        if (added.outcome == PartialVideoFrame::Outcome::Incomplete) {
            mark_stall(now);
            return ReassemblyNothing{};
        }
        ++expected_frame_;
        ready_.push_back(std::move(added.frame));
        // Datagrams held for the frames that are now due may complete them at once.
        for (;;) {
            auto held = ahead_.find(expected_frame_);
            if (held == ahead_.end()) break;
            auto list = std::move(held->second);
            ahead_.erase(held);
            if (list.empty()) break;
            bool completed = false;
            for (const auto& d : list) {
                auto r = partial_.add_fragment(d);
                if (r.outcome == PartialVideoFrame::Outcome::Complete) {
                    ++expected_frame_;
                    ready_.push_back(std::move(r.frame));
                    completed = true;
                }
            }
            if (!completed) break;
        }
        // A frame just completed, so the wait for what is still pending starts afresh; keeping
        // the old start would make a healthy stream of overlapping frames look stalled.
        if (!ahead_.empty() || partial_.collecting())
            stall_start_ = now;
        else
            stall_start_.reset();
        return take_ready();
    }

    if (is_newer_frame_id(frame_id, expected_frame_)) {
        if (static_cast<std::uint32_t>(frame_id - expected_frame_) > kVideoFrameWindow ||
            h->flags == 1) {
            auto drop = drop_pending();
            return ReassemblyResync{drop.base_number};
        }
        auto& list = ahead_[frame_id];
        for (const auto& held : list) {
            if (std::equal(held.begin(), held.end(), inner.begin(), inner.end())) {
                mark_stall(now);
                return ReassemblyNothing{};
            }
        }
        if (list.size() >= kVideoMaxFragments) {
            auto drop = drop_pending();
            return ReassemblyResync{drop.base_number};
        }
        list.emplace_back(inner.begin(), inner.end());
        mark_stall(now);
        return ReassemblyNothing{};
    }
    return ReassemblyNothing{};  // an older frame
}

// ---- validation mode --------------------------------------------------------------------------

bool VideoFrameReassembler::withhold_for_validation(ByteView datagram) {
    std::erase_if(withheld_, [&](const auto& entry) {
        return !frame_within_window(entry.first, expected_frame_);
    });
    auto h = parse_video_datagram_header(datagram);
    // Only datagrams that the parity store would keep, of groups that carry parity.
    if (!h || h->flags != 0 || datagram.size() > kVideoParityMaxCovered) return false;
    if (!frame_within_window(h->frame_id, expected_frame_)) return false;
    if (h->fragment_count < kVideoParityMinFragments) return false;
    const std::size_t start = h->fragment_index - h->fragment_index % kVideoParityGroup;
    if (std::min<std::size_t>(kVideoParityGroup, h->fragment_count - start) < 2) return false;
    auto& groups = withheld_[h->frame_id];
    auto [it, inserted] = groups.try_emplace(static_cast<std::uint16_t>(start));
    if (!inserted) return false;
    it->second.emplace(datagram.begin(), datagram.end());
    ++stats_.validation_withheld;
    return true;
}

void VideoFrameReassembler::check_validation(const Bytes& rebuilt) {
    auto h = parse_video_datagram_header(rebuilt);
    if (!h) return;
    auto frame = withheld_.find(h->frame_id);
    if (frame == withheld_.end()) return;
    const auto start =
        static_cast<std::uint16_t>(h->fragment_index - h->fragment_index % kVideoParityGroup);
    auto group = frame->second.find(start);
    if (group == frame->second.end() || !group->second) return;
    auto original_header = parse_video_datagram_header(*group->second);
    if (!original_header || original_header->fragment_index != h->fragment_index) return;
    if (*group->second == rebuilt)
        ++stats_.validation_matched;
    else
        ++stats_.validation_mismatched;
    group->second.reset();
}

}  // namespace qm
