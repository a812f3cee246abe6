#include "file_transport/file_stream.h"

#include <array>
#include <cstring>
#include <utility>

#include "quic/stream_frame.h"
#include "tunnel/time_limit.h"

namespace qm {
namespace {

Error not_confirmed() { return Error{ErrorKind::InvalidData, std::string(kFileStreamNotConfirmedText)}; }

asio::awaitable<Result<void>> write_sealed(const QuicStream& stream, SecureSession& secure,
                                           std::string_view text) {
    auto sealed = secure.seal(SecureChannel::File, as_bytes(text));
    if (!sealed) co_return fail(sealed.error());
    co_return co_await write_stream_frame(stream, *sealed);
}

asio::awaitable<Result<QuicStream>> run_handshake(QuicConnection connection,
                                                  std::shared_ptr<SecureSession> secure,
                                                  FileStreamRole role) {
    Result<QuicStream> opened = fail(ErrorKind::Other, "no stream");
    if (role == FileStreamRole::Opener) {
        opened = co_await connection.open_bidi_stream(kFileStreamPriority);
    } else {
        opened = co_await connection.accept_bidi_stream();
    }
    if (!opened) co_return fail(opened.error());
    QuicStream stream = *opened;
    stream.set_priority(kFileStreamPriority);
    if (role == FileStreamRole::Opener) {
        if (auto w = co_await stream.write_all(as_bytes(kFileStreamPreamble)); !w)
            co_return fail(w.error());
        if (auto w = co_await write_sealed(stream, *secure, kFileStreamHello); !w)
            co_return fail(w.error());
        if (auto r = co_await expect_file_stream_tag(stream, *secure, kFileStreamReady); !r)
            co_return fail(r.error());
        co_return stream;
    }
    std::array<std::uint8_t, kFileStreamPreamble.size()> preamble{};
    if (auto r = co_await stream.read_exact(preamble); !r) co_return fail(r.error());
    if (std::memcmp(preamble.data(), kFileStreamPreamble.data(), preamble.size()) != 0)
        co_return fail(not_confirmed());
    if (auto r = co_await expect_file_stream_tag(stream, *secure, kFileStreamHello); !r)
        co_return fail(r.error());
    if (auto w = co_await write_sealed(stream, *secure, kFileStreamReady); !w)
        co_return fail(w.error());
    co_return stream;
}

}  // namespace

asio::awaitable<Result<QuicStream>> open_file_stream(QuicConnection connection,
                                                     std::shared_ptr<SecureSession> secure,
                                                     FileStreamRole role) {
    co_return co_await race_time_limit(run_handshake(std::move(connection), std::move(secure), role),
                                       kFileStreamHandshakeLimit, ErrorKind::TimedOut,
                                       "deadline has elapsed");
}

asio::awaitable<Result<void>> expect_file_stream_tag(const QuicStream& stream,
                                                     SecureSession& secure, std::string_view tag) {
    std::array<std::uint8_t, 4> header{};
    if (auto r = co_await stream.read_exact(header); !r) co_return fail(r.error());
    const std::uint32_t length = load_u32_be(header.data());
    if (length < 1 || length > kMaxHandshakeFrame) co_return fail(not_confirmed());
    Bytes frame(length);
    if (auto r = co_await stream.read_exact(frame); !r) co_return fail(r.error());
    auto opened = secure.open(SecureChannel::File, frame);
    if (!opened) co_return fail(opened.error());
    if (as_text(ByteView(*opened)) != tag) co_return fail(not_confirmed());
    co_return Result<void>{};
}

asio::awaitable<FileStreamWrite> write_file_stream_frames(QuicStream send, std::vector<Bytes> frames) {
    for (const Bytes& frame : frames) {
        if (auto w = co_await write_stream_frame(send, frame); !w)
            co_return FileStreamWrite{std::move(send), w.error()};
    }
    co_return FileStreamWrite{std::move(send), std::nullopt};
}

asio::awaitable<FileStreamReaderEnd> receive_file_stream(QuicStream recv,
                                                         std::shared_ptr<SecureSession> secure,
                                                         Sender<Bytes> out,
                                                         FileMessageTest is_file_message) {
    using Cause = FileStreamReaderEnd::Cause;
    for (;;) {
        auto frame = co_await read_stream_frame(recv);
        if (!frame) {
            const Cause cause =
                frame.error().kind == ErrorKind::InvalidData ? Cause::BadFrame : Cause::StreamEnded;
            co_return FileStreamReaderEnd{cause, frame.error()};
        }
        auto opened = secure->open(SecureChannel::File, *frame);
        if (!opened) co_return FileStreamReaderEnd{Cause::OpenFailed, opened.error()};
        if (!is_file_message(*opened)) {
            co_return FileStreamReaderEnd{
                Cause::NotFileMessage,
                Error{ErrorKind::InvalidData, "file stream carried a message of another kind"}};
        }
        auto sent = co_await out.async_send(std::move(*opened));
        if (!sent) co_return FileStreamReaderEnd{Cause::LoopGone, Error{ErrorKind::Other, "closed"}};
    }
}

void FileStream::start_opener(QuicConnection connection, std::shared_ptr<SecureSession> secure,
                              FileStreamRole role) {
    opener = spawn(ex_, open_file_stream(std::move(connection), std::move(secure), role), wake_);
}

void FileStream::attach(QuicStream stream, std::shared_ptr<SecureSession> secure, Sender<Bytes> out,
                        FileMessageTest is_file_message) {
    opener = {};
    send_half = stream;
    reader = spawn(ex_,
                   receive_file_stream(std::move(stream), std::move(secure), std::move(out),
                                       std::move(is_file_message)),
                   wake_);
    flush_pending();
}

void FileStream::flush_pending() {
    if (!send_half || !pending) return;
    std::vector<Bytes> frames = std::move(*pending);
    pending.reset();
    write(std::move(frames));
}

void FileStream::write(std::vector<Bytes> frames) {
    QuicStream send = std::move(*send_half);
    send_half.reset();
    writer = spawn(ex_, write_file_stream_frames(std::move(send), std::move(frames)), wake_);
}

std::vector<Bytes> transfer_abort_set(TransferKind kind) {
    std::vector<std::string_view> tags{"QMFILEAB1"};
    switch (kind) {
    case TransferKind::ClipboardFiles:
        tags.push_back("QMCLIPEND1");
        break;
    case TransferKind::CopyPaste:
        tags.push_back("QMCOPYBEGIN1");
        tags.push_back("QMPASTE1");
        break;
    case TransferKind::DropToPointer:
        tags.push_back("QMDROPEND1");
        break;
    case TransferKind::Ordinary:
    case TransferKind::FolderSync:
        break;
    }
    std::vector<Bytes> out;
    for (auto t : tags) out.emplace_back(t.begin(), t.end());
    return out;
}

asio::awaitable<Result<void>> send_file_message(FileStream& files, const QuicStream& control,
                                                SecureSession& secure, ByteView message) {
    if (files.enabled) {
        auto sealed = secure.seal(SecureChannel::File, message);
        if (!sealed) co_return fail(sealed.error());
        if (!files.send_half) co_return fail(ErrorKind::Other, "file stream is busy");
        std::vector<Bytes> frames;
        frames.push_back(std::move(*sealed));
        files.write(std::move(frames));
        co_return Result<void>{};
    }
    auto sealed = secure.seal(SecureChannel::Ordered, message);
    if (!sealed) co_return fail(sealed.error());
    co_return co_await write_stream_frame(control, *sealed);
}

asio::awaitable<Result<void>> send_transfer_abort(FileStream& files, const QuicStream& control,
                                                  SecureSession& secure, TransferKind kind) {
    const std::vector<Bytes> set = transfer_abort_set(kind);
    if (files.enabled) {
        if (files.pending) co_return Result<void>{};
        std::vector<Bytes> frames;
        for (const Bytes& m : set) {
            auto sealed = secure.seal(SecureChannel::File, m);
            if (!sealed) co_return fail(sealed.error());
            frames.push_back(std::move(*sealed));
        }
        files.pending = std::move(frames);
        files.flush_pending();
        co_return Result<void>{};
    }
    for (const Bytes& m : set) {
        auto sealed = secure.seal(SecureChannel::Ordered, m);
        if (!sealed) co_return fail(sealed.error());
        if (auto w = co_await write_stream_frame(control, *sealed); !w) co_return w;
    }
    co_return Result<void>{};
}

}  // namespace qm
