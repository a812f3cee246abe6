#pragma once
// The secure file stream: a second bidirectional QUIC stream of the session's connection that
// carries every file-side message sealed on its own channel, at a low send priority, so bulk
// file data never delays the control stream. The viewer opens it, the host accepts it (the
// relay joins the two); until it is open, or when a session does not use it, file-side
// messages travel sealed on the control stream instead.
//
// Wire: the plain 13-byte preamble "QMFILESTREAM1" from the opener, then only stream frames,
// each one sealed message of the file channel; the first in each direction is the handshake
// ("QMFILESTREAMHELLO1" from the opener, "QMFILESTREAMREADY1" back).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "file_transport/outgoing_file_queue.h"
#include "quic/connection.h"
#include "runtime/channel.h"
#include "runtime/notify.h"
#include "runtime/task.h"
#include "secure_session/secure_session.h"

namespace qm {

inline constexpr std::string_view kFileStreamPreamble = "QMFILESTREAM1";
inline constexpr std::string_view kFileStreamHello = "QMFILESTREAMHELLO1";
inline constexpr std::string_view kFileStreamReady = "QMFILESTREAMREADY1";
inline constexpr std::string_view kFileStreamNotConfirmedText =
    "Не подтверждён защищённый поток файлов";
inline constexpr std::chrono::seconds kFileStreamHandshakeLimit{8};
inline constexpr std::uint32_t kMaxHandshakeFrame = 128;

// Opener: the viewer, the Noise initiator. Acceptor: the host.
enum class FileStreamRole : std::uint8_t { Opener = 0, Acceptor = 1 };

// Opens (or accepts) the file stream and runs its handshake, all within kFileStreamHandshakeLimit;
// gives the stream (both halves, send priority -8) or the error: the not-confirmed text for a
// wrong preamble or handshake, the secure session's own errors, a timeout.
asio::awaitable<Result<QuicStream>> open_file_stream(QuicConnection connection,
                                                     std::shared_ptr<SecureSession> secure,
                                                     FileStreamRole role);

// Reads one handshake frame (length 1..128, checked before the bytes are read), opens it on the
// file channel and checks that it is exactly tag.
asio::awaitable<Result<void>> expect_file_stream_tag(const QuicStream& stream,
                                                     SecureSession& secure, std::string_view tag);

// What the writer hands back: the send half, and the first write error if there was one (the
// frames after it were dropped).
struct FileStreamWrite {
    QuicStream send;
    std::optional<Error> error;
};
asio::awaitable<FileStreamWrite> write_file_stream_frames(QuicStream send, std::vector<Bytes> frames);

// Why the reader ended. StreamEnded covers a finished or reset stream and a lost connection;
// the others are faults in what the peer sent.
struct FileStreamReaderEnd {
    enum class Cause { StreamEnded, BadFrame, OpenFailed, NotFileMessage, LoopGone };
    Cause cause = Cause::StreamEnded;
    Error error;
};

// True for the plaintexts that may travel on the file side.
using FileMessageTest = std::function<bool(ByteView)>;

// The reader: reads frames, opens them on the file channel and hands every file-side plaintext
// to out (waiting while it is full); ends at the first failure or other message.
asio::awaitable<FileStreamReaderEnd> receive_file_stream(QuicStream recv,
                                                         std::shared_ptr<SecureSession> secure,
                                                         Sender<Bytes> out,
                                                         FileMessageTest is_file_message);

// The session's file side, owned by its loop. Its tasks report into their slots and raise wake.
class FileStream {
public:
    FileStream(asio::any_io_executor ex, Notify wake) : ex_(std::move(ex)), wake_(std::move(wake)) {}

    // Set when the session starts: the file stream is used for this pairing.
    bool enabled = false;
    // Sealed frames waiting for the send half (only the abort set fills it).
    std::optional<std::vector<Bytes>> pending;
    // Absent before the stream is open and while a writer holds it.
    std::optional<QuicStream> send_half;
    TaskHandle<Result<QuicStream>> opener;
    TaskHandle<FileStreamWrite> writer;
    TaskHandle<FileStreamReaderEnd> reader;

    // Starts the opener (or acceptor) task.
    void start_opener(QuicConnection connection, std::shared_ptr<SecureSession> secure,
                      FileStreamRole role);
    // Installs an opened stream: keeps its send half, starts the reader, flushes what is pending.
    void attach(QuicStream stream, std::shared_ptr<SecureSession> secure, Sender<Bytes> out,
                FileMessageTest is_file_message);
    // Starts a writer for the pending frames when the send half is here.
    void flush_pending();
    // Starts a writer for frames (the send half must be here).
    void write(std::vector<Bytes> frames);
    // True when a message taken now can go out at once: the stream is not used, or its send
    // half is idle and nothing waits before it.
    bool ready_for_message() const { return !enabled || (send_half.has_value() && !pending); }
    bool has_tasks() const { return opener || reader; }

private:
    asio::any_io_executor ex_;
    Notify wake_;
};

// Sends one file-side message: on the file stream when it is enabled (a writer starts and the
// call returns), else sealed on the ordered channel and written on the control stream.
asio::awaitable<Result<void>> send_file_message(FileStream& files, const QuicStream& control,
                                                SecureSession& secure, ByteView message);

// The abort set of a transfer kind, in order: "QMFILEAB1" and for kind 2 "QMCLIPEND1", kind 3
// "QMCOPYBEGIN1" and "QMPASTE1", kind 4 "QMDROPEND1". On the file stream it becomes the pending
// list (nothing is added while one is pending), written at once when the send half is free.
asio::awaitable<Result<void>> send_transfer_abort(FileStream& files, const QuicStream& control,
                                                  SecureSession& secure, TransferKind kind);

// The messages of the abort set of kind, in order.
std::vector<Bytes> transfer_abort_set(TransferKind kind);

}  // namespace qm
