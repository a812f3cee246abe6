// The version-1 batch formats and sequences, the file-list encodings and the drop messages:
// pure logic over real files in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_clipboard/clipboard.h"
#include "file_clipboard/file_batch.h"
#include "file_transfer/sha256.h"
#include "platform/temp_home.h"
#include "platform/x11_clipboard.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::TempFolder;
using test::write_text;

// Records what a job hands to the loop; can close after a number of messages or change a file
// when the first chunk goes out.
struct Recorder {
    std::vector<Bytes> messages;
    std::vector<fs::path> delivered;
    std::vector<std::string> failed;
    std::vector<std::string> order;  // tags and reports in the order they came
    int fail_after = -1;             // message hand-overs that succeed before the channel breaks
    bool closed = false;
    std::function<void()> on_first_chunk;

    BatchSink sink() {
        BatchSink s;
        s.message = [this](Bytes m) -> Result<void> {
            if (fail_after == 0) {
                closed = true;
                return fail(ErrorKind::Other, "closed");
            }
            if (fail_after > 0) --fail_after;
            std::string text(as_text(m));
            std::string tag = text;
            if (text.starts_with(kFileOfferV1Tag)) tag = std::string(kFileOfferV1Tag);
            if (text.starts_with(kFileChunkTag)) {
                tag = std::string(kFileChunkTag);
                if (on_first_chunk) std::exchange(on_first_chunk, nullptr)();
            }
            order.push_back(tag);
            messages.push_back(std::move(m));
            return {};
        };
        s.delivered = [this](const fs::path& p, std::uint64_t, fs::file_time_type) -> Result<void> {
            order.push_back("delivered");
            delivered.push_back(p);
            return {};
        };
        s.failed = [this](std::string t) -> Result<void> {
            order.push_back("failed");
            failed.push_back(std::move(t));
            return {};
        };
        s.closed = [this] { return closed; };
        return s;
    }
};

std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
}

FileOffer offer_of(const Bytes& message) {
    auto offer = read_file_offer(ByteView(message).subspan(kFileOfferV1Tag.size()));
    EXPECT_TRUE(offer.has_value());
    return offer.value_or(FileOffer{});
}

TEST(FileBatch, CopyBatchOfOneFileSendsWrappedOfferChunksAndEnd) {
    TempFolder dir;
    const auto file = dir.path() / "report.bin";
    const std::string content = pattern_bytes(70000);
    write_text(file, content);
    Recorder r;
    send_file_batch(FileBatch{{file}, TransferKind::CopyPaste, {}}, r.sink());

    EXPECT_EQ(r.order, (std::vector<std::string>{"QMCOPYBEGIN1", "QMFILEO1", "QMFILEC1", "QMFILEC1",
                                                 "QMFILEC1", "QMFILEE1", "delivered", "QMPASTE1"}));
    ASSERT_EQ(r.messages.size(), 7u);
    EXPECT_EQ(r.messages[0].size(), 12u);
    EXPECT_EQ(r.messages[6].size(), 8u);
    EXPECT_EQ(r.messages[5].size(), 8u);

    const FileOffer offer = offer_of(r.messages[1]);
    EXPECT_EQ(offer.display_name, "report.bin");
    EXPECT_EQ(offer.total_bytes, 70000u);
    EXPECT_EQ(offer.entry_count, 1u);
    EXPECT_EQ(offer.sha256, sha256_file(file).value());
    EXPECT_EQ(offer.transfer_id.size(), 16u);

    // Chunks of 32768, 32768 and 4464 bytes at 0, 32768 and 65536 carry the file exactly.
    const std::uint64_t offsets[] = {0, 32768, 65536};
    const std::size_t sizes[] = {32768, 32768, 4464};
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        auto chunk = parse_file_chunk(r.messages[2 + i]);
        ASSERT_TRUE(chunk.has_value());
        EXPECT_EQ(chunk->offset, offsets[i]);
        EXPECT_EQ(chunk->data.size(), sizes[i]);
        joined += as_text(chunk->data);
    }
    EXPECT_EQ(joined, content);
    EXPECT_EQ(r.delivered, std::vector<fs::path>{file});
}

