// Clipboard and drop between two session loops that meet through our relay server on 127.0.0.1
// over real QUIC, on a real X server: text copied on one side arrives on the other, files
// copied on the viewer are stored, put on the host's clipboard and pasted there, a file dropped
// on the remote picture lands in the host's desktop folder with its receipt shown, and control
// taken back mid-file stops a paste or a drop.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "connection/session_clipboard.h"
#include "file_clipboard/clipboard.h"
#include "platform/temp_home.h"
#include "platform/x11_clipboard.h"
#include "relay_network/server_connection.h"
#include "runtime/runtime.h"
#include "session/session_test_kit.h"
#include "tunnel/time_limit.h"
#include "interface/process_kit.h"

// Last: Xlib's macros would rename the program's own names.
#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

namespace qm::session_test {
namespace {

namespace fs = std::filesystem;

// ---- the small parts -----------------------------------------------------------------------

TEST(ClipboardParts, DropReceiptTexts) {
    struct Case {
        DesktopDropReceipt receipt;
        std::string text;
    };
    const Case cases[] = {
        {{0, std::nullopt, std::nullopt}, "На другом ПК не сохранено ни одного файла"},
        {{0, std::nullopt, "Выбранная папка недоступна"},
         "Файл не сохранён · Выбранная папка недоступна"},
        {{1, "/home/u/Desktop/a.txt", std::nullopt},
         "Сохранено на другом ПК · /home/u/Desktop/a.txt"},
        {{2, "/d/b.txt", "Управление отозвано"},
         "Сохранено файлов: 2 · /d/b.txt · Управление отозвано"},
    };
    for (const auto& c : cases) EXPECT_EQ(drop_receipt_text(c.receipt), c.text);
}

TEST(ClipboardParts, DropDestinationRingKeepsTheNewestSixteen) {
    std::deque<DropReceipt> ring;
    auto ticket = [](std::uint8_t n) {
        DropTicket t{};
        t.fill(n);
        return t;
    };
    for (std::uint8_t n = 1; n <= 17; ++n)
        remember_drop_destination(ring,
                                  DropReceipt{ticket(n), fs::path("/f") / std::to_string(n), true});
    EXPECT_EQ(ring.size(), kDropReceiptLimit);
    const DropTicket first = ticket(1), second = ticket(2), last = ticket(17);
    EXPECT_EQ(find_entry_by_id(ring, ByteView(first)), nullptr);  // pushed out by the 17th
    ASSERT_NE(find_entry_by_id(ring, ByteView(second)), nullptr);
    EXPECT_EQ(find_entry_by_id(ring, ByteView(second))->folder, "/f/2");
    ASSERT_NE(find_entry_by_id(ring, ByteView(last)), nullptr);
    // A ticket of another length matches nothing, even when it begins like a stored one.
    EXPECT_EQ(find_entry_by_id(ring, ByteView(last).first(15)), nullptr);
}

// ---- both loops ----------------------------------------------------------------------------

std::string xclip_out(const std::string& target) {
    const std::string command =
        "timeout 10 xclip -o -selection clipboard -t '" + target + "' 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[65536];
        std::size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

using EventTest = std::function<bool(const SessionEvent&)>;

bool any_event(Side& side, const EventTest& test) {
    side.drain();
    for (const auto& e : side.seen)
        if (test(e)) return true;
    return false;
}

asio::awaitable<bool> wait_until(Side& side, EventTest test,
                                 std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (any_event(side, test)) co_return true;
        co_await sleep_for(20ms);
    }
    co_return any_event(side, test);
}

asio::awaitable<bool> eventually(std::function<bool()> done,
                                 std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) co_await sleep_for(20ms);
    co_return done();
}

EventTest clipboard_text(std::string text) {
    return [text = std::move(text)](const SessionEvent& e) {
        auto* t = e.get_if<SessionEvent::ClipboardText>();
        return t && t->text == text;
    };
}

EventTest notice(std::string text) {
    return [text = std::move(text)](const SessionEvent& e) {
        auto* n = e.get_if<SessionEvent::Notice>();
        return n && n->text == text;
    };
}

EventTest control_allowed() {
    return [](const SessionEvent& e) {
        auto* c = e.get_if<SessionEvent::ControlAllowed>();
        return c && c->allowed;
    };
}

std::size_t clipboard_texts(Side& side) {
    side.drain();
    std::size_t n = 0;
    for (const auto& e : side.seen) n += e.is<SessionEvent::ClipboardText>();
    return n;
}

std::string notices(Side& side) {
    side.drain();
    std::string out;
    for (const auto& e : side.seen)
        if (auto* n = e.get_if<SessionEvent::Notice>()) out += n->text + " | ";
    return out;
}

// Every text the side reported, for failure messages.
std::string texts(Side& side) {
    side.drain();
    std::string out;
    for (const auto& e : side.seen) {
        std::visit(
            [&](const auto& v) {
                if constexpr (requires { v.text; }) {
                    if constexpr (std::is_convertible_v<decltype(v.text), std::string>)
                        out += v.text + " | ";
                }
            },
            e.value);
    }
    return out;
}

asio::awaitable<Result<void>> as_result(asio::awaitable<void> body) {
    co_await std::move(body);
    co_return Result<void>{};
}

// The host's loop with an injector that records what it is asked to type, so a paste shows.
asio::awaitable<void> run_host_recording(Side& side, std::vector<RemoteInput>& injected) {
    auto connection =
        co_await connect_server_endpoint(side.endpoint(), side.config.servers, side.quic);
    if (!connection) {
        side.result = session_failed(connection.error());
        co_return;
    }
    side.result = co_await run_session_on(
        std::move(*connection), false, side.endpoint(), kLabel, side.config, side.events.sender,
        side.command_rx, side.shared, [&injected](const RemoteInput& input) -> Result<void> {
            injected.push_back(input);
            return {};
        });
}

class ClipboardSession : public ::testing::Test {
public:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        env.unset("QUILLMARCH_DISABLE_H264");
        env.set("HOME", home.path().string());
        env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
        fs::create_directories(home.path() / "Desktop");
        fs::create_directories(home.path() / "in");
        fs::create_directories(home.path() / "out");
    }

