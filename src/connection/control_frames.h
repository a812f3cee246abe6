#pragma once
// Control messages on the session's ordered stream: building one, writing one as a stream frame,
// sealing and writing one, and the test that sorts a message to the file side.

#include <initializer_list>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/bytes.h"
#include "core/error.h"
#include "file_transport/file_sender.h"
#include "quic/connection.h"
#include "runtime/channel.h"
#include "secure_session/secure_session.h"

namespace qm {

// The tag followed at once by the payload parts, as one message.
Bytes control_message(std::string_view tag, std::initializer_list<ByteView> parts = {});

// Writes the 4-byte big-endian length and then the bytes, each completely. It seals nothing.
// Errors are the stream's write error as a generic (Other) error.
asio::awaitable<Result<void>> write_control_frame(const QuicStream& send, ByteView bytes);

// Seals message on the ordered channel and writes it as one frame. A seal failure is returned
// as it came, a write failure as write_control_frame gives it.
asio::awaitable<Result<void>> send_sealed_control(const QuicStream& send, SecureSession& secure,
                                                  ByteView message);

// For blocking jobs: hands a ready control message to the session loop as
// FileJobMessage::Message, waiting until the channel takes it. An Other error "broken pipe" when
// the loop's receiver is gone (the message is dropped). On a thread that drives the runtime the
// wait could never end: calling it there is a programming error and stops the program.
Result<void> send_control_blocking(const Sender<FileJobMessage>& loop, Bytes message);

// True for the opened messages of the file side: the bare tags "QMFILEE1", "QMPASTE1",
// "QMFILEAB1", "QMDROPEND1", "QMCLIPEND1", "QMDROPBEGIN1", "QMCLIPFILES1", "QMCOPYBEGIN1"
// exactly (any trailing byte and they are not), or anything beginning with "QMDROPBEGIN2",
// "QMFILEO1", "QMFILEC1" or "QMFILEO2". Anything shorter than 8 bytes is false.
bool is_file_channel_message(ByteView message);

}  // namespace qm
