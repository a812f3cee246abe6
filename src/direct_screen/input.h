#pragma once
// Remote input from the viewer: over the LAN input channel when the host offered one, else on
// the control stream. Once the first numbered "QMINPUT2" has gone out, every later input stays
// numbered, whichever way it travels.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "direct_screen/channel.h"

namespace qm {

inline constexpr std::string_view numbered_input_tag = "QMINPUT2";
inline constexpr std::string_view plain_input_tag = "QMINPUT1";
inline constexpr std::size_t numbered_input_max = 8208;
inline constexpr std::chrono::milliseconds direct_input_ack_limit{150};

// The viewer's input route: the optional LAN input channel and the count of numbered inputs.
struct LanInputRoute {
    std::optional<DirectChannel> channel;
    std::uint64_t counter = 0;
};

// The message for one input's JSON: "QMINPUT2", the next number and the JSON while a channel is
// present or numbering has begun (nothing when that exceeds 8208 bytes: the input is dropped);
// else "QMINPUT1" and the JSON.
std::optional<Bytes> next_remote_input_message(LanInputRoute& route, std::string_view json);

// Seals a message on the ordered channel and writes it as a control frame.
using ControlSend = std::function<asio::awaitable<Result<void>>(Bytes message)>;

// Sends one input: over the channel within 150 ms when present (on an error or the deadline the
// channel is closed and dropped and the same message goes on the control stream), else on the
// control stream. A dropped oversized input reports nothing.
asio::awaitable<Result<void>> send_remote_input(LanInputRoute& route, std::string_view json,
                                                const ControlSend& control);

}  // namespace qm