    std::unique_ptr<Side> side(SessionRole role) {
        ConnectionConfig c = side_config(role, server->quic(), test_key(1));
        c.share_clipboard = true;
        c.incoming_folder = home.path() / "in";
        if (role == SessionRole::Host) c.desktop_folder = home.path() / "Desktop";
        return std::make_unique<Side>(std::move(c), quic);
    }

    fs::path outgoing_file(const std::string& name, const std::string& bytes) {
        const fs::path p = home.path() / "out" / name;
        test::write_text(p, bytes);
        return p;
    }

    // Runs body on a connection runtime (the sides' blocking jobs need its pool), failing the
    // test when it takes longer than limit.
    void run(asio::awaitable<void> body, std::chrono::seconds limit = 50s) {
        auto bounded = [](asio::awaitable<void> b,
                          std::chrono::seconds l) -> asio::awaitable<void> {
            auto r = co_await race_time_limit(as_result(std::move(b)), l, ErrorKind::TimedOut,
                                              "too long");
            EXPECT_TRUE(r) << "test body did not finish in time";
        };
        auto done = runtime->block_on(bounded(std::move(body), limit));
        EXPECT_TRUE(done) << (done ? "" : done.error().text);
    }

    static void command(Side& side, SessionCommand::Value v) {
        (void)side.command_tx.try_send(SessionCommand{std::move(v)});
    }

    test::TempFolder home;
    test::ScopedEnv env;
    test::TestPki pki = test::make_pki();
    std::unique_ptr<RunningServer> server = std::make_unique<RunningServer>(pki);
    std::shared_ptr<const QuicClientConfig> quic = test::client_config(pki);
    std::vector<RemoteInput> injected;
    // Last: destroyed first, so the sessions' tasks end before the sides they borrow.
    std::unique_ptr<Runtime> runtime = std::move(*Runtime::create(16));
};

