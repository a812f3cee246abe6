#include "file_transfer/partial_file_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_transfer/file_names.h"
#include "test_files.h"

namespace qm {
namespace {

using test::TempFolder;

constexpr std::size_t kChunk = 8192;

// Sends data[from, to) in sender-sized chunks through the chunk job, as the session loop does.
void send_range(PartialFileReceiver& receiver, ByteView data, std::size_t from, std::size_t to) {
    for (std::size_t pos = from; pos < to;) {
        const std::size_t n = std::min(kChunk, to - pos);
        auto next = write_received_chunk(test::chunk_message(pos, data.subspan(pos, n)), pos,
                                         std::move(receiver));
        ASSERT_TRUE(next) << next.error().text;
        receiver = std::move(*next);
        pos += n;
    }
}

TEST(PartialFileReceiver, ResumesFromPartialFileToIdenticalBytes) {
    const Bytes data = test::pattern_bytes(300000, 1);
    for (bool saved_state : {false, true}) {
        SCOPED_TRACE(saved_state ? "with the saved hash state" : "hashing the partial file");
        TempFolder folder;
        const OfferedFile offer = test::offer_for("r-0123abcd", "report.pdf", data);
        std::optional<ReceiverResumeState> state;
        {
            auto first = PartialFileReceiver::open(folder.path(), offer);
            ASSERT_TRUE(first) << first.error().text;
            EXPECT_EQ(first->confirmed(), 0u);
            send_range(*first, data, 0, 13 * kChunk);
            state = first->resume_state();
        }  // the link broke: the receiver is dropped, its partial file stays
        EXPECT_EQ(test::folder_names(folder.path()),
                  std::vector<std::string>{".r-0123abcd.quillmarch-part"});
        EXPECT_EQ(std::filesystem::file_size(folder / ".r-0123abcd.quillmarch-part"), 13 * kChunk);

        auto second =
            PartialFileReceiver::open(folder.path(), offer, saved_state ? &*state : nullptr);
        ASSERT_TRUE(second) << second.error().text;
        EXPECT_EQ(second->confirmed(), 13 * kChunk);
        send_range(*second, data, 13 * kChunk, data.size());
        auto path = std::move(*second).finish();
        ASSERT_TRUE(path) << path.error().text;
        EXPECT_EQ(*path, folder / "report.pdf");
        EXPECT_EQ(test::read_file(*path), data);
        EXPECT_EQ(test::folder_names(folder.path()), std::vector<std::string>{"report.pdf"});
    }
}

// A partial file that already holds every byte needs only the finish.
TEST(PartialFileReceiver, CompletePartialFileNeedsOnlyFinish) {
    TempFolder folder;
    const Bytes data = test::pattern_bytes(5000, 2);
    test::write_file(folder / ".done.quillmarch-part", data);
    auto receiver =
        PartialFileReceiver::open(folder.path(), test::offer_for("done", "a.bin", data));
    ASSERT_TRUE(receiver) << receiver.error().text;
    EXPECT_EQ(receiver->confirmed(), data.size());
    auto path = std::move(*receiver).finish();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(test::read_file(*path), data);
}

// A saved hash state must not be trusted for a partial file that changed after it was taken:
// trusting it would give a wrong file the final name.
TEST(PartialFileReceiver, SavedStateIsIgnoredWhenPartialFileChanged) {
    TempFolder folder;
    const Bytes data = test::pattern_bytes(100000, 3);
    const OfferedFile offer = test::offer_for("t1", "x.bin", data);
    std::optional<ReceiverResumeState> state;
    {
        auto receiver = PartialFileReceiver::open(folder.path(), offer);
        ASSERT_TRUE(receiver);
        send_range(*receiver, data, 0, 4 * kChunk);
        state = receiver->resume_state();
    }
    ASSERT_TRUE(state);
    {
        // Same size, one byte changed, a different modification time.
        const int fd = ::open((folder / ".t1.quillmarch-part").c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        const std::uint8_t flipped = static_cast<std::uint8_t>(data[77] ^ 0x40);
        ASSERT_EQ(::pwrite(fd, &flipped, 1, 77), 1);
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
        ASSERT_EQ(::futimens(fd, times), 0);
        ::close(fd);
    }
    auto receiver = PartialFileReceiver::open(folder.path(), offer, &*state);
    ASSERT_TRUE(receiver) << receiver.error().text;
    send_range(*receiver, data, 4 * kChunk, data.size());
    auto path = std::move(*receiver).finish();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().text, "received file SHA-256 does not match");
    EXPECT_TRUE(test::folder_names(folder.path()).empty());
}

// Corruption in a chunk, or in the partial file between two sessions, is caught by the hash;
// the partial file goes, and no final file appears.
TEST(PartialFileReceiver, CorruptionIsCaughtByTheHash) {
    const Bytes data = test::pattern_bytes(70000, 4);
    {
        SCOPED_TRACE("corrupted chunk");
        TempFolder folder;
        auto receiver =
            PartialFileReceiver::open(folder.path(), test::offer_for("c1", "f.bin", data));
        ASSERT_TRUE(receiver);
        Bytes bad = data;
        bad[5 * kChunk + 100] ^= 1;
        send_range(*receiver, bad, 0, bad.size());
        auto path = std::move(*receiver).finish();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().text, "received file SHA-256 does not match");
        EXPECT_TRUE(test::folder_names(folder.path()).empty());
    }
    {
        SCOPED_TRACE("partial file altered before the resume");
        TempFolder folder;
        Bytes prefix(data.begin(), data.begin() + 3 * kChunk);
        prefix[10] ^= 0x80;
        test::write_file(folder / ".c2.quillmarch-part", prefix);
        auto receiver =
            PartialFileReceiver::open(folder.path(), test::offer_for("c2", "f.bin", data));
        ASSERT_TRUE(receiver);
        ASSERT_EQ(receiver->confirmed(), prefix.size());
        send_range(*receiver, data, prefix.size(), data.size());
        auto path = std::move(*receiver).finish();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().text, "received file SHA-256 does not match");
        EXPECT_TRUE(test::folder_names(folder.path()).empty());
    }
    {
        SCOPED_TRACE("empty file with a wrong digest");
        TempFolder folder;
        OfferedFile offer = test::offer_for("c3", "empty", {});
        (*offer.sha256)[0] ^= 1;
        auto receiver = PartialFileReceiver::open(folder.path(), offer);
        ASSERT_TRUE(receiver);
        auto path = std::move(*receiver).finish();
        ASSERT_FALSE(path);
        EXPECT_EQ(path.error().text, "received file SHA-256 does not match");
        EXPECT_TRUE(test::folder_names(folder.path()).empty());
    }
}

