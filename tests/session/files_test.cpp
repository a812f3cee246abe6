// Files across a session, through our relay on 127.0.0.1 over real QUIC, with real files in
// temporary folders: host and viewer loops sending to each other over the secure file stream,
// a link cut mid-way and resumed, sizes past the 31- and 32-bit boundaries (reached by resuming
// from sparse partial files), and a scripted viewer that sends what no loop would.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "connection/control_frames.h"
#include "connection/control_tags.h"
#include "connection/session_files.h"
#include "file_transfer/file_names.h"
#include "file_transfer/test_files.h"
#include "file_transport/file_sender.h"
#include "file_transport/file_stream.h"
#include "runtime/runtime.h"
#include "session/session_test_kit.h"
#include "tunnel/time_limit.h"

namespace qm::session_test {
namespace {

using namespace control;
using test::TempFolder;

// ---- the fixture ---------------------------------------------------------------------------

class Files : public ::testing::Test {
public:
    void SetUp() override {
        setenv("QUILLMARCH_DISABLE_H264", "1", 1);
        host = std::make_unique<Side>(side_config(SessionRole::Host, server->quic(), test_key(1)), quic);
        viewer = std::make_unique<Side>(side_config(SessionRole::Viewer, server->quic(), test_key(1)),
                                        quic);
        host->config.incoming_folder = host_folder / "incoming";
        viewer->config.incoming_folder = viewer_folder / "incoming";
    }

    // Runs body on the connection runtime (whose blocking pool the file jobs need), failing the
    // test when it takes longer than limit.
    void run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit = 50s) {
        auto wrapped = [](std::function<asio::awaitable<void>()> b) -> asio::awaitable<Result<void>> {
            co_await b();
            co_return Result<void>{};
        };
        auto main = [&]() -> asio::awaitable<void> {
            auto r = co_await race_time_limit(wrapped(body), limit, ErrorKind::TimedOut, "too long");
            EXPECT_TRUE(r) << "test body did not finish in time";
        };
        auto done = runtime->block_on(main());
        EXPECT_TRUE(done) << (done ? "" : done.error().text);
    }

    std::shared_ptr<const QuicClientConfig> quic_config() const { return quic; }

    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
    TempFolder host_folder, viewer_folder, source_folder;
    std::unique_ptr<Side> host, viewer;
    // Last: destroyed first, so the sessions' tasks end before the sides they borrow.
    std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(16));
};

template <class E>
std::vector<E> events_of(Side& side) {
    side.drain();
    std::vector<E> out;
    for (const auto& e : side.seen)
        if (const auto* v = e.get_if<E>()) out.push_back(*v);
    return out;
}

std::vector<std::string> received_paths(Side& side) {
    std::vector<std::string> out;
    for (const auto& e : events_of<SessionEvent::FileReceived>(side)) out.push_back(e.path);
    return out;
}
std::vector<std::string> sent_paths(Side& side) {
    std::vector<std::string> out;
    for (const auto& e : events_of<SessionEvent::FileSent>(side)) out.push_back(e.path);
    return out;
}
std::vector<std::string> status_texts(Side& side) {
    std::vector<std::string> out;
    for (const auto& e : events_of<SessionEvent::Status>(side)) out.push_back(e.text);
    return out;
}

// Polls cond every 20 ms until it holds, at most limit (the sides report through queues and
// shared records that the test can only look at).
asio::awaitable<bool> eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until) co_return false;
        co_await sleep_for(20ms);
    }
    co_return true;
}

std::string finish_text(const SharedStatus& status) {
    auto snap = status.snapshot();
    return snap && snap->finish_text ? *snap->finish_text : std::string("(none)");
}

void send_file(Side& side, const std::filesystem::path& path) {
    (void)side.command_tx.try_send(SessionCommand{SessionCommand::SendFile{path}});
}

// A file waiting in the side's queue before its session starts (as the connect loop keeps the
// files of a pause).
void queue_file(Side& side, const std::filesystem::path& path) {
    ASSERT_TRUE(side.shared->outgoing_files->push_batch({path}, TransferKind::Ordinary, DropTicket{}));
}

asio::awaitable<bool> meet(Side& host, Side& viewer) {
    auto ex = co_await asio::this_coro::executor;
    start(host, ex);
    if (!co_await wait_for_event(host, "HostActive true")) co_return false;
    start(viewer, ex);
    if (!co_await wait_for_event(viewer, "Connected true")) co_return false;
    co_return co_await wait_for_event(host, "Connected true");
}