// Both loops up, the host with a recording injector; both know the other shares its clipboard.
asio::awaitable<bool> meet(ClipboardSession* t, Side* host, Side* viewer) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, run_host_recording(*host, t->injected), asio::detached);
    if (!co_await wait_for_event(*host, "HostActive true")) co_return false;
    start(*viewer, ex);
    if (!co_await wait_for_event(*viewer, "Connected true")) co_return false;
    if (!co_await wait_for_event(*host, "Connected true")) co_return false;
    if (!co_await wait_for_event(*viewer, "PeerClipboard true")) co_return false;
    co_return co_await wait_for_event(*host, "PeerClipboard true");
}

asio::awaitable<void> part(Side* host, Side* viewer) {
    host->close();
    viewer->close();
    EXPECT_TRUE(co_await wait_for_end(*viewer)) << "viewer did not end";
    EXPECT_TRUE(co_await wait_for_end(*host)) << "host did not end";
}

asio::awaitable<void> text_body(ClipboardSession* t, Side* host, Side* viewer) {
    CO_ASSERT(co_await meet(t, host, viewer), "the sides did not meet");
    using C = SessionCommand;

    // Viewer to host; the window puts it on the host's clipboard, and that write is the
    // program's own, so the clipboard watcher does not send it back.
    const std::string text = "Привет, буфер! \xF0\x9F\x98\x80";
    ClipboardSession::command(*viewer, C::SendClipboardText{text});
    CO_ASSERT(co_await wait_until(*host, clipboard_text(text)), "text did not reach the host");
    CO_ASSERT(set_clipboard_text(text), "clipboard not set");
    EXPECT_EQ(xclip_out("UTF8_STRING"), text);
    EXPECT_EQ(clipboard_sequence_number(), own_clipboard_sequence());

    // Host to viewer, exactly at the limit; one byte more is not sent at all.
    const std::string big(kClipboardTextLimit, 'q');
    ClipboardSession::command(*host, C::SendClipboardText{big});
    CO_ASSERT(co_await wait_until(*viewer, clipboard_text(big), 30s), "1 MiB text did not arrive");
    ClipboardSession::command(*viewer, C::SendClipboardText{big + "q"});
    ClipboardSession::command(*viewer, C::SendClipboardText{"после"});
    CO_ASSERT(co_await wait_until(*host, clipboard_text("после")), "marker did not arrive");
    EXPECT_EQ(clipboard_texts(*host), 2u);

    // With sharing off the host neither sends nor takes text, and tells the viewer so. The
    // viewer's own switch after its text is the host's sign that the text came before it.
    ClipboardSession::command(*host, C::SetClipboardSharing{false});
    CO_ASSERT(co_await wait_for_event(*viewer, "PeerClipboard false"), "sharing off not announced");
    ClipboardSession::command(*viewer, C::SendClipboardText{"пока выключено"});
    ClipboardSession::command(*host, C::SendClipboardText{"не уйдёт"});
    ClipboardSession::command(*viewer, C::SetClipboardSharing{false});
    // The first "false" came with the pairing.
    CO_ASSERT(co_await wait_for_count(*host, "PeerClipboard false", 2), "viewer's switch not seen");
    ClipboardSession::command(*viewer, C::SetClipboardSharing{true});
    ClipboardSession::command(*host, C::SetClipboardSharing{true});
    CO_ASSERT(co_await wait_for_count(*viewer, "PeerClipboard true", 2),
              "sharing on not announced");
    ClipboardSession::command(*viewer, C::SendClipboardText{"снова"});
    CO_ASSERT(co_await wait_until(*host, clipboard_text("снова")), "text after sharing on");
    EXPECT_FALSE(any_event(*host, clipboard_text("пока выключено")));
    EXPECT_FALSE(any_event(*viewer, clipboard_text("не уйдёт")));

    co_await part(host, viewer);
}

TEST_F(ClipboardSession, TextGoesBothWaysWithinItsLimit) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(text_body(this, host.get(), viewer.get()));
}