// Offers a peer could send to escape the folder or break the receiver. None may create
// anything, not even the target folder.
TEST(PartialFileReceiver, RefusesHostileOffers) {
    const std::string path_error = "file name must not contain a path";
    const std::string id_error = "invalid transfer identifier";
    struct Case {
        std::string id;
        std::string name;
        std::uint64_t entries;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"t", "", 1, path_error},
        {"t", ".", 1, path_error},
        {"t", "..", 1, path_error},
        {"t", "a/b", 1, path_error},
        {"t", "/etc/passwd", 1, path_error},
        {"t", "../escape", 1, path_error},
        {"t", "..\\escape", 1, path_error},
        {"t", "dir\\file", 1, path_error},
        {"t", "C:evil.txt", 1, path_error},
        {"t", "z:", 1, path_error},
        {"t", std::string("nul\0byte", 8), 1, path_error},
        {"t", "tab\tname", 1, path_error},
        {"t", "line\nbreak", 1, path_error},
        {"t", "escape\x1b[0m", 1, path_error},
        {"t", "del\x7f", 1, path_error},
        {"t", "c1\xc2\x85", 1, path_error},                // U+0085, a C1 control
        {"t", "photo\xe2\x80\xaegpj.exe", 1, path_error},  // U+202E, right-to-left override
        {"t", "a\xe2\x80\xaaz", 1, path_error},            // U+202A, the first embedding
        {"t", "a\xe2\x80\xadz", 1, path_error},            // U+202D
        {"t", "a\xe2\x81\xa6z", 1, path_error},            // U+2066, the first isolate
        {"t", "a\xe2\x81\xa9z", 1, path_error},            // U+2069, pop directional isolate
        {"t", "bad\xff", 1, path_error},                   // not UTF-8
        {"t", "overlong\xc0\xaf", 1, path_error},          // "/" spelled as an overlong sequence
        {"t", std::string(256, 'a'), 1, path_error},
        {"", "ok.txt", 1, id_error},
        {std::string(65, 'a'), "ok.txt", 1, id_error},
        {"a.b", "ok.txt", 1, id_error},
        {"../x", "ok.txt", 1, id_error},
        {"a/b", "ok.txt", 1, id_error},
        {"a b", "ok.txt", 1, id_error},
        {"r-\xc3\xbc", "ok.txt", 1, id_error},
        {"t", "ok.txt", 0, "preview receiver accepts one file per transfer"},
        {"t", "ok.txt", 2, "preview receiver accepts one file per transfer"},
    };
    TempFolder root;
    const auto target = root / "incoming";
    for (const auto& c : cases) {
        SCOPED_TRACE("id '" + c.id + "' name '" + c.name + "'");
        auto receiver = PartialFileReceiver::open(
            target, OfferedFile{c.id, c.name, 10, c.entries, std::nullopt});
        ASSERT_FALSE(receiver);
        EXPECT_EQ(receiver.error().text, c.error);
        EXPECT_FALSE(std::filesystem::exists(target));
    }
}

