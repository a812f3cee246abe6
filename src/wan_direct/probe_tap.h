#pragma once
// The probe side of a server connection's UDP socket. The tap sits in the connection's receive
// path (WanDirectHook::receive): while a probe is open it takes the peer's reachability
// datagrams out before QUIC sees them and queues them for the probe task; every other datagram
// goes on to QUIC. Probe datagrams leave through the same socket (QuicConnection::send_raw_udp),
// so they use the NAT mapping that the server observed.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/error.h"
#include "records/socket_address.h"
#include "relay_network/server_connection.h"
#include "runtime/notify.h"
#include "wan_direct/reachability.h"
#include "wan_direct/wan_probe.h"

namespace qm {

inline constexpr std::size_t wan_probe_queue_capacity = 12;
inline constexpr std::chrono::milliseconds wan_probe_interval{150};
inline constexpr std::chrono::milliseconds wan_probe_linger{320};

class WanProbeTap;

// An open probe on a tap; closing it (or dropping the handle) removes it from the tap.
class WanProbeHandle {
public:
    WanProbeHandle() = default;
    WanProbeHandle(WanProbeHandle&& other) noexcept;
    WanProbeHandle& operator=(WanProbeHandle&& other) noexcept;
    WanProbeHandle(const WanProbeHandle&) = delete;
    WanProbeHandle& operator=(const WanProbeHandle&) = delete;
    ~WanProbeHandle() { close(); }

    // The oldest queued segment, without waiting.
    std::optional<ReachabilityDatagram> try_take();
    // Raised whenever a segment is queued.
    Notify wake() const { return wake_; }
    void close();

private:
    friend class WanProbeTap;
    WanProbeHandle(std::shared_ptr<WanProbeTap> tap, std::uint64_t generation, Notify wake)
        : tap_(std::move(tap)), generation_(generation), wake_(std::move(wake)) {}
    std::shared_ptr<WanProbeTap> tap_;
    std::uint64_t generation_ = 0;
    Notify wake_;
};

class WanProbeTap : public std::enable_shared_from_this<WanProbeTap> {
public:
    static std::shared_ptr<WanProbeTap> create() { return std::shared_ptr<WanProbeTap>(new WanProbeTap); }

    // Installs the one probe, expecting datagrams from expected; fails with "A WAN probe already
    // owns this socket" while another is open.
    Result<WanProbeHandle> open(const Ipv4SocketAddress& expected);

    // The receive path: true (taken) for a 32-byte reachability datagram from the expected
    // endpoint while a probe is open, queued unless 12 already wait (then dropped). False for
    // everything else, which stays for QUIC. Never waits.
    bool receive(const asio::ip::udp::endpoint& from, ByteView data);

    // The hook for connect_server_endpoint: the candidate rule and this tap's receive path.
    WanDirectHook hook();

    // Which peer endpoints the test on this socket counts as public; is_public_ipv4 outside
    // tests, which widen it to reach a peer on loopback.
    CandidatePolicy policy = is_public_ipv4;

private:
    friend class WanProbeHandle;
    WanProbeTap() = default;
    std::optional<ReachabilityDatagram> take(std::uint64_t generation);
    void close(std::uint64_t generation);

    struct Installed {
        Ipv4SocketAddress expected;
        std::deque<ReachabilityDatagram> queue;
        Notify wake;
        std::uint64_t generation = 0;
    };
    std::mutex mutex_;
    std::optional<Installed> probe_;
    std::uint64_t next_generation_ = 1;
};

// The probe's way out through the connection's own socket.
struct RawUdpSend {
    // One datagram now (QuicConnection::send_raw_udp): true when it went, false when the
    // socket's buffer is full for now, or the socket's error.
    std::function<Result<bool>(const asio::ip::udp::endpoint& to, ByteView data)> try_send;
    // Raises wake once the socket can take a datagram again (QuicConnection::when_raw_writable).
    std::function<void(Notify wake)> when_writable;

    explicit operator bool() const { return try_send && when_writable; }
};

// Both sides after a successful exchange: requests every 150 ms (at most four) to the peer's
// public endpoint, acknowledgements of the peer's requests, success when the peer's
// acknowledgement came within 2 s (answering on for up to 320 ms more), else TimedOut
// "Authenticated UDP peer was not reachable". A refused attestation is InvalidInput "Invalid
// attested WAN candidate". A send that finds the socket full waits until it is writable again,
// never past the 2 s deadline: still blocked then, the probe ends TimedOut without a text; a
// send error ends it with that error. The probe is closed on every exit, cancellation included.
asio::awaitable<Result<void>> run_wan_direct_probe(WanAttestation attestation,
                                                   std::shared_ptr<WanProbeTap> tap, RawUdpSend send,
                                                   CandidatePolicy policy = is_public_ipv4);

}  // namespace qm