asio::awaitable<void> paste_body(ClipboardSession* t, Side* host, Side* viewer) {
    CO_ASSERT(co_await meet(t, host, viewer), "the sides did not meet");
    CO_ASSERT(co_await wait_until(*viewer, control_allowed()), "control not allowed");
    const std::string bytes(100000, 'x');
    const fs::path a = t->outgoing_file("отчёт 1.txt", bytes);
    const fs::path b = t->outgoing_file("b.bin", "второй");
    ClipboardSession::command(*viewer, SessionCommand::PasteFiles{{a, b}});

    // Ctrl+V is pressed once both files are stored and on the host's clipboard.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (t->injected.empty() && std::chrono::steady_clock::now() < until)
        co_await sleep_for(20ms);
    CO_ASSERT(t->injected.size() == 1, "no paste");
    EXPECT_EQ(t->injected[0], RemoteInput(KeyInput{"V", true, false, false}));
    const fs::path in = t->home.path() / "in";
    EXPECT_EQ(read_all(in / "отчёт 1.txt"), bytes);
    EXPECT_EQ(read_all(in / "b.bin"), "второй");
    EXPECT_EQ(xclip_out("text/uri-list"), encode_uri_list({in / "отчёт 1.txt", in / "b.bin"}));
    co_await part(host, viewer);
}

TEST_F(ClipboardSession, CopiedFilesArePastedOnTheHost) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(paste_body(this, host.get(), viewer.get()));
}

asio::awaitable<void> drop_body(ClipboardSession* t, Side* host, Side* viewer) {
    CO_ASSERT(co_await meet(t, host, viewer), "the sides did not meet");
    CO_ASSERT(co_await wait_until(*viewer, control_allowed()), "control not allowed");
    const fs::path file = t->outgoing_file("фото.jpg", std::string(50000, 'j'));
    ClipboardSession::command(*viewer, SessionCommand::DropFiles{{file}, 32768, 32768});

    const fs::path desktop = fs::canonical(t->home.path() / "Desktop");
    const std::string receipt = "Сохранено на другом ПК · " + (desktop / "фото.jpg").string();
    CO_ASSERT(co_await wait_until(*viewer, notice(receipt)),
              texts(*viewer) + " // host: " + texts(*host));
    EXPECT_EQ(read_all(desktop / "фото.jpg"), std::string(50000, 'j'));
    EXPECT_EQ(notices(*viewer), std::string("Определяем папку под указателем на другом ПК… | ") +
                                    "Отправляем в выбранное место… | " +
                                    "Передано файлов: 1 · ожидаем подтверждение записи | " +
                                    receipt + " | ");
    EXPECT_EQ(host->shared->drop_receipts.get().size(), 1u);
    // The host shares its clipboard: the dropped file is handed to its window for it.
    EXPECT_TRUE(any_event(*host, [&](const SessionEvent& e) {
        auto* f = e.get_if<SessionEvent::ClipboardFiles>();
        return f && f->paths == std::vector<fs::path>{desktop / "фото.jpg"};
    }));

    // A window under the pointer: the host cannot ask it for a folder, and says where to drop.
    Display* d = XOpenDisplay(nullptr);
    CO_ASSERT(d != nullptr, "no display");
    const int screen = DefaultScreen(d);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, DisplayWidth(d, screen),
                                   DisplayHeight(d, screen), 0, 0, 0);
    XMapWindow(d, w);
    XSync(d, 0);
    ClipboardSession::command(*viewer, SessionCommand::DropFiles{{file}, 32768, 32768});
    const std::string refused = drop_failed_text(kDropElsewhereText);
    CO_ASSERT(co_await wait_until(*viewer, notice(refused)), notices(*viewer));
    XCloseDisplay(d);

    // Once the owner takes control back, the viewer does not even ask where to drop.
    host->shared->allow_control.store(false);
    ClipboardSession::command(*host, SessionCommand::ControlPermissionChanged{});
    CO_ASSERT(co_await wait_until(*viewer,
                                  [](const SessionEvent& e) {
                                      auto* c = e.get_if<SessionEvent::ControlAllowed>();
                                      return c && !c->allowed;
                                  }),
              "revocation not seen");
    ClipboardSession::command(*viewer, SessionCommand::DropFiles{{file}, 100, 100});
    CO_ASSERT(co_await wait_until(*viewer, notice(std::string(kDropNeedsControlText))),
              notices(*viewer));
    co_await part(host, viewer);
}