// Names at the edges of what is allowed arrive under exactly that name.
TEST(PartialFileReceiver, AcceptsPlainNamesAtTheLimits) {
    const Bytes data = test::pattern_bytes(10, 5);
    const std::vector<std::string> names = {
        std::string(255, 'n'), "...", ".hidden", "Отчёт за май.pdf", "1:2", "C", "a  b",
        // Right-to-left letters are text, and the neighbours of the bidirectional controls
        // (U+2029, U+202F, U+2065, U+206A) are no such controls.
        "שלום.txt", "a\xe2\x80\xa9z", "a\xe2\x80\xafz", "a\xe2\x81\xa5z", "a\xe2\x81\xaaz"};
    TempFolder folder;
    int id = 0;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto receiver = PartialFileReceiver::open(
            folder.path(), test::offer_for("n" + std::to_string(id++), name, data));
        ASSERT_TRUE(receiver) << receiver.error().text;
        ASSERT_TRUE(receiver->write_chunk(0, data));
        auto path = std::move(*receiver).finish();
        ASSERT_TRUE(path) << path.error().text;
        EXPECT_EQ(*path, folder / name);
        EXPECT_EQ(test::read_file(*path), data);
    }
    // The 64-character id is the longest accepted.
    auto longest =
        PartialFileReceiver::open(folder.path(), test::offer_for(std::string(64, 'Z'), "x", data));
    EXPECT_TRUE(longest) << longest.error().text;
}

// Whatever already lies under the partial file's name is never followed or written through.
TEST(PartialFileReceiver, RefusesPlantedPartialFiles) {
    TempFolder root;
    const auto folder = root / "in";
    std::filesystem::create_directory(folder);
    const Bytes outside_data = test::pattern_bytes(50, 6);
    const auto outside = root / "outside.txt";
    test::write_file(outside, outside_data);
    const OfferedFile offer{"p1", "f.bin", 100, 1, std::nullopt};
    const auto partial = folder / ".p1.quillmarch-part";

    struct Case {
        const char* what;
        void (*plant)(const std::filesystem::path& partial, const std::filesystem::path& outside);
        const char* error;
    };
    const Case cases[] = {
        {"link to a file",
         [](const auto& p, const auto& o) { std::filesystem::create_symlink(o, p); },
         "Too many levels of symbolic links"},
        {"dangling link",
         [](const auto& p, const auto& o) {
             std::filesystem::create_symlink(o.string() + ".new", p);
         },
         "Too many levels of symbolic links"},
        {"folder", [](const auto& p, const auto&) { std::filesystem::create_directory(p); },
         "Is a directory"},
        {"fifo", [](const auto& p, const auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "partial file is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(partial, outside);
        auto receiver = PartialFileReceiver::open(folder, offer);
        ASSERT_FALSE(receiver);
        EXPECT_EQ(receiver.error().text, c.error);
        EXPECT_EQ(test::read_file(outside), outside_data);
        EXPECT_FALSE(std::filesystem::exists(outside.string() + ".new"));
        std::filesystem::remove(partial);
    }

    // Longer than the offer: refused, and kept.
    test::write_file(partial, test::pattern_bytes(101, 7));
    auto receiver = PartialFileReceiver::open(folder, offer);
    ASSERT_FALSE(receiver);
    EXPECT_EQ(receiver.error().text, "partial file is larger than the offer");
    EXPECT_EQ(std::filesystem::file_size(partial), 101u);
}

TEST(PartialFileReceiver, RefusedChunksChangeNothing) {
    TempFolder folder;
    const Bytes data = test::pattern_bytes(3 * kChunk, 8);
    auto receiver = PartialFileReceiver::open(folder.path(), test::offer_for("k", "k.bin", data));
    ASSERT_TRUE(receiver);
    send_range(*receiver, data, 0, kChunk);
    const auto partial = receiver->partial_path();

    struct Case {
        std::uint64_t offset;
        std::size_t length;
        const char* error;
    };
    const Case cases[] = {
        {0, 10, "chunk offset does not match the confirmed offset"},           // behind
        {kChunk - 1, 10, "chunk offset does not match the confirmed offset"},  // overlapping
        {kChunk + 1, 10, "chunk offset does not match the confirmed offset"},  // ahead
        {kChunk, 2 * kChunk + 1, "chunk exceeds the offered file size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const Bytes junk(c.length, 0xEE);
        auto result = receiver->write_chunk(c.offset, junk);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text, c.error);
        EXPECT_EQ(receiver->confirmed(), kChunk);
        EXPECT_EQ(std::filesystem::file_size(partial), kChunk);
    }
    // A chunk message shorter than its header is refused before anything is written.
    auto short_message = write_received_chunk(Bytes(15, 0), kChunk, std::move(*receiver));
    ASSERT_FALSE(short_message);
    EXPECT_EQ(short_message.error().text, "chunk message is too short");
    EXPECT_EQ(std::filesystem::file_size(partial), kChunk);

    // Finishing early keeps the partial file, and a later offer resumes from it.
    auto again = PartialFileReceiver::open(folder.path(), test::offer_for("k", "k.bin", data));
    ASSERT_TRUE(again);
    auto early = std::move(*again).finish();
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().text, "file transfer is incomplete");
    auto resumed = PartialFileReceiver::open(folder.path(), test::offer_for("k", "k.bin", data));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->confirmed(), kChunk);
    send_range(*resumed, data, kChunk, data.size());
    auto path = std::move(*resumed).finish();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(test::read_file(*path), data);
}