asio::awaitable<void> close_both(Side& host, Side& viewer) {
    viewer.close();
    EXPECT_TRUE(co_await wait_for_end(viewer));
    host.close();
    EXPECT_TRUE(co_await wait_for_end(host));
}

// ---- loops sending to each other -----------------------------------------------------------

TEST_F(Files, FilesCrossInBothDirectionsAndNeverReplaceAName) {
    const Bytes photo = test::pattern_bytes(300'000, 1);
    const Bytes report = test::pattern_bytes(70'000, 2);
    const Bytes fresh = test::pattern_bytes(5'000, 3);
    const Bytes taken = test::pattern_bytes(1'000, 4);
    test::write_file(source_folder / "photo.bin", photo);
    test::write_file(source_folder / "report.pdf", report);
    test::write_file(source_folder / "notes.txt", fresh);
    std::filesystem::create_directories(host->config.incoming_folder);
    // A file of the same name is there already, and a link stands where the next name would go:
    // neither may be replaced or followed.
    test::write_file(host->config.incoming_folder / "notes.txt", taken);
    std::filesystem::create_symlink(source_folder / "elsewhere.txt",
                                    host->config.incoming_folder / "notes (2).txt");

    queue_file(*viewer, source_folder / "photo.bin");
    queue_file(*viewer, source_folder / "notes.txt");
    queue_file(*host, source_folder / "report.pdf");
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(*host, *viewer), "no session");
        CO_ASSERT(co_await eventually([&] {
                      return received_paths(*host).size() == 2 && received_paths(*viewer).size() == 1 &&
                             sent_paths(*viewer).size() == 2 && sent_paths(*host).size() == 1;
                  }),
                  "transfers did not finish");
        const auto in_host = host->config.incoming_folder;
        EXPECT_EQ(received_paths(*host),
                  (std::vector<std::string>{(in_host / "photo.bin").string(),
                                            (in_host / "notes (3).txt").string()}));
        EXPECT_EQ(received_paths(*viewer),
                  (std::vector<std::string>{(viewer->config.incoming_folder / "report.pdf").string()}));
        EXPECT_EQ(sent_paths(*viewer), (std::vector<std::string>{(source_folder / "photo.bin").string(),
                                                                 (source_folder / "notes.txt").string()}));
        EXPECT_EQ(finish_text(viewer->shared->outgoing_status), "Передано");
        EXPECT_EQ(finish_text(host->shared->incoming_status), "Сохранён");
        EXPECT_FALSE(host->shared->incoming_pending.load());
        EXPECT_FALSE(viewer->shared->outgoing_files->has_files());
        co_await close_both(*host, *viewer);
    });
    const auto in_host = host->config.incoming_folder;
    EXPECT_EQ(test::read_file(in_host / "photo.bin"), photo);
    EXPECT_EQ(test::read_file(in_host / "notes (3).txt"), fresh);
    EXPECT_EQ(test::read_file(in_host / "notes.txt"), taken);
    EXPECT_TRUE(std::filesystem::is_symlink(in_host / "notes (2).txt"));
    EXPECT_FALSE(std::filesystem::exists(source_folder / "elsewhere.txt"));
    EXPECT_EQ(test::read_file(viewer->config.incoming_folder / "report.pdf"), report);
    // No partial file is left behind.
    EXPECT_EQ(test::folder_names(in_host),
              (std::vector<std::string>{"notes (2).txt", "notes (3).txt", "notes.txt", "photo.bin"}));
    // The relay carried the files on the file stream: the control stream alone would not have
    // needed a second stream to the host.
    EXPECT_GE(server->counters().frames.load(), 1u);
}

TEST_F(Files, AFileAlreadyThereIsAnsweredAsSavedWithoutItsData) {
    const Bytes data = test::pattern_bytes(400'000, 5);
    test::write_file(source_folder / "movie.bin", data);
    std::filesystem::create_directories(host->config.incoming_folder);
    // Stored earlier under a numbered name (only the confirmation was lost then).
    test::write_file(host->config.incoming_folder / "movie (2).bin", data);

    queue_file(*viewer, source_folder / "movie.bin");
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(*host, *viewer), "no session");
        CO_ASSERT(co_await eventually([&] { return sent_paths(*viewer).size() == 1; }), "not sent");
        const std::string stored = (host->config.incoming_folder / "movie (2).bin").string();
        EXPECT_EQ(received_paths(*host), (std::vector<std::string>{stored}));
        EXPECT_EQ(finish_text(viewer->shared->outgoing_status), "Сохранён на другом ПК");
        EXPECT_EQ(finish_text(host->shared->incoming_status), "Уже сохранён");
        // The status line follows the event that waits for the window.
        const bool told = co_await eventually([&] {
            const auto texts = status_texts(*viewer);
            return std::find(texts.begin(), texts.end(), "Файл сохранён · " + stored) != texts.end();
        });
        EXPECT_TRUE(told);
        // The offer was answered at once: nothing reached the receiver's side but the offer.
        auto snap = viewer->shared->outgoing_status.snapshot();
        CO_ASSERT(snap.has_value(), "no outgoing status");
        EXPECT_EQ(snap->done, 0u);
        co_await close_both(*host, *viewer);
    });
    EXPECT_EQ(test::folder_names(host->config.incoming_folder),
              (std::vector<std::string>{"movie (2).bin"}));
}