TEST_F(ClipboardSession, DropOnThePictureLandsOnTheHostDesktop) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(drop_body(this, host.get(), viewer.get()));
}

// Control taken back while a file of a paste or a drop is on its way: the host stops taking it
// (its partial file gone, the transfer shown as revoked rather than saved), the viewer is told,
// and nothing is pasted or left on the host's desktop.
asio::awaitable<void> revoke_body(ClipboardSession* t, Side* host, Side* viewer) {
    CO_ASSERT(co_await meet(t, host, viewer), "the sides did not meet");
    const fs::path in = t->home.path() / "in";
    const fs::path desktop = t->home.path() / "Desktop";
    const auto in_flight = [&] {
        auto snap = host->shared->incoming_status.snapshot();
        return snap && !snap->finish_text && snap->done >= 100'000;
    };
    const auto host_finish = [&] {
        auto snap = host->shared->incoming_status.snapshot();
        return snap && snap->finish_text ? *snap->finish_text : std::string("(none)");
    };
    struct Case {
        const char* what;
        std::string name;
        std::function<SessionCommand::Value(const fs::path&)> start;
    };
    const Case cases[] = {
        {"paste", "вставка.bin", [](const fs::path& p) { return SessionCommand::PasteFiles{{p}}; }},
        {"drop", "сброс.bin",
         [](const fs::path& p) { return SessionCommand::DropFiles{{p}, 32768, 32768}; }},
    };
    std::size_t granted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host->shared->allow_control.store(true);
        ClipboardSession::command(*host, SessionCommand::ControlPermissionChanged{});
        CO_ASSERT(co_await wait_for_count(*viewer, "ControlAllowed true", ++granted),
                  "control not allowed");
        // Several seconds of data at the pacer's rate: the revocation comes mid-file.
        const fs::path file = t->outgoing_file(c.name, std::string(3'000'000, 'r'));
        ClipboardSession::command(*viewer, c.start(file));
        CO_ASSERT(co_await eventually(in_flight), texts(*viewer) + " // host: " + texts(*host));

        host->shared->allow_control.store(false);
        ClipboardSession::command(*host, SessionCommand::ControlPermissionChanged{});
        CO_ASSERT(co_await eventually([&] { return host_finish() == kControlRevokedText; }),
                  host_finish());
        EXPECT_FALSE(host->shared->incoming_pending.load());
        // The rest of the file's data is ignored; the viewer's sender finishes its file.
        CO_ASSERT(co_await eventually([&] {
                      auto snap = viewer->shared->outgoing_status.snapshot();
                      return snap && snap->finish_text;
                  }, 30s),
                  "the sender did not finish");
        // The end of the file's data does not turn it into a saved one.
        EXPECT_NE(host_finish(), "Сохранён");
    }
    // The drop's sender heard the refusal, and the receipt names it.
    const std::string refused = drop_failed_text(kControlRevokedText);
    const std::string receipt =
        drop_receipt_text(DesktopDropReceipt{0, std::nullopt, std::string(kControlRevokedText)});
    CO_ASSERT(co_await wait_until(*viewer, notice(refused)), notices(*viewer));
    CO_ASSERT(co_await wait_until(*viewer, notice(receipt)), notices(*viewer));
    // The drop's batch came after the paste's end on the same stream: nothing was pasted.
    EXPECT_TRUE(t->injected.empty());
    EXPECT_FALSE(any_event(*host, [](const SessionEvent& e) {
        return e.is<SessionEvent::FileReceived>() || e.is<SessionEvent::ClipboardFiles>();
    }));
    EXPECT_TRUE(fs::is_empty(in)) << "partial files are removed";
    EXPECT_TRUE(fs::is_empty(desktop));
    co_await part(host, viewer);
}

