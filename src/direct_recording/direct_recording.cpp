#include "direct_recording/direct_recording.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "file_transfer/file_names.h"
#include "file_transfer/partial_file_receiver.h"
#include "file_transfer/sha256.h"
#include "records/builtin_servers.h"
#include "records/hex_lower.h"
#include "relay_network/server_endpoints.h"
#include "secure_session/e2e.h"
#include "secure_session/handshake.h"
#include "secure_session/secure_session.h"

namespace qm {
namespace {

constexpr std::string_view kNoRouteText = "Прямой локальный маршрут недоступен";
constexpr std::string_view kNoReceiverText =
    "Получатель недоступен напрямую. MP4 сохранён на исходном ПК.";
constexpr std::string_view kNotConfirmedText = "Получатель не подтвердил запись";
constexpr std::string_view kNoSessionText = "Прямой сеанс не подтверждён";
constexpr std::string_view kIncompleteText = "Запись передана не полностью";
constexpr std::string_view kBadFrameText = "Некорректный прямой пакет";
constexpr std::string_view kShrunkText = "Файл записи укоротился во время передачи";
constexpr auto kAcceptPoll = std::chrono::milliseconds(40);
constexpr auto kConnectTimeout = std::chrono::milliseconds(5000);
constexpr auto kReceiverTimeout = std::chrono::milliseconds(10000);

std::unexpected<Error> system_error(std::string_view what, int code) {
    return fail(code == EAGAIN || code == EWOULDBLOCK ? ErrorKind::TimedOut : ErrorKind::Other,
                std::string(what) + ": " + std::error_code(code, std::generic_category()).message());
}

Result<void> set_timeouts(int fd, std::chrono::milliseconds read, std::chrono::milliseconds write) {
    const auto tv = [](std::chrono::milliseconds ms) {
        timeval t{};
        t.tv_sec = static_cast<time_t>(ms.count() / 1000);
        t.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
        return t;
    };
    const timeval r = tv(read);
    const timeval w = tv(write);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w) != 0)
        return system_error("setsockopt", errno);
    return {};
}

Result<void> read_exact(int fd, std::uint8_t* out, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got == 0) return fail(ErrorKind::UnexpectedEof, "connection closed");
        if (got < 0) {
            if (errno == EINTR) continue;
            return system_error("recv", errno);
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

Result<void> write_all(int fd, const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        const ssize_t put = ::send(fd, data, n, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) continue;
            return system_error("send", errno);
        }
        data += put;
        n -= static_cast<std::size_t>(put);
    }
    return {};
}

sockaddr_in to_sockaddr(const Ipv4SocketAddress& address) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(address.port);
    std::memcpy(&sa.sin_addr, address.octets.data(), 4);
    return sa;
}

Result<UniqueFd> connect_with_timeout(const Ipv4SocketAddress& address) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return system_error("socket", errno);
    const sockaddr_in sa = to_sockaddr(address);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        if (errno != EINPROGRESS) return system_error("connect", errno);
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(kConnectTimeout.count()));
        if (ready == 0) return fail(ErrorKind::TimedOut, "connect: timed out");
        if (ready < 0) return system_error("poll", errno);
        int code = 0;
        socklen_t len = sizeof code;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &code, &len);
        if (code != 0) return system_error("connect", code);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return system_error("fcntl", errno);
    return fd;
}

// The handshake frame a viewer sends: "QMNOISE1" and the first message.
std::optional<ByteView> first_noise_message(ByteView frame) {
    if (frame.size() != noise_first_tag.size() + noise_first_size ||
        as_text(frame.first(noise_first_tag.size())) != noise_first_tag)
        return std::nullopt;
    return frame.subspan(noise_first_tag.size());
}

// One accepted connection through handshake and transfer. Handshake failures come back as
// nullopt (the caller keeps accepting); later failures as the error.
std::optional<Result<void>> serve_connection(UniqueFd conn, const std::filesystem::path& mp4,
                                             const Offer& offer, const Key32& psk,
                                             const DirectSendTimeouts& timeouts) {
    const int fd = conn.get();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return Result<void>(system_error("fcntl", errno));
    if (auto set = set_timeouts(fd, timeouts.handshake_read, timeouts.write); !set)
        return Result<void>(fail(set.error()));
    auto frame = read_direct_frame(fd, kDirectHandshakeFrameMax);
    if (!frame) return std::nullopt;
    const auto first = first_noise_message(*frame);
    if (!first) return std::nullopt;
    auto answer = answer_secure_responder(psk, *first);
    if (!answer) return std::nullopt;
    if (auto sent = write_direct_frame(fd, answer->second_message); !sent)
        return Result<void>(fail(sent.error()));
    SecureSession session;
    session.install_keys(std::move(answer->keys));

    UniqueFd file(::open(mp4.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file) return Result<void>(system_error("open", errno));
    Bytes buffer = new_recording_send_buffer();
    std::uint64_t remaining = offer.bytes;
    while (remaining > 0) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kRecordingChunkBytes));
        std::size_t have = 0;
        while (have < want) {
            const ssize_t got = ::read(file.get(), buffer.data() + have, want - have);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return Result<void>(system_error("read", errno));
            // The file ended before the size we offered: an empty chunk would only stall.
            if (got == 0) return Result<void>(fail(ErrorKind::UnexpectedEof, std::string(kShrunkText)));
            have += static_cast<std::size_t>(got);
        }
        auto sealed = session.seal(SecureChannel::Ordered, ByteView(buffer).first(want));
        if (!sealed) return Result<void>(fail(sealed.error()));
        if (auto sent = write_direct_frame(fd, *sealed); !sent) return Result<void>(fail(sent.error()));
        remaining -= want;
    }

    const auto not_confirmed = [] {
        return Result<void>(fail(ErrorKind::InvalidData, std::string(kNotConfirmedText)));
    };
    if (!set_timeouts(fd, timeouts.acknowledgement, timeouts.write)) return not_confirmed();
    auto ack = read_direct_frame(fd, kDirectHandshakeFrameMax);
    if (!ack) return not_confirmed();
    auto text = session.open(SecureChannel::Ordered, *ack);
    if (!text || as_text(*text) != recording_ack_text) return not_confirmed();
    return Result<void>();
}