// One attempt of a side on a connection the test holds, so that the test can cut it.
struct Attempt {
    QuicConnection connection;
    std::optional<SessionResult> result;
};

asio::awaitable<void> run_attempt(Files* t, Side* side, Attempt* a) {
    a->result = co_await run_session_on(a->connection, false, side->endpoint(), kLabel, side->config,
                                        side->events.sender, side->command_rx, side->shared);
    (void)t;
}

TEST_F(Files, ACutLinkResumesWhereTheReceiverStopped) {
    const Bytes data = test::pattern_bytes(2'000'000, 6);
    test::write_file(source_folder / "archive.bin", data);
    Attempt first, second;
    queue_file(*viewer, source_folder / "archive.bin");

    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        start(*host, ex);
        CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), "host not registered");
        auto conn = co_await connect_from(server->quic(), quic);
        CO_ASSERT(conn, "connect");
        first.connection = *conn;
        asio::co_spawn(ex, run_attempt(this, viewer.get(), &first), asio::detached);
        CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), "no session");
        // Cut once a good part has arrived.
        CO_ASSERT(co_await eventually([&] {
                      auto snap = host->shared->incoming_status.snapshot();
                      return snap && snap->done >= 500'000;
                  }),
                  "no progress");
        first.connection.close(0, "cut by the test");
        CO_ASSERT(co_await eventually([&] { return first.result.has_value(); }), "first attempt ran on");
        EXPECT_FALSE(first.result->has_value());  // ended with an error: a transfer was unfinished
        EXPECT_TRUE(viewer->shared->outgoing_files->has_files());
        CO_ASSERT(co_await wait_for_event(*host, "ViewerNumber none"), "host did not see the end");
        EXPECT_TRUE(host->shared->receiver_resume.get().has_value());

        // What the connect loop does next: another attempt with the same shared record.
        auto again = co_await connect_from(server->quic(), quic);
        CO_ASSERT(again, "connect");
        second.connection = *again;
        asio::co_spawn(ex, run_attempt(this, viewer.get(), &second), asio::detached);
        CO_ASSERT(co_await eventually([&] { return sent_paths(*viewer).size() == 1; }, 30s),
                  "not resumed");
        EXPECT_EQ(received_paths(*host),
                  (std::vector<std::string>{(host->config.incoming_folder / "archive.bin").string()}));
        bool resumed = false;
        for (const auto& t : status_texts(*viewer)) resumed |= t.starts_with("Передача продолжена с ");
        EXPECT_TRUE(resumed);
        EXPECT_FALSE(viewer->shared->outgoing_files->has_files());
        EXPECT_FALSE(host->shared->incoming_pending.load());
        viewer->close();
        CO_ASSERT(co_await eventually([&] { return second.result.has_value(); }), "second ran on");
        host->close();
        EXPECT_TRUE(co_await wait_for_end(*host));
    });
    EXPECT_EQ(test::read_file(host->config.incoming_folder / "archive.bin"), data);
    EXPECT_EQ(test::folder_names(host->config.incoming_folder), (std::vector<std::string>{"archive.bin"}));
}

// ---- sizes past the 31- and 32-bit boundaries ----------------------------------------------

