#include "file_transfer/identical_file_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file_transfer/partial_file_receiver.h"
#include "test_files.h"

namespace qm {
namespace {

using test::TempFolder;

enum class Entry { Same, OtherBytesSameSize, Shorter, LinkToSame, Folder };

TEST(IdenticalFileSearch, TakesOnlyMatchingRegularFiles) {
    const Bytes data = test::pattern_bytes(20000, 21);
    struct Case {
        const char* entry_name;
        Entry entry;
        const char* id;
        bool found;
    };
    const Case cases[] = {
        {"report.pdf", Entry::Same, "16hexdigitsabcde", true},
        {"report.pdf", Entry::Same, "r-ab", true},
        {"report (2).pdf", Entry::Same, "r-ab", true},
        {"report (02).pdf", Entry::Same, "r-ab", true},
        {"report (+2).pdf", Entry::Same, "r-ab", true},
        {"report (4294967295).pdf", Entry::Same, "r-ab", true},
        {"report (2).pdf", Entry::Same, "sync-ab", false},  // numbered copies: resumable ids only
        {"report (1).pdf", Entry::Same, "r-ab", false},
        {"report (0).pdf", Entry::Same, "r-ab", false},
        {"report (-2).pdf", Entry::Same, "r-ab", false},
        {"report (2x).pdf", Entry::Same, "r-ab", false},
        {"report (+).pdf", Entry::Same, "r-ab", false},
        {"report ().pdf", Entry::Same, "r-ab", false},
        {"report (4294967296).pdf", Entry::Same, "r-ab", false},
        {"report(2).pdf", Entry::Same, "r-ab", false},
        {"report (2).PDF", Entry::Same, "r-ab", false},
        {"report (2)", Entry::Same, "r-ab", false},
        {"Report.pdf", Entry::Same, "r-ab", false},
        {"report.pdf", Entry::OtherBytesSameSize, "r-ab", false},
        {"report.pdf", Entry::Shorter, "r-ab", false},
        {"report.pdf", Entry::LinkToSame, "r-ab", false},
        {"report.pdf", Entry::Folder, "r-ab", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.entry_name) + " for " + c.id);
        TempFolder root;
        const auto folder = root / "in";
        std::filesystem::create_directory(folder);
        const auto entry = folder / c.entry_name;
        switch (c.entry) {
            case Entry::Same: test::write_file(entry, data); break;
            case Entry::OtherBytesSameSize:
                test::write_file(entry, test::pattern_bytes(data.size(), 22));
                break;
            case Entry::Shorter:
                test::write_file(entry, ByteView(data).first(data.size() - 1));
                break;
            case Entry::LinkToSame:
                test::write_file(root / "elsewhere", data);
                std::filesystem::create_symlink(root / "elsewhere", entry);
                break;
            case Entry::Folder: std::filesystem::create_directory(entry); break;
        }
        const auto found =
            find_identical_received_file(folder, test::offer_for(c.id, "report.pdf", data));
        if (c.found) {
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, entry);
        } else {
            EXPECT_FALSE(found) << *found;
        }
    }
}

TEST(IdenticalFileSearch, FindsNothingWithoutAWayToCheck) {
    TempFolder root;
    const Bytes data = test::pattern_bytes(100, 23);
    test::write_file(root / "notes", data);
    test::write_file(root / "notes (2)", data);
    OfferedFile offer = test::offer_for("r-1", "notes", data);
    EXPECT_TRUE(find_identical_received_file(root.path(), offer));

    OfferedFile unhashed = offer;
    unhashed.sha256.reset();
    EXPECT_FALSE(find_identical_received_file(root.path(), unhashed));
    EXPECT_FALSE(find_identical_received_file(root / "missing", offer));
    // A name that points out of the folder finds nothing, even where the content exists.
    OfferedFile escaping = offer;
    escaping.display_name = "../" + root.path().filename().string() + "/notes";
    EXPECT_FALSE(find_identical_received_file(root.path(), escaping));
}

// A file received earlier whose confirmation was lost is found when the same offer comes again,
// including when it had to take a numbered name.
TEST(IdenticalFileSearch, FindsAFileReceivedEarlier) {
    TempFolder folder;
    const Bytes data = test::pattern_bytes(50000, 24);
    test::write_file(folder / "photo.jpg",
                     test::pattern_bytes(50000, 25));  // same name, other file
    const OfferedFile offer =
        test::offer_for("r-5d41402abc4b2a76b9719d911017c592", "photo.jpg", data);
    EXPECT_FALSE(find_identical_received_file(folder.path(), offer));

    auto receiver = PartialFileReceiver::open(folder.path(), offer);
    ASSERT_TRUE(receiver);
    ASSERT_TRUE(receiver->write_chunk(0, data));
    auto saved = std::move(*receiver).finish();
    ASSERT_TRUE(saved) << saved.error().text;
    EXPECT_EQ(*saved, folder / "photo (2).jpg");

    const auto found = find_identical_received_file(folder.path(), offer);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, *saved);
}

}  // namespace
}  // namespace qm