TEST(FileBatch, FailedFilesAreAbortedAndTheBatchGoesOn) {
    TempFolder dir;
    const auto empty = dir.path() / "empty.txt";
    write_text(empty, "");
    Recorder r;
    // A folder, a missing file, then an empty file, in a clipboard batch.
    send_file_batch(FileBatch{{dir.path(), dir.path() / "gone.txt", empty}, TransferKind::ClipboardFiles, {}},
                    r.sink());
    EXPECT_EQ(r.order, (std::vector<std::string>{"QMCLIPFILES1", "QMFILEAB1", "failed", "QMFILEAB1", "failed",
                                                 "QMFILEO1", "QMFILEE1", "delivered", "QMCLIPEND1"}));
    ASSERT_EQ(r.failed.size(), 2u);
    EXPECT_EQ(r.failed[0], "not a file");
    EXPECT_FALSE(r.failed[1].empty());
    EXPECT_EQ(r.messages[1].size(), 9u);
    EXPECT_EQ(r.messages.back().size(), 10u);
}

TEST(FileBatch, UnwrappedKindsAndTransferIds) {
    TempFolder dir;
    const auto file = dir.path() / "a.txt";
    write_text(file, "abc");
    for (auto kind : {TransferKind::Ordinary, TransferKind::FolderSync}) {
        Recorder r;
        send_file_batch(FileBatch{{file}, kind, {}}, r.sink());
        EXPECT_EQ(r.order, (std::vector<std::string>{"QMFILEO1", "QMFILEC1", "QMFILEE1", "delivered"}));
        const std::string id = offer_of(r.messages[0]).transfer_id;
        const std::string hex = kind == TransferKind::FolderSync ? id.substr(5) : id;
        EXPECT_EQ(id.size(), kind == TransferKind::FolderSync ? 21u : 16u);
        if (kind == TransferKind::FolderSync) {
            EXPECT_TRUE(id.starts_with("sync-"));
        }
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_EQ(v1_transfer_id(TransferKind::FolderSync, {0, 1, 2, 0xab, 0xcd, 0xef, 0x10, 0xff}),
              "sync-000102abcdef10ff");
    EXPECT_EQ(v1_transfer_id(TransferKind::CopyPaste, {0, 1, 2, 0xab, 0xcd, 0xef, 0x10, 0xff}), "000102abcdef10ff");
}

TEST(FileBatch, ClosedOrBrokenChannelEndsTheBatchWithoutItsEnd) {
    TempFolder dir;
    const auto a = dir.path() / "a.txt", b = dir.path() / "b.txt";
    write_text(a, "one");
    write_text(b, "two");
    {
        Recorder r;  // the loop closes its channel after the first file
        auto sink = r.sink();
        auto delivered = sink.delivered;
        sink.delivered = [&](const fs::path& p, std::uint64_t s, fs::file_time_type t) {
            r.closed = true;
            return delivered(p, s, t);
        };
        send_file_batch(FileBatch{{a, b}, TransferKind::CopyPaste, {}}, sink);
        EXPECT_EQ(r.order, (std::vector<std::string>{"QMCOPYBEGIN1", "QMFILEO1", "QMFILEC1", "QMFILEE1", "delivered"}));
    }
    {
        Recorder r;  // the hand-over breaks in the middle of the first file
        r.fail_after = 2;
        send_file_batch(FileBatch{{a, b}, TransferKind::ClipboardFiles, {}}, r.sink());
        EXPECT_EQ(r.order, (std::vector<std::string>{"QMCLIPFILES1", "QMFILEO1"}));
        EXPECT_TRUE(r.failed.empty());
    }
    {
        Recorder r;  // the begin message cannot go out: nothing more is tried
        r.fail_after = 0;
        send_file_batch(FileBatch{{a}, TransferKind::CopyPaste, {}}, r.sink());
        EXPECT_TRUE(r.order.empty());
    }
}

// A file that changes after its offer went out is reported as failed and aborted, never as
// delivered, and its end message is not sent.
TEST(FileBatch, FileChangedWhileSendingFails) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
    };
    const std::vector<Case> cases = {
        {"same size, other bytes", [](const fs::path& p) {
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(50000);
             f.put('X');
         }},
        {"cut short", [](const fs::path& p) { fs::resize_file(p, 40000); }},
        {"grown", [](const fs::path& p) {
             std::ofstream f(p, std::ios::app | std::ios::binary);
             f << std::string(5000, 'z');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        const auto file = dir.path() / "moving.bin";
        std::string content = pattern_bytes(70000);
        content[50000] = 'A';
        write_text(file, content);
        Recorder r;
        r.on_first_chunk = [&] { c.change(file); };
        send_file_batch(FileBatch{{file}, TransferKind::Ordinary, {}}, r.sink());
        ASSERT_FALSE(r.order.empty());
        EXPECT_EQ(r.order.back(), "failed");
        EXPECT_EQ(std::ranges::count(r.order, std::string("QMFILEE1")), 0);
        EXPECT_EQ(r.order[r.order.size() - 2], "QMFILEAB1");
        EXPECT_TRUE(r.delivered.empty());
        EXPECT_EQ(r.failed, std::vector<std::string>{std::string(kFileChangedText)});
    }
}

TEST(FileBatch, WrappersAndChunksParseOnlyInTheirExactForm) {
    EXPECT_EQ(parse_batch_wrapper(as_bytes("QMCLIPFILES1")), BatchWrapper::ClipboardBegin);
    EXPECT_EQ(parse_batch_wrapper(as_bytes("QMCLIPEND1")), BatchWrapper::ClipboardEnd);
    EXPECT_EQ(parse_batch_wrapper(as_bytes("QMCOPYBEGIN1")), BatchWrapper::CopyBegin);
    EXPECT_EQ(parse_batch_wrapper(as_bytes("QMPASTE1")), BatchWrapper::Paste);
    EXPECT_FALSE(parse_batch_wrapper(as_bytes("QMPASTE1x")));
    EXPECT_FALSE(parse_batch_wrapper(as_bytes("QMCLIPEND")));
    EXPECT_FALSE(batch_begin_message(TransferKind::Ordinary));
    EXPECT_FALSE(batch_end_message(TransferKind::DropToPointer));

    const Bytes one = file_chunk_message(0x0102030405060708ULL, as_bytes("x"));
    auto chunk = parse_file_chunk(one);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->offset, 0x0102030405060708ULL);
    EXPECT_EQ(as_text(chunk->data), "x");
    EXPECT_FALSE(parse_file_chunk(file_chunk_message(0, {})));  // no data
    const std::string big(kBatchChunkBytes + 1, 'a');
    EXPECT_FALSE(parse_file_chunk(file_chunk_message(0, as_bytes(big))));
    EXPECT_TRUE(parse_file_chunk(file_chunk_message(0, as_bytes(big).first(kBatchChunkBytes))));
}

