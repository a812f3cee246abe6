#include "server/frame_relay.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "quic/errors.h"
#include "quic/stream_frame.h"
#include "server/cross_thread.h"

namespace qm::server {

asio::awaitable<Result<void>> write_to(const QuicStream& to, ByteView data) {
    // The destination may be served by another thread: the write runs there.
    co_return co_await run_on(to.get_executor(), to.write_all(data));
}

asio::awaitable<Result<std::optional<FrameStart>>> read_frame_start(const QuicStream& from) {
    FrameStart start;
    std::size_t got = 0;
    while (got < start.header.size()) {
        auto n = co_await from.read_some(std::span(start.header).subspan(got));
        if (!n) co_return fail(n.error());
        if (*n == 0) {
            if (got == 0) co_return std::optional<FrameStart>{};
            co_return fail(ErrorKind::UnexpectedEof, "stream ended inside a frame header");
        }
        got += *n;
    }
    start.length = load_u32_be(start.header.data());
    if (start.length == 0 || start.length > kMaxStreamFrame)
        co_return fail(ErrorKind::InvalidData, "неверный размер кадра");
    start.head_size = std::min<std::size_t>(start.length, kFrameHead);
    if (auto r = co_await from.read_exact(std::span(start.head).first(start.head_size)); !r)
        co_return fail(r.error());
    co_return std::optional<FrameStart>(start);
}

asio::awaitable<BodyResult> pass_frame(const QuicStream& from, const FrameStart& start,
                                       const QuicStream* to, std::span<std::uint8_t> buffer,
                                       bool pad) {
    BodyResult out;
    bool writing = to != nullptr;
    std::size_t written = 0;  // payload bytes the destination took
    if (writing) {
        std::array<std::uint8_t, 4 + kFrameHead> first{};
        std::memcpy(first.data(), start.header.data(), 4);
        std::memcpy(first.data() + 4, start.head.data(), start.head_size);
        auto w = co_await write_to(*to, ByteView(first.data(), 4 + start.head_size));
        if (!w) {
            if (is_cancelled(w.error())) {
                out.source = fail(w.error());
                co_return out;
            }
            writing = false;
        } else {
            written = start.head_size;
        }
    }
    std::size_t left = start.rest();
    while (left > 0) {
        auto n = co_await from.read_some(buffer.first(std::min(left, buffer.size())));
        if (!n || *n == 0) {
            out.source =
                n ? Result<void>(fail(ErrorKind::UnexpectedEof, "stream ended inside a frame"))
                  : Result<void>(fail(n.error()));
            if (writing && pad && !is_cancelled(out.source.error())) {
                std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
                while (left > 0) {
                    const std::size_t k = std::min(left, buffer.size());
                    if (!co_await write_to(*to, ByteView(buffer.data(), k))) break;
                    left -= k;
                }
            }
            co_return out;
        }
        left -= *n;
        if (writing) {
            auto w = co_await write_to(*to, ByteView(buffer.data(), *n));
            if (!w) {
                if (is_cancelled(w.error())) {
                    out.source = fail(w.error());
                    co_return out;
                }
                writing = false;
            } else {
                written += *n;
            }
        }
    }
    out.source = {};
    out.delivered = writing && written == start.length;
    co_return out;
}

asio::awaitable<Result<void>> drop_frame(const QuicStream& from, const FrameStart& start,
                                         std::span<std::uint8_t> buffer) {
    auto r = co_await pass_frame(from, start, nullptr, buffer, false);
    co_return std::move(r.source);
}

bool forward_datagram(const QuicConnection& to, ByteView datagram, DatagramLeg& leg,
                      const ServerLog& log) {
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    const auto now = DatagramLeg::Clock::now();
    const std::size_t space = to.datagram_send_buffer_space();
    const std::size_t total = to.local_params().datagram_send_buffer;
    const std::size_t queued = total > space ? total - space : 0;
    const QuicStats st = to.stats();
    const std::uint64_t room = std::max<std::uint64_t>(st.cwnd, 64 * 1024);
    if (queued <= room && to.send_datagram(datagram)) {
        if (leg.stalled_since) {
            log.info(fmt::format("{}: datagrams pass again after {} ms, {} dropped", leg.name,
                                 duration_cast<milliseconds>(now - *leg.stalled_since).count(),
                                 leg.dropped));
            leg.stalled_since.reset();
            leg.last_report.reset();
            leg.dropped = 0;
        }
        return true;
    }
    ++leg.dropped;
    if (!leg.stalled_since) leg.stalled_since = now;
    if (!leg.last_report || now - *leg.last_report >= std::chrono::seconds(5)) {
        leg.last_report = now;
        log.warn(fmt::format(
            "{}: datagrams stalled, {} dropped; queued {} B, cwnd {} B, in flight {} B, "
            "smoothed rtt {} ms, lost packets {}",
            leg.name, leg.dropped, queued, st.cwnd, st.bytes_in_flight,
            duration_cast<milliseconds>(st.smoothed_rtt).count(), st.lost_packets));
    }
    return false;
}

}  // namespace qm::server