struct SizeCase {
    const char* name;
    std::uint64_t total;
    std::size_t tail;    // bytes that travel; the rest is a sparse prefix both sides hold
    const char* sha256;  // of the zeros and the tail (computed independently)
};

Sha256Digest digest_from_hex(const char* hex) {
    Sha256Digest out{};
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
    return out;
}

Bytes tail_bytes(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return out;
}

class LargeFiles : public Files, public testing::WithParamInterface<SizeCase> {};

TEST_P(LargeFiles, ArriveVerified) {
    const SizeCase& c = GetParam();
    const std::filesystem::path source = source_folder / "big.bin";
    const Bytes tail = tail_bytes(c.tail);
    const std::uint64_t prefix = c.total - c.tail;
    {
        const int fd = ::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(prefix)), 0);
        ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(prefix)),
                  static_cast<ssize_t>(tail.size()));
        ::close(fd);
    }
    // The file waits in the queue before the session starts. Its preparation is done already
    // (as after an earlier session), so the sender does not hash gigabytes of zeros here.
    ASSERT_TRUE(viewer->shared->outgoing_files->push_batch({source}, TransferKind::Ordinary, {}));
    const QueuedFile entry = *viewer->shared->outgoing_files->front();
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    PreparedFile prepared;
    prepared.offer = FileOffer{entry.id, "big.bin", c.total, 1, digest_from_hex(c.sha256)};
    prepared.size = c.total;
    prepared.modified = st.st_mtim;
    entry.prepared->set(prepared);
    // The receiver holds the sparse prefix from an earlier session.
    std::filesystem::create_directories(host->config.incoming_folder);
    if (prefix > 0) {
        const auto partial = host->config.incoming_folder / partial_file_name(entry.id);
        const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(prefix)), 0);
        ::close(fd);
    }

    run([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(*host, *viewer), "no session");
        CO_ASSERT(co_await eventually([&] { return sent_paths(*viewer).size() == 1; }, 40s),
                  "not delivered");
        EXPECT_EQ(finish_text(host->shared->incoming_status), "Сохранён");
        auto snap = host->shared->incoming_status.snapshot();
        CO_ASSERT(snap.has_value(), "no status");
        EXPECT_EQ(snap->done, c.total);
        EXPECT_EQ(snap->total, c.total);
        co_await close_both(*host, *viewer);
    }, 55s);
    const auto stored = host->config.incoming_folder / "big.bin";
    ASSERT_TRUE(std::filesystem::exists(stored));
    EXPECT_EQ(std::filesystem::file_size(stored), c.total);
    if (c.tail > 0) {
        const int fd = ::open(stored.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        Bytes back(c.tail);
        EXPECT_EQ(::pread(fd, back.data(), back.size(), static_cast<off_t>(prefix)),
                  static_cast<ssize_t>(back.size()));
        ::close(fd);
        EXPECT_EQ(back, tail);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, LargeFiles,
    testing::Values(SizeCase{"empty", 0, 0,
                             "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                    SizeCase{"two_gib_plus_one", (1ull << 31) + 1, 8199,
                             "56b05bebc016f9f308eeeac41d2180277112d4c7d089fb95c2abc92205be62b7"},
                    SizeCase{"four_gib", 1ull << 32, 8199,
                             "82877664554558d827cd9a425884ed420e9fe327d7a6b94f4916f3ce19705436"}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// ---- a scripted viewer ---------------------------------------------------------------------

Key32 psk_of(const Key32& key) {
    return *derive_e2e_key(ByteView(key.data(), key.size()), as_bytes(kNumber));
}

struct Scripted {
    Peer peer;
    std::shared_ptr<SecureSession> secure = std::make_shared<SecureSession>();
};

// A viewer of our own making, paired with the host loop, past the handshake and (unless told
// not to) the announcements. Without the file stream its file-side messages go sealed on the
// control stream.
asio::awaitable<Result<void>> scripted_viewer(Files* t, Scripted& p, bool file_stream = false,
                                              bool announce = true) {
    auto peer = co_await open_peer(t->server->quic(), t->quic_config());
    if (!peer) co_return fail(peer.error());
    RelayRequest request = viewer_request(kNumber, test_key(1));
    request.file_stream_version = file_stream ? kFileStreamVersion : 0;
    auto told = co_await ask(*peer, request);
    if (status_text(told) != "ready Connected") co_return fail(ErrorKind::Other, status_text(told));
    auto start = start_secure_initiator(psk_of(test_key(1)));
    if (!start) co_return fail(start.error());
    if (auto w = co_await write_control_frame(peer->stream, start->first_message); !w) co_return w;
    auto second = co_await read_stream_frame(peer->stream);
    if (!second || !has_tag(*second, kNoise2)) co_return fail(ErrorKind::Other, "no QMNOISE2");
    auto keys = finish_secure_initiator(std::move(start->initiator), ByteView(*second).subspan(8));
    if (!keys) co_return fail(keys.error());
    p.peer = *peer;
    p.secure->install_keys(std::move(*keys));
    if (!announce) co_return Result<void>{};
    for (auto tag : {kScreenCaps3, kResumeCaps1}) {
        const Bytes m = control_message(tag);
        if (auto w = co_await send_sealed_control(p.peer.stream, *p.secure, m); !w) co_return w;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> send(Scripted& p, ByteView m) {
    co_return co_await send_sealed_control(p.peer.stream, *p.secure, m);
}

// The next "QMFILER2" (other messages of the host are skipped), within 10 s.
asio::awaitable<Result<Reply>> next_reply(Scripted& p) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left <= 0ms) co_return fail(ErrorKind::TimedOut, "no reply");
        auto f = co_await race_time_limit(read_stream_frame(p.peer.stream), left,
                                          ErrorKind::TimedOut, "no reply");
        if (!f) co_return fail(f.error());
        auto m = p.secure->open(SecureChannel::Ordered, *f);
        if (!m || !matches(*m, kFileR2)) continue;
        co_return parse_reply(payload_of(*m, kFileR2));
    }
}

Bytes offer_message(const std::string& json) {
    Bytes m(kFileO2.begin(), kFileO2.end());
    m.insert(m.end(), json.begin(), json.end());
    return m;
}

std::string hex(const Sha256Digest& d) {
    std::string out = "[";
    for (std::size_t i = 0; i < d.size(); ++i) out += (i ? "," : "") + std::to_string(d[i]);
    return out + "]";
}

std::string offer_json(std::string_view id, std::string_view name_json, std::uint64_t total,
                       std::uint64_t entries, std::optional<Sha256Digest> sha) {
    return fmt::format(R"({{"transfer_id":"{}","display_name":{},"total_bytes":{},"entry_count":{},"sha256":{}}})",
                       id, name_json, total, entries, sha ? hex(*sha) : std::string("null"));
}

std::string result_text(const Result<Reply>& r) {
    if (!r) return "error: " + r.error().text;
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ResumeOffset>) return fmt::format("Offset {}", v.offset);
            else if constexpr (std::is_same_v<V, ResumeSaved>) return "Saved " + v.path;
            else return "Rejected " + v.reason;
        },
        r->result);
}

