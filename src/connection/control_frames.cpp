#include "connection/control_frames.h"

#include <array>

#include "connection/control_tags.h"
#include "quic/stream_frame.h"
#include "runtime/runtime.h"

namespace qm {

Bytes control_message(std::string_view tag, std::initializer_list<ByteView> parts) {
    std::size_t size = tag.size();
    for (const auto& p : parts) size += p.size();
    Bytes out;
    out.reserve(size);
    ByteWriter w(out);
    w.text(tag);
    for (const auto& p : parts) w.bytes(p);
    return out;
}

asio::awaitable<Result<void>> write_control_frame(const QuicStream& send, ByteView bytes) {
    // write_stream_frame writes header and payload completely; its errors are already generic.
    auto r = co_await write_stream_frame(send, bytes);
    if (!r) co_return fail(ErrorKind::Other, r.error().text);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> send_sealed_control(const QuicStream& send, SecureSession& secure,
                                                  ByteView message) {
    auto sealed = secure.seal(SecureChannel::Ordered, message);
    if (!sealed) co_return fail(sealed.error());
    co_return co_await write_control_frame(send, *sealed);
}

Result<void> send_control_blocking(const Sender<FileJobMessage>& loop, Bytes message) {
    require_off_runtime_thread("send_control_blocking");
    if (!loop.send_blocking(FileJobMessage{FileJobMessage::Message{std::move(message)}}))
        return fail(ErrorKind::Other, std::string(kBrokenPipeText));
    return {};
}

bool is_file_channel_message(ByteView message) {
    if (message.size() < 8) return false;
    using namespace control;
    static constexpr std::array bare{kFileE1,    kPaste1,     kFileAb1,     kDropEnd1,
                                     kClipEnd1,  kDropBegin1, kClipFiles1,  kCopyBegin1};
    const std::string_view text = as_text(message);
    for (auto t : bare)
        if (text == t) return true;
    static constexpr std::array with_payload{kDropBegin2, kFileO1, kFileC1, kFileO2};
    for (auto t : with_payload)
        if (text.starts_with(t)) return true;
    return false;
}

}  // namespace qm