TEST_F(ClipboardSession, TakingControlBackStopsThePastedOrDroppedFileInFlight) {
    auto host = side(SessionRole::Host);
    auto viewer = side(SessionRole::Viewer);
    run(revoke_body(this, host.get(), viewer.get()), 90s);
}

// A window of a program that takes drops (as a file manager's does), covering the host's screen;
// it records what it was given into `record` and copies accepted files into `folder`.
class DropWindow {
public:
    DropWindow(const fs::path& record, const fs::path& folder, bool accept) : record_(record) {
        pid_ = test::spawn({QM_XDND_TARGET, record.string(), folder.string(), accept ? "accept" : "refuse"});
    }
    ~DropWindow() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool shown() const {
        return pid_ > 0 &&
               test::eventually([&] { return test::read_text(record_).find("ready") != std::string::npos; }, 20s);
    }
    std::string record() const { return test::read_text(record_); }

private:
    fs::path record_;
    pid_t pid_ = -1;
};

asio::awaitable<void> window_drop_body(ClipboardSession* t, Side* host, Side* viewer, const DropWindow* window,
                                       fs::path folder, bool accept) {
    CO_ASSERT(co_await meet(t, host, viewer), "the sides did not meet");
    CO_ASSERT(co_await wait_until(*viewer, control_allowed()), "control not allowed");
    // A blank and Cyrillic in the name: the list the window reads carries escaped file URIs.
    const std::string content(70000, 'w');
    const fs::path file = t->outgoing_file("отчёт 1.txt", content);
    ClipboardSession::command(*viewer, SessionCommand::DropFiles{{file}, 32768, 32768});

    const std::string receipt = accept ? "Сохранено на другом ПК · отчёт 1.txt"
                                       : "Файл не сохранён · " + std::string(kDropElsewhereText);
    CO_ASSERT(co_await wait_until(*viewer, notice(receipt), 40s), texts(*viewer) + " // host: " + texts(*host));
    const std::string record = window->record();
    EXPECT_NE(record.find("enter 5 text/uri-list"), std::string::npos) << record;
    EXPECT_NE(record.find("position XdndActionCopy"), std::string::npos) << record;
    if (!accept) {
        EXPECT_NE(record.find("leave"), std::string::npos) << record;
        EXPECT_EQ(record.find("drop"), std::string::npos) << record;
        EXPECT_FALSE(fs::exists(folder / "отчёт 1.txt"));
        co_await part(host, viewer);
        co_return;
    }
    // The window copied the file from where the host received it: a private folder of its own,
    // not the desktop.
    EXPECT_EQ(read_all(folder / "отчёт 1.txt"), content);
    const auto at = record.find("drop file://");
    CO_ASSERT(at != std::string::npos, record);
    std::string uri = record.substr(at + 5, record.find('\n', at) - at - 5);
    EXPECT_NE(uri.find("%D0%BE%D1%82%D1%87%D1%91%D1%82%201.txt"), std::string::npos) << uri;
    EXPECT_NE(record.find("finished 1"), std::string::npos) << record;
    const fs::path desktop = fs::canonical(t->home.path() / "Desktop");
    EXPECT_FALSE(fs::exists(desktop / "отчёт 1.txt"));
    co_await part(host, viewer);
}

TEST_F(ClipboardSession, DropOnAFileManagerWindowIsHandedToIt) {
    for (const bool accept : {true, false}) {
        SCOPED_TRACE(accept ? "the window takes the file" : "the window refuses it");
        const fs::path folder = home.path() / (accept ? "taken" : "refused");
        fs::create_directories(folder);
        DropWindow window(home.path() / (accept ? "taken.log" : "refused.log"), folder, accept);
        ASSERT_TRUE(window.shown()) << "the drop window did not show";
        auto host = side(SessionRole::Host);
        auto viewer = side(SessionRole::Viewer);
        run(window_drop_body(this, host.get(), viewer.get(), &window, folder, accept));
    }
}

}  // namespace
}  // namespace qm::session_test