struct HostileOffer {
    const char* what;
    std::string json;
    std::string expected;
};

// A host of our own making that holds its announcements back: the viewer loop is up (it has the
// handshake's answer) but does not yet know whether this peer takes resumable files. A file sent
// in that moment must wait for the answer; sent as a version-1 file it would be reported sent
// as soon as its end left, before any receiver held it. Without the file stream the viewer's
// file-side messages come sealed on the control stream.
TEST_F(Files, AFileSentBeforeThePeersAbilitiesAreKnownWaitsForThemAndIsResumable) {
    const Bytes data = test::pattern_bytes(50'000, 11);
    test::write_file(source_folder / "early.bin", data);
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        RelayRequest request = host_request(kNumber, test_key(1));
        request.file_stream_version = 0;
        auto host_peer = co_await registered_host(server->quic(), quic, request);
        CO_ASSERT(host_peer, host_peer ? "" : host_peer.error().text);
        start(*viewer, ex);
        auto told = co_await next_handshake(host_peer->stream);
        CO_ASSERT(status_text(told) == "ready Connected", status_text(told));
        auto first = co_await read_stream_frame(host_peer->stream);
        CO_ASSERT(first && has_tag(*first, kNoise1), "no QMNOISE1");
        auto answer = answer_secure_responder(psk_of(test_key(1)), ByteView(*first).subspan(8));
        CO_ASSERT(answer, "responder refused");
        Scripted p;
        p.peer = *host_peer;
        p.secure->install_keys(answer->keys);
        CO_ASSERT(co_await write_control_frame(p.peer.stream, answer->second_message), "write");
        CO_ASSERT(co_await wait_for_event(*viewer, "Connected true"), "viewer not connected");

        send_file(*viewer, source_folder / "early.bin");
        CO_ASSERT(co_await eventually([&] { return viewer->shared->outgoing_files->has_files(); }),
                  "the file did not wait for the peer's abilities");
        const Bytes caps = control_message(kResumeCaps1);
        CO_ASSERT(co_await send(p, caps), "send");
        // The first file-side message is a resumable offer.
        Bytes offer;
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (offer.empty() && std::chrono::steady_clock::now() < until) {
            auto f = co_await race_time_limit(read_stream_frame(p.peer.stream), 10s,
                                              ErrorKind::TimedOut, "none");
            CO_ASSERT(f, "no offer");
            auto m = p.secure->open(SecureChannel::Ordered, *f);
            if (m && (has_tag(*m, kFileO1) || has_tag(*m, kFileO2))) offer = *m;
        }
        CO_ASSERT(matches(offer, kFileO2), "the file went out without resume");
        EXPECT_TRUE(sent_paths(*viewer).empty());
        viewer->close();
        EXPECT_TRUE(co_await wait_for_end(*viewer));
    });
}