Result<void> receive_into(PartialFileReceiver& receiver, int fd, std::uint64_t bytes,
                          SecureSession& session) {
    return receive_recording_chunks(receiver, bytes, session, fd);
}

}  // namespace

bool is_private_ipv4(const std::array<std::uint8_t, 4>& a) {
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

Result<std::array<std::uint8_t, 4>> default_route_local_address() {
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return system_error("socket", errno);
    auto server = parse_ipv4_socket_address(std::string(builtin_main_server) + ":" +
                                            std::to_string(kBuiltinQuicPort));
    if (!server) return fail(ErrorKind::InvalidInput, "bad built-in server address");
    const sockaddr_in sa = to_sockaddr(*server);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return system_error("connect", errno);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return system_error("getsockname", errno);
    std::array<std::uint8_t, 4> out{};
    std::memcpy(out.data(), &local.sin_addr, 4);
    return out;
}

DirectAddressPolicy lan_address_policy() {
    return {default_route_local_address, is_private_ipv4};
}

Result<Key32> derive_recording_psk(const Key32& session_secret,
                                   const std::array<std::uint8_t, 16>& id) {
    const std::string label = std::string(recording_psk_label_prefix) + hex_lower(id);
    auto key = derive_e2e_key(session_secret.span(), as_bytes(label));
    if (!key) return fail(e2e_io_error(key.error()));
    return std::move(*key);
}

Result<Bytes> read_direct_frame(int fd, std::size_t limit) {
    std::uint8_t header[4];
    if (auto got = read_exact(fd, header, 4); !got) return fail(got.error());
    const std::uint32_t length = load_u32_be(header);
    if (length == 0 || length > limit) return fail(ErrorKind::InvalidData, std::string(kBadFrameText));
    Bytes frame(length);
    if (auto got = read_exact(fd, frame.data(), frame.size()); !got) return fail(got.error());
    return frame;
}

Result<void> write_direct_frame(int fd, ByteView bytes) {
    if (bytes.empty() || bytes.size() > 0xFFFFFFFFu)
        return fail(ErrorKind::InvalidInput, std::string(kBadFrameText));
    Bytes frame(4 + bytes.size());
    store_u32_be(frame.data(), static_cast<std::uint32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), frame.begin() + 4);
    return write_all(fd, frame.data(), frame.size());
}

Bytes new_recording_send_buffer() { return Bytes(kRecordingChunkBytes, 0); }

Result<DirectRoute> choose_direct_route(const std::filesystem::path& mp4,
                                        const std::array<std::uint8_t, 16>& id,
                                        const DirectAddressPolicy& policy) {
    const auto no_route = [] { return fail(ErrorKind::NetworkUnreachable, std::string(kNoRouteText)); };
    if (!policy.local_address || !policy.allowed) return no_route();
    auto local = policy.local_address();
    if (!local || !policy.allowed(*local)) return no_route();

    auto digest = sha256_file(mp4);
    if (!digest) return fail(digest.error());
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(mp4, ec);
    if (ec) return fail(ErrorKind::Other, ec.message());

    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return system_error("socket", errno);
    sockaddr_in sa = to_sockaddr(Ipv4SocketAddress{*local, 0});
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return system_error("bind", errno);
    if (::listen(listener.get(), 4) != 0) return system_error("listen", errno);
    socklen_t len = sizeof sa;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return system_error("getsockname", errno);

    DirectRoute route;
    route.offer.id = id;
    route.offer.address.octets = *local;
    route.offer.address.port = ntohs(sa.sin_port);
    route.offer.bytes = size;
    route.offer.digest = *digest;
    route.listener = std::move(listener);
    return route;
}

