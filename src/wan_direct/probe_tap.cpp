#include "wan_direct/probe_tap.h"

#include <algorithm>
#include <variant>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/errors.h"

namespace qm {

WanProbeHandle::WanProbeHandle(WanProbeHandle&& other) noexcept
    : tap_(std::move(other.tap_)), generation_(other.generation_), wake_(other.wake_) {
    other.tap_.reset();
}

WanProbeHandle& WanProbeHandle::operator=(WanProbeHandle&& other) noexcept {
    if (this != &other) {
        close();
        tap_ = std::move(other.tap_);
        generation_ = other.generation_;
        wake_ = other.wake_;
        other.tap_.reset();
    }
    return *this;
}

std::optional<ReachabilityDatagram> WanProbeHandle::try_take() {
    return tap_ ? tap_->take(generation_) : std::nullopt;
}

void WanProbeHandle::close() {
    if (auto tap = std::move(tap_)) tap->close(generation_);
    tap_.reset();
}

Result<WanProbeHandle> WanProbeTap::open(const Ipv4SocketAddress& expected) {
    std::lock_guard lock(mutex_);
    if (probe_) return fail(ErrorKind::Other, "A WAN probe already owns this socket");
    const std::uint64_t generation = next_generation_++;
    probe_.emplace(Installed{expected, {}, Notify{}, generation});
    return WanProbeHandle(shared_from_this(), generation, probe_->wake);
}

bool WanProbeTap::receive(const asio::ip::udp::endpoint& from, ByteView data) {
    std::lock_guard lock(mutex_);
    if (!probe_) return false;
    if (!from.address().is_v4() ||
        to_ipv4_socket_address(from.address().to_v4(), from.port()) != probe_->expected)
        return false;
    if (!is_reachability_segment(data)) return false;
    if (probe_->queue.size() < wan_probe_queue_capacity) {
        ReachabilityDatagram segment;
        std::copy(data.begin(), data.end(), segment.begin());
        probe_->queue.push_back(segment);
        probe_->wake.notify_one();
    }
    return true;
}

WanDirectHook WanProbeTap::hook() {
    std::weak_ptr<WanProbeTap> weak = weak_from_this();
    return WanDirectHook{
        [](const asio::ip::udp::endpoint& server) { return is_direct_candidate(server, false); },
        [weak](const asio::ip::udp::endpoint& from, ByteView data) {
            const auto tap = weak.lock();
            return tap && tap->receive(from, data);
        }};
}

std::optional<ReachabilityDatagram> WanProbeTap::take(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (!probe_ || probe_->generation != generation || probe_->queue.empty()) return std::nullopt;
    const ReachabilityDatagram out = probe_->queue.front();
    probe_->queue.pop_front();
    return out;
}

void WanProbeTap::close(std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    if (probe_ && probe_->generation == generation) probe_.reset();
}

namespace {

// One datagram out; a full socket is waited for until it is writable, but never past deadline.
asio::awaitable<Result<void>> send_when_writable(const RawUdpSend& send,
                                                 const asio::ip::udp::endpoint& to,
                                                 ByteView datagram,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 Notify wake) {
    for (;;) {
        auto sent = send.try_send(to, datagram);
        if (!sent) co_return fail(std::move(sent.error()));
        if (*sent) co_return Result<void>{};
        if (std::chrono::steady_clock::now() >= deadline)
            co_return fail(ErrorKind::TimedOut, std::string());
        send.when_writable(wake);
        const WakeReason reason = co_await wake.async_wait_until(deadline, asio::use_awaitable);
        if (reason == WakeReason::Cancelled) co_return fail(cancelled_error());
    }
}

}  // namespace

asio::awaitable<Result<void>> run_wan_direct_probe(WanAttestation attestation,
                                                   std::shared_ptr<WanProbeTap> tap, RawUdpSend send,
                                                   CandidatePolicy policy) {
    using Clock = std::chrono::steady_clock;
    const Ipv4SocketAddress peer = attestation.peer_endpoint();
    auto probe = ReachabilityProbe::create(attestation.secret, attestation.is_viewer,
                                           attestation.host_id, attestation.viewer_id, peer,
                                           Clock::now(), policy);
    if (!probe) co_return fail(ErrorKind::InvalidInput, "Invalid attested WAN candidate");
    if (!tap || !send) co_return fail(ErrorKind::InvalidInput, "Invalid attested WAN candidate");
    auto opened = tap->open(peer);
    if (!opened) co_return fail(std::move(opened.error()));
    WanProbeHandle handle = std::move(*opened);  // closes the probe on every exit
    const asio::ip::udp::endpoint to = to_udp_endpoint(peer);
    const Notify wake = handle.wake();

    Clock::time_point deadline = Clock::now() + reachability_lifetime;
    Clock::time_point next_tick = Clock::now();
    bool reached = false;
    for (;;) {
        Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (now >= next_tick) {
            // Missed ticks are skipped, not made up.
            while (next_tick <= now) next_tick += wan_probe_interval;
            if (auto request = probe->next_request(now)) {
                auto sent = co_await send_when_writable(
                    send, to, ByteView(request->data(), request->size()), deadline, wake);
                if (!sent) co_return fail(std::move(sent.error()));
            }
            continue;
        }
        if (auto segment = handle.try_take()) {
            auto event = probe->handle_message(peer, ByteView(segment->data(), segment->size()), now);
            if (auto* ack = std::get_if<ReachabilitySendAck>(&event)) {
                auto sent = co_await send_when_writable(
                    send, to, ByteView(ack->datagram.data(), ack->datagram.size()), deadline, wake);
                if (!sent) co_return fail(std::move(sent.error()));
            } else if (std::holds_alternative<ReachabilityReached>(event)) {
                reached = true;
                deadline = std::min(deadline, now + wan_probe_linger);
            }
            continue;
        }
        const WakeReason reason =
            co_await wake.async_wait_until(std::min(next_tick, deadline), asio::use_awaitable);
        if (reason == WakeReason::Cancelled) co_return fail(cancelled_error());
    }
    if (reached) co_return Result<void>{};
    co_return fail(ErrorKind::TimedOut, "Authenticated UDP peer was not reachable");
}

}  // namespace qm