TEST_F(Files, HostileNamesAndOffersAreRefusedBeforeAnyByteIsStored) {
    const Sha256Digest sha = test::digest_of(as_bytes("x"));
    const std::string long_name = "\"" + std::string(256, 'a') + "\"";
    const std::string path_text = "Rejected file name must not contain a path";
    std::vector<HostileOffer> table = {
        {"parent", offer_json("r-a1", R"("../evil.txt")", 1, 1, sha), path_text},
        {"absolute", offer_json("r-a2", R"("/tmp/evil.txt")", 1, 1, sha), path_text},
        {"backslash", offer_json("r-a3", R"("a\\b.txt")", 1, 1, sha), path_text},
        {"nul", offer_json("r-a4", R"("a\u0000b")", 1, 1, sha), path_text},
        {"newline", offer_json("r-a5", R"("a\nb")", 1, 1, sha), path_text},
        {"dot", offer_json("r-a6", R"(".")", 1, 1, sha), path_text},
        {"dot dot", offer_json("r-a7", R"("..")", 1, 1, sha), path_text},
        {"empty", offer_json("r-a8", R"("")", 1, 1, sha), path_text},
        {"drive", offer_json("r-a9", R"("C:evil")", 1, 1, sha), path_text},
        {"256 bytes", offer_json("r-a10", long_name, 1, 1, sha), path_text},
        {"id with a path", offer_json("../../x", R"("ok.txt")", 1, 1, sha),
         "Rejected invalid transfer identifier"},
        {"id of 65", offer_json(std::string(65, 'a'), R"("ok.txt")", 1, 1, sha),
         "Rejected invalid transfer identifier"},
        {"two entries", offer_json("r-b1", R"("ok.txt")", 1, 2, sha),
         "Rejected preview receiver accepts one file per transfer"},
        {"no digest", offer_json("r-b2", R"("ok.txt")", 1, 1, std::nullopt),
         "Rejected Приём файла не разрешён"},
        {"link at the partial name", offer_json("r-link", R"("ok.txt")", 1, 1, sha),
         "Rejected Too many levels of symbolic links"},
        {"255 bytes is fine", offer_json("r-c1", "\"" + std::string(255, 'b') + "\"", 1, 1, sha),
         "Offset 0"},
    };
    std::filesystem::create_directories(host->config.incoming_folder);
    std::filesystem::create_symlink(source_folder / "target",
                                    host->config.incoming_folder / partial_file_name("r-link"));

    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        start(*host, ex);
        CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), "host not registered");
        Scripted p;
        auto ready = co_await scripted_viewer(this, p);
        CO_ASSERT(ready, ready ? "" : ready.error().text);
        for (const auto& row : table) {
            const Bytes m = offer_message(row.json);
            CO_ASSERT(co_await send(p, m), row.what);
            auto reply = co_await next_reply(p);
            EXPECT_EQ(result_text(reply), row.expected) << row.what;
        }
        // A chunk that does not continue the confirmed bytes, and one past the offered size.
        const Bytes behind = resumable_chunk_message(1, as_bytes("y"));
        CO_ASSERT(co_await send(p, behind), "send");
        EXPECT_EQ(result_text(co_await next_reply(p)),
                  "Rejected chunk offset does not match the confirmed offset");
        EXPECT_FALSE(host->result.has_value());
        host->close();
        EXPECT_TRUE(co_await wait_for_end(*host));
    });
    // Nothing was created outside the folder or through the link, and nothing but the one
    // accepted partial file inside it.
    EXPECT_FALSE(std::filesystem::exists(source_folder / "target"));
    EXPECT_FALSE(std::filesystem::exists(host_folder / "evil.txt"));
    EXPECT_EQ(test::folder_names(host->config.incoming_folder),
              (std::vector<std::string>{partial_file_name("r-c1"), partial_file_name("r-link")}));
}