Result<void> send_recording_direct(UniqueFd listener, const std::filesystem::path& mp4,
                                   const Offer& offer, const Key32& session_secret,
                                   const DirectSendTimeouts& timeouts) {
    const auto deadline = std::chrono::steady_clock::now() + timeouts.accept_deadline;
    auto psk = derive_recording_psk(session_secret, offer.id);
    if (!psk) return fail(psk.error());
    while (std::chrono::steady_clock::now() < deadline) {
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) {
            const int code = errno;
            if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR) {
                std::this_thread::sleep_for(kAcceptPoll);
                continue;
            }
            return system_error("accept", code);
        }
        auto served = serve_connection(std::move(conn), mp4, offer, *psk, timeouts);
        if (served) return *served;
    }
    return fail(ErrorKind::TimedOut, std::string(kNoReceiverText));
}

Result<void> receive_recording_chunks(PartialFileReceiver& receiver, std::uint64_t bytes,
                                      SecureSession& session, int fd) {
    while (receiver.confirmed() < bytes) {
        auto frame = read_direct_frame(fd, kDirectDataFrameMax);
        if (!frame) return fail(frame.error());
        auto data = session.open(SecureChannel::Ordered, *frame);
        if (!data) return fail(data.error());
        if (data->empty()) return fail(ErrorKind::InvalidData, std::string(kIncompleteText));
        if (auto written = receiver.write_chunk(receiver.confirmed(), *data); !written)
            return written;
    }
    return {};
}

Result<std::filesystem::path> receive_recording_direct(const Offer& offer,
                                                       const std::filesystem::path& folder,
                                                       const Key32& session_secret,
                                                       const DirectAddressPolicy& policy) {
    if (!policy.allowed || !policy.allowed(offer.address.octets) || offer.bytes == 0)
        return fail(ErrorKind::NetworkUnreachable, std::string(kNoRouteText));
    auto conn = connect_with_timeout(offer.address);
    if (!conn) return fail(conn.error());
    const int fd = conn->get();
    if (auto set = set_timeouts(fd, kReceiverTimeout, kReceiverTimeout); !set) return fail(set.error());

    auto psk = derive_recording_psk(session_secret, offer.id);
    if (!psk) return fail(psk.error());
    auto start = start_secure_initiator(*psk);
    if (!start) return fail(start.error());
    if (auto sent = write_direct_frame(fd, start->first_message); !sent) return fail(sent.error());
    auto answer = read_direct_frame(fd, kDirectHandshakeFrameMax);
    if (!answer || answer->size() < noise_second_tag.size() ||
        as_text(ByteView(*answer).first(noise_second_tag.size())) != noise_second_tag)
        return fail(ErrorKind::InvalidData, std::string(kNoSessionText));
    auto keys = finish_secure_initiator(std::move(start->initiator),
                                        ByteView(*answer).subspan(noise_second_tag.size()));
    if (!keys) return fail(ErrorKind::InvalidData, std::string(kNoSessionText));
    SecureSession session;
    session.install_keys(std::move(*keys));

    const std::string id_hex = hex_lower(offer.id);
    // The sender always starts at byte 0: whatever an earlier attempt left cannot be continued.
    std::error_code ec;
    std::filesystem::remove(folder / partial_file_name(id_hex), ec);
    OfferedFile file{id_hex, "Quillmarch-" + id_hex + ".mp4", offer.bytes, 1,
                     Sha256Digest(offer.digest)};
    auto receiver = PartialFileReceiver::open(folder, std::move(file));
    if (!receiver) return fail(receiver.error());
    if (auto got = receive_into(*receiver, fd, offer.bytes, session); !got) {
        (void)std::move(*receiver).discard();
        return fail(got.error());
    }
    auto final_path = std::move(*receiver).finish();
    if (!final_path) return fail(final_path.error());
    auto ack = session.seal(SecureChannel::Ordered, as_bytes(recording_ack_text));
    if (!ack) return fail(ack.error());
    if (auto sent = write_direct_frame(fd, *ack); !sent) return fail(sent.error());
    return final_path;
}

Result<DirectRoute> offer_recording_direct_job(const std::filesystem::path& mp4,
                                               const std::array<std::uint8_t, 16>& id,
                                               const DirectAddressPolicy& policy) {
    return choose_direct_route(mp4, id, policy);
}

HandoverReport send_recording_direct_job(UniqueFd listener, const std::filesystem::path& mp4,
                                         const Offer& offer, const Key32& session_secret,
                                         const DirectSendTimeouts& timeouts) {
    auto sent = send_recording_direct(std::move(listener), mp4, offer, session_secret, timeouts);
    if (sent) return {true, std::string(kHandoverSentText), std::nullopt};
    return {false, std::string(kHandoverSendFailedText), std::nullopt};
}

HandoverReport receive_recording_direct_job(const Offer& offer, const std::filesystem::path& folder,
                                            const Key32& session_secret,
                                            const DirectAddressPolicy& policy) {
    auto path = receive_recording_direct(offer, folder, session_secret, policy);
    if (path) return {true, std::string(kHandoverReceivedText), std::move(*path)};
    return {false, std::string(kHandoverReceiveFailedText), std::nullopt};
}

}  // namespace qm
