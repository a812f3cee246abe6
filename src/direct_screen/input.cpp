#include "direct_screen/input.h"

#include <cstring>
#include <string>

#include "direct_screen/address.h"
#include "direct_screen/deadline.h"

namespace qm {

std::optional<Bytes> next_remote_input_message(LanInputRoute& route, std::string_view json) {
    if (route.channel || route.counter > 0) {
        ++route.counter;
        const std::size_t size = numbered_input_tag.size() + 8 + json.size();
        if (size > numbered_input_max) return std::nullopt;
        Bytes out(size);
        std::memcpy(out.data(), numbered_input_tag.data(), numbered_input_tag.size());
        store_u64_be(out.data() + 8, route.counter);
        std::memcpy(out.data() + 16, json.data(), json.size());
        return out;
    }
    Bytes out(plain_input_tag.size() + json.size());
    std::memcpy(out.data(), plain_input_tag.data(), plain_input_tag.size());
    std::memcpy(out.data() + plain_input_tag.size(), json.data(), json.size());
    return out;
}

asio::awaitable<Result<void>> send_remote_input(LanInputRoute& route, std::string_view json,
                                                const ControlSend& control) {
    auto message = next_remote_input_message(route, json);
    if (!message) co_return Result<void>{};
    if (route.channel) {
        asio::ip::tcp::socket& socket = route.channel->socket;
        auto sent = co_await direct_detail::within<void>(
            direct_input_ack_limit,
            [&socket] {
                std::error_code ignored;
                socket.close(ignored);
            },
            send_direct_message(*route.channel, *message));
        if (sent) co_return Result<void>{};
        std::error_code ignored;
        route.channel->socket.close(ignored);
        route.channel.reset();
    }
    if (!control) co_return fail(ErrorKind::Other, "no control stream");
    co_return co_await control(std::move(*message));
}

}  // namespace qm
