#include "file_transfer/file_names.h"

#include <gtest/gtest.h>

namespace qm {
namespace {

TEST(FileNames, NumberedNamesKeepTheExtension) {
    struct Case {
        const char* name;
        std::uint64_t n;
        const char* numbered;
    };
    const Case cases[] = {
        {"report.pdf", 2, "report (2).pdf"},
        {"notes", 2, "notes (2)"},
        {"archive.tar.gz", 3, "archive.tar (3).gz"},
        {".bashrc", 2, ".bashrc (2)"},
        {"name.", 2, "name (2)."},
        {"Отчёт.docx", 10, "Отчёт (10).docx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(numbered_file_name(c.name, c.n), c.numbered) << c.name;
        EXPECT_TRUE(is_numbered_copy_name(c.numbered, c.name)) << c.numbered;
    }
}

TEST(FileNames, PartialFileNameIsHidden) {
    EXPECT_EQ(partial_file_name("r-00ff"), ".r-00ff.quillmarch-part");
}

}  // namespace
}  // namespace qm
