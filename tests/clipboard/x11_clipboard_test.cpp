// The clipboard layer against a real X server (Xvfb) and a real other client (xclip): what we
// put on CLIPBOARD is read back by xclip, what xclip puts there is read by us, large data goes
// in INCR steps both ways, and our own writes are told apart from other owners' changes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "file_clipboard/clipboard.h"
#include "platform/temp_home.h"
#include "platform/x11_clipboard.h"

// Last: Xlib's macros would rename names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
        auto opened = X11Clipboard::open();
        ASSERT_TRUE(opened) << opened.error().text;
        clipboard = std::move(*opened);
    }

    // What xclip reads from CLIPBOARD as this target (it exits at once when nobody owns it).
    static std::string xclip_out(const std::string& target) {
        std::string command = "timeout 10 xclip -o -selection clipboard -t '" + target + "' 2>/dev/null";
        std::string out;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[65536];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
            ::pclose(pipe);
        }
        return out;
    }

    // Lets xclip own CLIPBOARD with these bytes as this target; it stays in the background until
    // it loses the selection or the X server ends. Waits until our counter has seen the change.
    void xclip_in(const std::string& bytes, const std::string& target) {
        const auto file = folder.path() / "in.bin";
        test::write_text(file, bytes);
        const std::uint32_t before = clipboard->sequence();
        std::string command = "xclip -i -selection clipboard -t '" + target + "' < '" + file.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (clipboard->sequence() == before && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_NE(clipboard->sequence(), before) << "no owner change seen";
    }

    test::TempFolder folder;
    std::unique_ptr<X11Clipboard> clipboard;
};

TEST_F(X11ClipboardTest, TextWeSetIsReadByAnotherClient) {
    const std::string text = "Привет, буфер! \xF0\x9F\x98\x80";
    ASSERT_TRUE(clipboard->set_text(text));
    EXPECT_TRUE(clipboard->owns());
    EXPECT_EQ(xclip_out("UTF8_STRING"), text);
    EXPECT_EQ(xclip_out("text/plain;charset=utf-8"), text);
    const std::string targets = xclip_out("TARGETS");
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    EXPECT_EQ(targets.find("text/uri-list"), std::string::npos) << targets;
    auto own = clipboard->read_text();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->text, text);
}

TEST_F(X11ClipboardTest, FilesWeSetAreReadAsBothListFormats) {
    const std::vector<fs::path> paths = {"/home/u/a b.txt", "/home/u/Отчёт #1.pdf"};
    ASSERT_TRUE(clipboard->set_files(paths));
    EXPECT_EQ(xclip_out("text/uri-list"),
              "file:///home/u/a%20b.txt\r\nfile:///home/u/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%231.pdf\r\n");
    EXPECT_EQ(xclip_out("x-special/gnome-copied-files"),
              "copy\nfile:///home/u/a%20b.txt\nfile:///home/u/%D0%9E%D1%82%D1%87%D1%91%D1%82%20%231.pdf");
    EXPECT_EQ(xclip_out("UTF8_STRING"), "");  // a file list offers no text

    // Another connection (as another program would) sees the files and no text.
    auto other = X11Clipboard::open();
    ASSERT_TRUE(other);
    auto files = (*other)->read_files();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->paths, paths);
    auto text = (*other)->read_text();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->text);
    auto own = clipboard->read_text();
    ASSERT_TRUE(own);
    EXPECT_FALSE(own->text);
}

TEST_F(X11ClipboardTest, TextAndFilesSetByAnotherClientAreRead) {
    xclip_in("из другой программы", "UTF8_STRING");
    EXPECT_FALSE(clipboard->owns());
    auto text = clipboard->read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "из другой программы");
    EXPECT_EQ(text->sequence, clipboard->sequence());

    xclip_in("# copied\r\nfile:///srv/a%20b.txt\r\nhttps://example.org/x\r\nfile:///srv/c\r\n", "text/uri-list");
    auto files = clipboard->read_files();
    ASSERT_TRUE(files);
    EXPECT_EQ(files->paths, (std::vector<fs::path>{"/srv/a b.txt", "/srv/c"}));
    auto hidden = clipboard->read_text();
    ASSERT_TRUE(hidden);
    EXPECT_FALSE(hidden->text);  // files hide text

    // A list of web links alone is not a file list: it hides nothing and gives no files.
    xclip_in("https://example.org/x\r\n", "text/uri-list");
    files = clipboard->read_files();
    ASSERT_TRUE(files);
    EXPECT_TRUE(files->paths.empty());

    xclip_in("\xC3\x28 broken", "UTF8_STRING");
    text = clipboard->read_text();
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->text);  // not UTF-8
}