// The final name takes the first free " (n)" name and never replaces what is there, a link or
// a folder included.
TEST(PartialFileReceiver, FinalNameNeverReplacesAnEntry) {
    const Bytes data = test::pattern_bytes(1000, 9);
    const Bytes old_data = test::pattern_bytes(20, 10);
    struct Case {
        const char* display_name;
        std::vector<const char*> files;
        const char* link;  // a dangling link of this name, if any
        const char* dir;   // a folder of this name, if any
        const char* final_name;
    };
    const Case cases[] = {
        {"report.pdf", {}, nullptr, nullptr, "report.pdf"},
        {"report.pdf", {"report.pdf"}, nullptr, nullptr, "report (2).pdf"},
        {"report.pdf", {"report.pdf", "report (2).pdf"}, nullptr, nullptr, "report (3).pdf"},
        {"notes", {"notes"}, nullptr, nullptr, "notes (2)"},
        {"report.pdf", {}, "report.pdf", nullptr, "report (2).pdf"},
        {"report.pdf", {}, nullptr, "report.pdf", "report (2).pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.final_name);
        TempFolder folder;
        for (const char* name : c.files) test::write_file(folder / name, old_data);
        if (c.link) std::filesystem::create_symlink(folder / "nowhere", folder / c.link);
        if (c.dir) std::filesystem::create_directory(folder / c.dir);
        auto receiver =
            PartialFileReceiver::open(folder.path(), test::offer_for("f", c.display_name, data));
        ASSERT_TRUE(receiver);
        ASSERT_TRUE(receiver->write_chunk(0, data));
        auto path = std::move(*receiver).finish();
        ASSERT_TRUE(path) << path.error().text;
        EXPECT_EQ(*path, folder / c.final_name);
        EXPECT_EQ(test::read_file(*path), data);
        for (const char* name : c.files) EXPECT_EQ(test::read_file(folder / name), old_data);
        if (c.link) {
            EXPECT_TRUE(std::filesystem::is_symlink(folder / c.link));
        }
        if (c.dir) {
            EXPECT_TRUE(std::filesystem::is_directory(folder / c.dir));
        }
        EXPECT_FALSE(std::filesystem::exists(folder / "nowhere"));
        EXPECT_FALSE(std::filesystem::exists(folder / ".f.quillmarch-part"));
    }
}

TEST(PartialFileReceiver, DiscardDeletesThePartialFile) {
    TempFolder folder;
    const Bytes data = test::pattern_bytes(100, 11);
    for (bool already_gone : {false, true}) {
        SCOPED_TRACE(already_gone);
        auto receiver =
            PartialFileReceiver::open(folder.path(), test::offer_for("d", "d.bin", data));
        ASSERT_TRUE(receiver);
        ASSERT_TRUE(receiver->write_chunk(0, ByteView(data).first(40)));
        if (already_gone) std::filesystem::remove(receiver->partial_path());
        auto discarded = std::move(*receiver).discard();
        EXPECT_TRUE(discarded) << discarded.error().text;
        EXPECT_FALSE(receiver->is_open());
        EXPECT_TRUE(test::folder_names(folder.path()).empty());
    }
}

TEST(PartialFileReceiver, CreatesMissingFolders) {
    TempFolder root;
    const auto folder = root / "a" / "b" / "c";
    auto receiver =
        PartialFileReceiver::open(folder, OfferedFile{"m", "m.txt", 0, 1, std::nullopt});
    ASSERT_TRUE(receiver) << receiver.error().text;
    auto path = std::move(*receiver).finish();
    ASSERT_TRUE(path) << path.error().text;
    EXPECT_EQ(*path, folder / "m.txt");
    EXPECT_EQ(std::filesystem::file_size(*path), 0u);
}

}  // namespace
}  // namespace qm
