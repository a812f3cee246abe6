#pragma once
// The UDP relay ping: a 16-byte datagram "QMR1PING" + 8 bytes is answered with "QMR1PONG" + the
// same 8 bytes, sent from the very address that was pinged (also on a socket bound to every
// address of the machine); anything else gets no answer. The answer is never larger than the
// question.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/udp.hpp>

#include "core/bytes.h"
#include "core/error.h"

namespace qm::server {

// The answer to one datagram, or none when it is not a ping.
std::optional<std::array<std::uint8_t, 16>> relay_pong_for(ByteView datagram);

class RelayPing {
public:
    // Binds listen (port 0 picks one) and answers until close() or the last copy goes.
    static Result<std::shared_ptr<RelayPing>> start(asio::any_io_executor executor,
                                                    asio::ip::udp::endpoint listen);
    ~RelayPing();

    asio::ip::udp::endpoint local_endpoint() const { return local_; }
    // Answers sent so far.
    std::uint64_t answered() const;
    // Executor thread only.
    void close();

private:
    struct State;
    RelayPing() = default;
    std::shared_ptr<State> state_;
    asio::ip::udp::endpoint local_;
};

}  // namespace qm::server
