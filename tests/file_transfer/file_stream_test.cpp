// The secure file stream over a real QUIC connection on 127.0.0.1: both ends of its handshake,
// what a wrong opener gets, the reader's rules, and the abort sets on both ways of travel.

#include <gtest/gtest.h>

#include "file_transport/file_stream.h"
#include "quic/quic_test_util.h"
#include "quic/stream_frame.h"
#include "secure_session/e2e.h"
#include "tunnel/time_limit.h"

// A failed condition ends the coroutine (gtest's ASSERT cannot return from one).
#define CO_ASSERT(cond, message)                                \
    do {                                                        \
        if (!(cond)) {                                          \
            ADD_FAILURE() << "failed: " #cond " " << (message); \
            co_return;                                          \
        }                                                       \
    } while (false)

namespace qm {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct Keys {
    std::shared_ptr<SecureSession> opener = std::make_shared<SecureSession>();
    std::shared_ptr<SecureSession> acceptor = std::make_shared<SecureSession>();
    Keys() {
        Key32 secret;
        secret.data()[0] = 5;
        opener->install_keys(*derive_session_keys(secret, SessionRole::Viewer));
        acceptor->install_keys(*derive_session_keys(secret, SessionRole::Host));
    }
};

class FileStreamTest : public ::testing::Test {
public:
    void run(asio::awaitable<void> body, std::chrono::milliseconds limit = 20s) {
        test::run_bounded(io, std::move(body), limit);
    }
    asio::awaitable<Result<test::Pair>> pair() {
        co_return co_await test::connect_pair(test::server_config(pki), test::client_config(pki));
    }