TEST_F(Files, ACorruptedChunkIsCaughtByTheHashAndItsPartialFileDeleted) {
    const Bytes data = test::pattern_bytes(20'000, 7);
    Bytes corrupted = data;
    corrupted[12'345] ^= 0x40;
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        start(*host, ex);
        CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), "host not registered");
        Scripted p;
        auto ready = co_await scripted_viewer(this, p);
        CO_ASSERT(ready, ready ? "" : ready.error().text);
        const Bytes offer = offer_message(
            offer_json("r-corrupt", R"("data.bin")", data.size(), 1, test::digest_of(data)));
        CO_ASSERT(co_await send(p, offer), "send");
        EXPECT_EQ(result_text(co_await next_reply(p)), "Offset 0");
        for (std::size_t pos = 0; pos < corrupted.size(); pos += 8192) {
            const std::size_t n = std::min<std::size_t>(8192, corrupted.size() - pos);
            const Bytes chunk = resumable_chunk_message(pos, ByteView(corrupted).subspan(pos, n));
            CO_ASSERT(co_await send(p, chunk), "send");
        }
        const Bytes end = bare_message(kFileE1);
        CO_ASSERT(co_await send(p, end), "send");
        EXPECT_EQ(result_text(co_await next_reply(p)), "Rejected received file SHA-256 does not match");
        CO_ASSERT(co_await eventually([&] { return finish_text(host->shared->incoming_status) != "(none)"; }),
                  "no finish");
        EXPECT_EQ(finish_text(host->shared->incoming_status), "Ошибка записи");
        EXPECT_FALSE(host->shared->incoming_pending.load());
        host->close();
        EXPECT_TRUE(co_await wait_for_end(*host));
    });
    EXPECT_TRUE(test::folder_names(host->config.incoming_folder).empty());
}

// What the file stream's failures do to the host's session: a start that never comes (the relay
// itself drops a stream whose preamble is wrong, so the host waits its 8 s), and a message that
// does not belong on the stream.
TEST_F(Files, ABrokenFileStreamEndsTheSessionWithItsError) {
    for (bool wrong_preamble : {true, false}) {
        SCOPED_TRACE(wrong_preamble ? "wrong preamble" : "foreign message");
        host = std::make_unique<Side>(side_config(SessionRole::Host, server->quic(), test_key(1)), quic);
        host->config.incoming_folder = host_folder / "incoming";
        run([&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            start(*host, ex);
            CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), "host not registered");
            Scripted p;
            auto ready = co_await scripted_viewer(this, p, true);
            CO_ASSERT(ready, ready ? "" : ready.error().text);
            if (wrong_preamble) {
                auto stream = co_await p.peer.conn.open_bidi_stream(kFileStreamPriority);
                CO_ASSERT(stream, "open");
                CO_ASSERT(co_await stream->write_all(as_bytes(std::string_view("QMFILESTREAM2"))), "write");
                CO_ASSERT(co_await eventually([&] { return host->result.has_value(); }), "host ran on");
                CO_ASSERT(!host->result->has_value(), "ended without an error");
                EXPECT_EQ(host->result->error().error.kind, ErrorKind::TimedOut);
                co_return;
            }
            auto stream = co_await open_file_stream(p.peer.conn, p.secure, FileStreamRole::Opener);
            CO_ASSERT(stream, stream ? "" : stream.error().text);
            auto sealed = p.secure->seal(SecureChannel::File, as_bytes(std::string_view("QMPING01abcdefgh")));
            CO_ASSERT(sealed, "seal");
            CO_ASSERT(co_await write_stream_frame(*stream, *sealed), "write");
            CO_ASSERT(co_await eventually([&] { return host->result.has_value(); }), "host ran on");
            CO_ASSERT(!host->result->has_value(), "ended without an error");
            EXPECT_TRUE(host->result->error().error.text.starts_with("file stream: "))
                << host->result->error().error.text;
        });
    }
}