TEST(FileBatch, DisplayNamesAreLossyText) {
    EXPECT_EQ(lossy_text("Отчёт.txt"), "Отчёт.txt");
    EXPECT_EQ(lossy_text("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(lossy_text("\xC3"), "\xEF\xBF\xBD");
    EXPECT_EQ(lossy_text("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate
}

// ---- file lists --------------------------------------------------------------------------------

TEST(FileUriList, EncodesPathsAsPercentEscapedFileUris) {
    const std::pair<const char*, const char*> table[] = {
        {"/tmp/a b.txt", "file:///tmp/a%20b.txt"},
        {"/x/100%.txt", "file:///x/100%25.txt"},
        {"/q/a#b?c&d", "file:///q/a%23b%3Fc%26d"},
        {"/home/u/Док.txt", "file:///home/u/%D0%94%D0%BE%D0%BA.txt"},
        {"/k/A-z_0.~", "file:///k/A-z_0.~"},
        {"/bad/\xff", "file:///bad/%FF"},
    };
    for (const auto& [path, uri] : table) {
        EXPECT_EQ(file_uri_from_path(path), uri);
        EXPECT_EQ(path_from_file_uri(uri), fs::path(path)) << uri;
    }
}

TEST(FileUriList, DecodesOnlyLocalFileUris) {
    const std::pair<const char*, std::optional<fs::path>> table[] = {
        {"file:///a%20b", fs::path("/a b")},
        {"file://localhost/a", fs::path("/a")},
        {"FILE:///a", fs::path("/a")},
        {"file:///a%c3%a9", fs::path("/a\xc3\xa9")},
        {"file://otherhost/a", std::nullopt},
        {"http://example/a", std::nullopt},
        {"file:relative", std::nullopt},
        {"file:///a%2", std::nullopt},
        {"file:///a%zz", std::nullopt},
        {"file:///a%00b", std::nullopt},
        {"file://", std::nullopt},
    };
    for (const auto& [uri, path] : table) EXPECT_EQ(path_from_file_uri(uri), path) << uri;
}

TEST(FileUriList, ListFormats) {
    const std::vector<fs::path> paths = {"/t/a b.txt", "/t/Док"};
    EXPECT_EQ(encode_uri_list(paths), "file:///t/a%20b.txt\r\nfile:///t/%D0%94%D0%BE%D0%BA\r\n");
    EXPECT_EQ(encode_gnome_copied_files(paths), "copy\nfile:///t/a%20b.txt\nfile:///t/%D0%94%D0%BE%D0%BA");
    EXPECT_EQ(decode_uri_list(encode_uri_list(paths)), paths);
    EXPECT_EQ(decode_gnome_copied_files(encode_gnome_copied_files(paths)), paths);

    EXPECT_EQ(decode_uri_list("# comment\r\nfile:///a\nhttp://x/y\r\n\r\nfile:///b"),
              (std::vector<fs::path>{"/a", "/b"}));
    EXPECT_EQ(decode_gnome_copied_files("cut\nfile:///a\n"), std::vector<fs::path>{"/a"});
    EXPECT_TRUE(decode_gnome_copied_files("file:///a\nfile:///b").empty());
    EXPECT_TRUE(decode_gnome_copied_files("").empty());
}

TEST(FileUriList, Utf8Validity) {
    const std::pair<const char*, bool> table[] = {
        {"plain", true},          {"Привет", true},       {"\xF0\x9F\x98\x80", true},
        {"\xC0\x80", false},      {"\xE0\x80\x80", false}, {"\xED\xA0\x80", false},
        {"\xF4\x90\x80\x80", false}, {"\xE2\x82", false},   {"\x80", false},
    };
    for (const auto& [bytes, valid] : table) EXPECT_EQ(is_well_formed_utf8(bytes), valid) << bytes;
}

// ---- drop messages and the drop folder ----------------------------------------------------------

TEST(DropTarget, PointScaleAndMessages) {
    EXPECT_EQ(drop_point_pixel(0, 0, 1920, 1080).x, 0);
    EXPECT_EQ(drop_point_pixel(0, 0, 1920, 1080).y, 0);
    EXPECT_EQ(drop_point_pixel(65535, 65535, 1920, 1080).x, 1919);
    EXPECT_EQ(drop_point_pixel(65535, 65535, 1920, 1080).y, 1079);
    EXPECT_EQ(drop_point_pixel(32768, 16384, 1920, 1080).x, 959);
    EXPECT_EQ(drop_point_pixel(32768, 16384, 1920, 1080).y, 269);

    DropProbe probe{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, 0x1234, 0xFFFF};
    const Bytes message = drop_probe_message(probe);
    ASSERT_EQ(message.size(), 32u);
    EXPECT_EQ(message[28], 0x12);
    EXPECT_EQ(message[29], 0x34);
    EXPECT_EQ(parse_drop_probe(message), probe);
    EXPECT_FALSE(parse_drop_probe(ByteView(message).first(31)));

    const Bytes begin = drop_begin_message(probe.ticket);
    ASSERT_EQ(begin.size(), 28u);
    EXPECT_EQ(parse_drop_begin(begin), probe.ticket);
    EXPECT_FALSE(parse_drop_begin(as_bytes("QMDROPBEGIN1")));
    EXPECT_EQ(drop_end_message().size(), 10u);
}

TEST(DropTarget, FolderForTheSpotUnderThePointer) {
    TempFolder dir;
    const auto desktop = dir.path() / "Рабочий стол";
    fs::create_directory(desktop);
    auto found = drop_folder_for(DropSpot::Desktop, desktop / "." );
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_EQ(found->folder, fs::canonical(desktop));
    EXPECT_TRUE(found->desktop);

    auto on_window = drop_folder_for(DropSpot::Window, desktop);
    ASSERT_FALSE(on_window);
    EXPECT_EQ(on_window.error().text, kDropElsewhereText);
    EXPECT_EQ(drop_folder_for(DropSpot::Desktop, dir.path() / "missing").error().text, kDropElsewhereText);
    EXPECT_EQ(drop_folder_for(DropSpot::Desktop, std::nullopt).error().text, kDropElsewhereText);
    EXPECT_EQ(drop_folder_for(fail(ErrorKind::Other, "no display"), desktop).error().text,
              kDropLookupFailedText);
}

}  // namespace
}  // namespace qm