    test::TestPki pki = test::make_pki();
    asio::io_context io{1};
    Keys keys;
};

bool file_side(ByteView m) { return as_text(m).starts_with("QMFILE"); }

std::string text_of(const Bytes& b) { return std::string(as_text(ByteView(b))); }

TEST_F(FileStreamTest, OpensBothWaysCarriesFileMessagesAndStopsAtAnyOther) {
    run([](FileStreamTest* t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto p = co_await t->pair();
        CO_ASSERT(p, "pair");
        Notify wake;
        FileStream opener(ex, wake), acceptor(ex, wake);
        opener.enabled = acceptor.enabled = true;
        acceptor.start_opener(p->served, t->keys.acceptor, FileStreamRole::Acceptor);
        opener.start_opener(p->client, t->keys.opener, FileStreamRole::Opener);
        auto a = co_await acceptor.opener.async_wait();
        auto o = co_await opener.opener.async_wait();
        CO_ASSERT(a && *a && o && *o, "handshake failed");
        EXPECT_EQ((**a).priority(), kFileStreamPriority);
        EXPECT_EQ((**o).priority(), kFileStreamPriority);

        auto [tx, rx] = make_channel<Bytes>(16);
        auto [otx, orx] = make_channel<Bytes>(16);
        acceptor.attach(**a, t->keys.acceptor, tx, file_side);
        opener.attach(**o, t->keys.opener, otx, file_side);
        QuicStream no_control;
        for (std::string_view m : {"QMFILEO2{}", "QMFILEE1"}) {
            auto sent = co_await send_file_message(opener, no_control, *t->keys.opener, as_bytes(m));
            CO_ASSERT(sent, "send");
            auto written = co_await opener.writer.async_wait();
            CO_ASSERT(written && !(*written).error, "write");
            opener.send_half = std::move(written->send);
        }
        // The other direction works alike.
        auto back = co_await send_file_message(acceptor, no_control, *t->keys.acceptor,
                                               as_bytes(std::string_view("QMFILEAB1")));
        CO_ASSERT(back, "send back");
        auto m1 = co_await rx.async_receive();
        auto m2 = co_await rx.async_receive();
        auto m3 = co_await orx.async_receive();
        CO_ASSERT(m1 && m2 && m3, "receive");
        EXPECT_EQ(text_of(*m1), "QMFILEO2{}");
        EXPECT_EQ(text_of(*m2), "QMFILEE1");
        EXPECT_EQ(text_of(*m3), "QMFILEAB1");

        // Anything that is not a file-side message ends the reader; what follows is not read.
        for (std::string_view m : {"QMPING01xxxxxxxx", "QMFILEE1"}) {
            auto sent = co_await send_file_message(opener, no_control, *t->keys.opener, as_bytes(m));
            CO_ASSERT(sent, "send");
            auto written = co_await opener.writer.async_wait();
            CO_ASSERT(written && !(*written).error, "write");
            opener.send_half = std::move(written->send);
        }
        auto end = co_await acceptor.reader.async_wait();
        CO_ASSERT(end, "reader");
        EXPECT_EQ(end->cause, FileStreamReaderEnd::Cause::NotFileMessage);
        EXPECT_FALSE(rx.try_receive().has_value());
    }(this));
}

struct BadOpener {
    const char* what;
    Bytes bytes;  // written raw after the stream is opened
};

Bytes framed(ByteView payload, std::uint32_t length) {
    Bytes out(4);
    store_u32_be(out.data(), length);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

TEST_F(FileStreamTest, TheAcceptorRefusesAWrongStart) {
    Keys sealer;
    auto sealed = [&](std::string_view text) {
        auto s = sealer.opener->seal(SecureChannel::File, as_bytes(text));
        return framed(*s, static_cast<std::uint32_t>(s->size()));
    };
    const Bytes good = Bytes(kFileStreamPreamble.begin(), kFileStreamPreamble.end());
    auto after_preamble = [&](Bytes tail) {
        Bytes out = good;
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    Bytes wrong_preamble = good;
    wrong_preamble[12] = '2';
    Bytes long_frame = after_preamble(framed({}, 129));
    long_frame.resize(long_frame.size() + 129, 0);
    std::vector<BadOpener> table = {
        {"a preamble one byte off", wrong_preamble},
        {"a handshake frame of 0 bytes", after_preamble(framed({}, 0))},
        {"a handshake frame of 129 bytes", long_frame},
        {"another text", after_preamble(sealed("QMFILESTREAMREADY1"))},
    };
    for (const auto& row : table) {
        run([](FileStreamTest* t, const BadOpener* row) -> asio::awaitable<void> {
            auto p = co_await t->pair();
            CO_ASSERT(p, "pair");
            auto stream = co_await p->client.open_bidi_stream();
            CO_ASSERT(stream, "open");
            CO_ASSERT(co_await stream->write_all(row->bytes), "write");
            auto r = co_await open_file_stream(p->served, t->keys.acceptor, FileStreamRole::Acceptor);
            CO_ASSERT(!r, row->what);
            EXPECT_EQ(r.error().text, kFileStreamNotConfirmedText) << row->what;
        }(this, &row));
    }
}

TEST_F(FileStreamTest, AnAcceptorWhosePeerNeverOpensGivesUpAfterEightSeconds) {
    run([](FileStreamTest* t) -> asio::awaitable<void> {
        auto p = co_await t->pair();
        CO_ASSERT(p, "pair");
        const auto started = std::chrono::steady_clock::now();
        auto r = co_await open_file_stream(p->served, t->keys.acceptor, FileStreamRole::Acceptor);
        CO_ASSERT(!r, "accepted nothing");
        EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
        EXPECT_GE(std::chrono::steady_clock::now() - started, 7900ms);
    }(this));
}

TEST_F(FileStreamTest, AbortSetsGoInOrderAndAreNotQueuedTwice) {
    run([](FileStreamTest* t) -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto p = co_await t->pair();
        CO_ASSERT(p, "pair");
        // Without the file stream: sealed on the ordered channel, one frame each.
        auto control = co_await p->client.open_bidi_stream();
        CO_ASSERT(control, "open");
        FileStream off(ex, Notify{});
        CO_ASSERT(co_await send_transfer_abort(off, *control, *t->keys.opener, TransferKind::CopyPaste),
                  "abort");
        auto peer = co_await p->served.accept_bidi_stream();
        CO_ASSERT(peer, "accept");
        Strings seen;
        for (int i = 0; i < 3; ++i) {
            auto f = co_await read_stream_frame(*peer);
            CO_ASSERT(f, "frame");
            auto m = t->keys.acceptor->open(SecureChannel::Ordered, *f);
            CO_ASSERT(m, "open");
            seen.push_back(text_of(*m));
        }
        EXPECT_EQ(seen, (Strings{"QMFILEAB1", "QMCOPYBEGIN1", "QMPASTE1"}));

        // With the stream enabled but its send half away, the set waits; a second one adds
        // nothing, and the first goes out when the half comes back.
        FileStream on(ex, Notify{});
        on.enabled = true;
        CO_ASSERT(co_await send_transfer_abort(on, *control, *t->keys.opener, TransferKind::DropToPointer),
                  "abort");
        CO_ASSERT(co_await send_transfer_abort(on, *control, *t->keys.opener, TransferKind::CopyPaste),
                  "abort");
        CO_ASSERT(on.pending && on.pending->size() == 2, "one pending set of two");
        EXPECT_FALSE(on.ready_for_message());
        auto files = co_await p->client.open_bidi_stream();
        CO_ASSERT(files, "open");
        on.send_half = *files;
        on.flush_pending();
        EXPECT_FALSE(on.pending.has_value());
        auto written = co_await on.writer.async_wait();
        CO_ASSERT(written && !(*written).error, "write");
        auto file_peer = co_await p->served.accept_bidi_stream();
        CO_ASSERT(file_peer, "accept");
        seen.clear();
        for (int i = 0; i < 2; ++i) {
            auto f = co_await read_stream_frame(*file_peer);
            CO_ASSERT(f, "frame");
            auto m = t->keys.acceptor->open(SecureChannel::File, *f);
            CO_ASSERT(m, "open");
            seen.push_back(text_of(*m));
        }
        EXPECT_EQ(seen, (Strings{"QMFILEAB1", "QMDROPEND1"}));
    }(this));
}

}  // namespace
}  // namespace qm