TEST_F(X11ClipboardTest, LargeTextGoesBothWays) {
    // 1 MiB of two-byte letters and ASCII: above the step size, so INCR both ways.
    std::string big;
    while (big.size() + 2 <= kMaxClipboardTextBytes) big += (big.size() % 3 == 0) ? "ж" : "q";
    while (big.size() < kMaxClipboardTextBytes) big += 'q';
    ASSERT_EQ(big.size(), kMaxClipboardTextBytes);

    ASSERT_TRUE(clipboard->set_text(big));
    const std::string out = xclip_out("UTF8_STRING");
    EXPECT_EQ(out.size(), big.size());
    EXPECT_TRUE(out == big);

    xclip_in(big, "UTF8_STRING");
    auto text = clipboard->read_text(5s);
    ASSERT_TRUE(text);
    ASSERT_TRUE(text->text);
    EXPECT_TRUE(*text->text == big);

    xclip_in(big + "q", "UTF8_STRING");  // one byte too many
    text = clipboard->read_text(5s);
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->text);
}

TEST_F(X11ClipboardTest, OwnWritesAreToldFromOtherChanges) {
    EXPECT_EQ(clipboard->own_sequence(), 0u);
    const std::uint32_t start = clipboard->sequence();
    ASSERT_TRUE(clipboard->set_text("first"));
    const std::uint32_t after_first = clipboard->sequence();
    EXPECT_GT(after_first, start);
    EXPECT_EQ(clipboard->own_sequence(), after_first);  // our write, not an outside change

    ASSERT_TRUE(clipboard->set_files({"/a"}));
    EXPECT_GT(clipboard->sequence(), after_first);
    EXPECT_EQ(clipboard->own_sequence(), clipboard->sequence());

    // Another owner: the counter moves past our number and we no longer own the selection.
    xclip_in("theirs", "UTF8_STRING");
    EXPECT_NE(clipboard->sequence(), clipboard->own_sequence());
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (clipboard->owns() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(clipboard->owns());
    auto text = clipboard->read_text();
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text, "theirs");

    // A second connection sees our later write as an outside change of its own counter.
    auto other = X11Clipboard::open();
    ASSERT_TRUE(other);
    const std::uint32_t other_before = (*other)->sequence();
    ASSERT_TRUE(clipboard->set_text("again"));
    const auto until = std::chrono::steady_clock::now() + 2s;
    while ((*other)->sequence() == other_before && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE((*other)->sequence(), other_before);
    EXPECT_EQ((*other)->own_sequence(), 0u);
}

TEST_F(X11ClipboardTest, AnOwnerThatNeverAnswersTimesOut) {
    // A client that takes CLIPBOARD and never answers requests.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const std::uint32_t before = clipboard->sequence();
    XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
    XSync(d, False);
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (clipboard->sequence() == before && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const auto start = std::chrono::steady_clock::now();
    auto text = clipboard->read_text(300ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->text);
    EXPECT_LT(took, 2s);
    XCloseDisplay(d);

    // The owner went away: the clipboard works again.
    ASSERT_TRUE(clipboard->set_text("back"));
    EXPECT_EQ(xclip_out("UTF8_STRING"), "back");
}

// ---- the drop target ------------------------------------------------------------------------

TEST(X11DropTarget, DesktopOrWindowUnderThePoint) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    test::TempFolder home;
    test::ScopedEnv env;
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home.path() / ".config").string());
    fs::create_directory(home.path() / "Desktop");

    // The bare screen is the desktop.
    auto found = find_drop_folder_at_point(32768, 32768);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->folder, fs::canonical(home.path() / "Desktop"));

    // A window over the top-left quarter: a drop there cannot name a folder.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 960, 540, 0, 0, 0);
    XMapWindow(d, w);
    XSync(d, False);
    auto on_window = find_drop_folder_at_point(1000, 1000);
    ASSERT_FALSE(on_window);
    EXPECT_EQ(on_window.error().text, kDropElsewhereText);
    EXPECT_EQ(drop_spot_at(60000, 60000), DropSpot::Desktop);

    // The same window marked as the desktop takes the drop.
    Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    long desktop = static_cast<long>(XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False));
    XChangeProperty(d, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&desktop), 1);
    XSync(d, False);
    EXPECT_EQ(drop_spot_at(1000, 1000), DropSpot::Desktop);
    XCloseDisplay(d);
}

}  // namespace
}  // namespace qm