// The host takes the file stream from its handshake answer on, before the viewer's
// announcements make it a host session: its wait for the stream runs from the handshake.
TEST_F(Files, TheHostTakesTheFileStreamRightAfterItsHandshakeAnswer) {
    host = std::make_unique<Side>(side_config(SessionRole::Host, server->quic(), test_key(1)), quic);
    host->config.incoming_folder = host_folder / "incoming";
    run([&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        start(*host, ex);
        CO_ASSERT(co_await wait_for_event(*host, "HostActive true"), "host not registered");
        Scripted p;
        auto ready = co_await scripted_viewer(this, p, true, false);
        CO_ASSERT(ready, ready ? "" : ready.error().text);
        // No "QMSCREENCAPS3" has gone: the stream's greeting is answered all the same.
        auto stream = co_await open_file_stream(p.peer.conn, p.secure, FileStreamRole::Opener);
        CO_ASSERT(stream, stream ? "" : stream.error().text);
        EXPECT_FALSE(host->result.has_value());
        EXPECT_FALSE(saw(*host, "Connected true")) << "a host session before the announcements";
        host->close();
        EXPECT_TRUE(co_await wait_for_end(*host));
    });
}

std::string incoming_id(Side& side) {
    auto snap = side.shared->incoming_status.snapshot();
    return snap ? snap->transfer_id : std::string();
}

TEST_F(Files, EitherSideCancelsAndTheSessionGoesOn) {
    const Bytes big = test::pattern_bytes(3'000'000, 8);
    const Bytes small = test::pattern_bytes(3'000, 9);
    test::write_file(source_folder / "one.bin", big);
    test::write_file(source_folder / "two.bin", big);
    test::write_file(source_folder / "three.bin", small);
    const auto in_host = host->config.incoming_folder;
    auto progressed = [&] {
        auto snap = host->shared->incoming_status.snapshot();
        return snap && !snap->finish_text && snap->done >= 100'000;
    };

    queue_file(*viewer, source_folder / "one.bin");
    run([&]() -> asio::awaitable<void> {
        CO_ASSERT(co_await meet(*host, *viewer), "no session");
        // The receiver cancels: the sender stops and takes the file from its queue.
        CO_ASSERT(co_await eventually(progressed), "no progress");
        SessionCommand cancel{SessionCommand::CancelIncoming{incoming_id(*host)}};
        (void)host->command_tx.try_send(std::move(cancel));
        CO_ASSERT(co_await eventually([&] {
                      return finish_text(viewer->shared->outgoing_status) == "Приём отменён";
                  }),
                  finish_text(viewer->shared->outgoing_status));
        EXPECT_EQ(finish_text(host->shared->incoming_status), "Отменено");
        EXPECT_FALSE(viewer->shared->outgoing_files->has_files());
        EXPECT_FALSE(host->shared->incoming_pending.load());

        // The sender cancels: the receiver hears the abort and drops the partial file.
        send_file(*viewer, source_folder / "two.bin");
        CO_ASSERT(co_await eventually(progressed), "no progress");
        (void)viewer->command_tx.try_send(SessionCommand{SessionCommand::CancelOutgoing{}});
        CO_ASSERT(co_await eventually([&] {
                      return finish_text(host->shared->incoming_status) == "Передача прервана";
                  }),
                  finish_text(host->shared->incoming_status));
        EXPECT_EQ(finish_text(viewer->shared->outgoing_status), "Отменено");

        // The next file goes through as if nothing had happened.
        send_file(*viewer, source_folder / "three.bin");
        CO_ASSERT(co_await eventually([&] {
                      return received_paths(*host).size() == 1 && sent_paths(*viewer).size() == 1;
                  }),
                  "not delivered");
        EXPECT_EQ(received_paths(*host), (std::vector<std::string>{(in_host / "three.bin").string()}));
        EXPECT_EQ(sent_paths(*viewer), (std::vector<std::string>{(source_folder / "three.bin").string()}));
        co_await close_both(*host, *viewer);
    });
    EXPECT_EQ(test::read_file(in_host / "three.bin"), small);
    // Both cancelled partial files are gone.
    EXPECT_EQ(test::folder_names(in_host), (std::vector<std::string>{"three.bin"}));
}

}  // namespace
}  // namespace qm::session_test
