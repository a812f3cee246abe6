// The session records: their exact bytes on the wire and how a FileOffer is read.

#include <gtest/gtest.h>

#include <string>

#include "records/session_records.h"
#include "test_records.h"

namespace qm {
namespace {

std::array<std::uint8_t, 16> id16() {
    std::array<std::uint8_t, 16> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(i * 17);
    return a;
}
std::array<std::uint8_t, 32> id32() {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(255 - i);
    return a;
}
const char* kId16 = "[0,17,34,51,68,85,102,119,136,153,170,187,204,221,238,255]";
const char* kId32 =
    "[255,254,253,252,251,250,249,248,247,246,245,244,243,242,241,240,239,238,237,236,235,234,"
    "233,232,231,230,229,228,227,226,225,224]";

template <class W, class T>
std::string appended(W writer, const T& value, std::string_view prefix = {}) {
    Bytes out(prefix.begin(), prefix.end());
    writer(value, out);
    return std::string(as_text(out));
}

TEST(RecordsSession, WriterGoldenBytes) {
    FileOffer offer{"t-1", "отчёт 1.txt", 5, 1, std::nullopt};
    EXPECT_EQ(appended(write_file_offer, offer),
              R"({"transfer_id":"t-1","display_name":"отчёт 1.txt","total_bytes":5,)"
              R"("entry_count":1,"sha256":null})");
    offer.sha256 = id32();
    EXPECT_EQ(appended(write_file_offer, offer),
              std::string(R"({"transfer_id":"t-1","display_name":"отчёт 1.txt","total_bytes":5,)"
                          R"("entry_count":1,"sha256":)") +
                  kId32 + "}");

    // The loop appends the record to a buffer that holds the tag.
    EXPECT_EQ(appended(write_reply, Reply{"t-1", ResumeOffset{0}}, "QMFILER2"),
              R"(QMFILER2{"id":"t-1","result":{"Offset":0}})");
    EXPECT_EQ(appended(write_reply, Reply{"t-1", ResumeSaved{"C:\\In\\a.txt"}}),
              R"({"id":"t-1","result":{"Saved":"C:\\In\\a.txt"}})");
    EXPECT_EQ(appended(write_reply, Reply{"t-1", ResumeRejected{"нет места"}}),
              R"({"id":"t-1","result":{"Rejected":"нет места"}})");

    auto rec = offer_to_vec(Offer{id16(), {{192, 168, 1, 5}, 40000}, 123, id32()});
    ASSERT_TRUE(rec);
    EXPECT_EQ(as_text(*rec), std::string(R"({"id":)") + kId16 +
                                 R"(,"address":"192.168.1.5:40000","bytes":123,"digest":)" + kId32 +
                                 "}");

    EXPECT_EQ(appended(write_lan_offer, LanOffer{id16(), {{10, 0, 0, 2}, 5000}}),
              std::string(R"({"id":)") + kId16 + R"(,"address":"10.0.0.2:5000"})");

    EXPECT_EQ(
        appended(write_drop_destination, DropDestination{id16(), std::nullopt}, "QMDROPDEST2"),
        std::string(R"(QMDROPDEST2{"ticket":)") + kId16 + R"(,"error":null})");
    EXPECT_EQ(appended(write_drop_destination, DropDestination{id16(), "нет окна"}),
              std::string(R"({"ticket":)") + kId16 + R"(,"error":"нет окна"})");

    EXPECT_EQ(appended(write_drop_receipt, DesktopDropReceipt{}, "QMDROPR1"),
              R"(QMDROPR1{"saved":0,"last_path":null,"error":null})");
    EXPECT_EQ(appended(write_drop_receipt, DesktopDropReceipt{3, "/home/u/b.txt", "disk full"}),
              R"({"saved":3,"last_path":"/home/u/b.txt","error":"disk full"})");
}

TEST(RecordsSession, EveryRecordReadsBackWhatItWrote) {
    FileOffer offer{"id_1-x", "a b.txt", 1ull << 40, 1, id32()};
    Bytes b;
    write_file_offer(offer, b);
    EXPECT_EQ(read_file_offer(b).value(), offer);

    for (const ResumeResult& result :
         {ResumeResult{ResumeOffset{77}}, ResumeResult{ResumeSaved{"p"}},
          ResumeResult{ResumeRejected{"r"}}}) {
        b.clear();
        write_reply(Reply{"t", result}, b);
        EXPECT_EQ(parse_reply(b).value(), (Reply{"t", result}));
    }

    Offer rec{id16(), {{127, 0, 0, 1}, 1}, 9, id32()};
    EXPECT_EQ(read_offer(offer_to_vec(rec).value()).value(), rec);
    // An Offer payload reads as a LanOffer: its other members are skipped.
    auto lan = parse_lan_offer(offer_to_vec(rec).value());
    ASSERT_TRUE(lan);
    EXPECT_EQ(*lan, (LanOffer{rec.id, rec.address}));

    DropDestination dest{id16(), "e"};
    b.clear();
    write_drop_destination(dest, b);
    EXPECT_EQ(parse_drop_destination(b).value(), dest);

    DesktopDropReceipt receipt{2, std::nullopt, "x"};
    b.clear();
    write_drop_receipt(receipt, b);
    EXPECT_EQ(parse_drop_receipt(b).value(), receipt);
}

TEST(RecordsSession, FileOfferForms) {
    const FileOffer expected{"t", "a.txt", 5, 1, std::nullopt};
    const char* same[] = {
        R"({"transfer_id":"t","display_name":"a.txt","total_bytes":5,"entry_count":1,"sha256":null})",
        R"({"transfer_id":"t","display_name":"a.txt","total_bytes":5,"entry_count":1})",
        R"({"sha256":null,"entry_count":1,"total_bytes":5,"display_name":"a.txt","transfer_id":"t"})",
        R"(["t","a.txt",5,1,null])",
        // Unknown keys are skipped with any value, also when repeated.
        R"({"x":{"y":[1,{"z":null}]},"transfer_id":"t","x":"again","display_name":"a.txt",)"
        R"("total_bytes":5,"entry_count":1,"extra":[]})",
        // Whitespace around the value.
        "  \t{\"transfer_id\":\"t\",\"display_name\":\"a.txt\",\"total_bytes\":5,"
        "\"entry_count\":1}\r\n",
    };
    for (const char* in : same) {
        auto r = read_file_offer(as_bytes(in));
        ASSERT_TRUE(r) << in << ": " << r.error().text;
        EXPECT_EQ(*r, expected) << in;
    }
    const char* refused[] = {
        // The array form needs the optional fifth value too.
        R"(["t","a.txt",5,1])",
        // A key twice, even with the same value.
        R"({"transfer_id":"t","display_name":"a.txt","total_bytes":5,"entry_count":1,"entry_count":1})",
        R"({"transfer_id":"t","display_name":"a.txt","total_bytes":5,"entry_count":1,"sha256":null,"sha256":null})",
        R"({"transfer_id":"t","display_name":"a.txt","total_bytes":5,"entry_count":1} {})",
        R"({"transfer_id":"t","display_name":"a.txt","total_bytes":5,"entry_count":1}x)",
    };
    for (const char* in : refused) {
        auto r = read_file_offer(as_bytes(in));
        EXPECT_FALSE(r) << in;
        if (!r) {
            EXPECT_EQ(r.error().kind, ErrorKind::InvalidData);
        }
    }
    EXPECT_EQ(records_test::error_of<FileOffer>(R"(["t","a.txt",5,1])"),
              "invalid length 4, expected struct FileOffer with 5 elements at line 1 column 17");
}

TEST(RecordsSession, SocketAddressTexts) {
    struct Case {
        const char* text;
        bool v4_ok;
        bool any_ok;
        const char* written;  // the canonical text when it reads
    } cases[] = {
        {"1.2.3.4:80", true, true, "1.2.3.4:80"},
        {"255.255.255.255:65535", true, true, "255.255.255.255:65535"},
        {"1.2.3.4:0080", true, true, "1.2.3.4:80"},
        {"1.2.3.4:65536", false, false, nullptr},
        {"01.2.3.4:80", false, false, nullptr},
        {"1.2.3:80", false, false, nullptr},
        {"1.2.3.4", false, false, nullptr},
        {"1.2.3.4:", false, false, nullptr},
        {" 1.2.3.4:80", false, false, nullptr},
        {"256.1.1.1:1", false, false, nullptr},
        {"[::1]:443", false, true, "[::1]:443"},
        {"[::]:1", false, true, "[::]:1"},
        {"[2001:DB8:0:0:1:0:0:1]:9", false, true, "[2001:db8::1:0:0:1]:9"},
        {"[2001:db8:0:1:1:1:1:1]:9", false, true, "[2001:db8:0:1:1:1:1:1]:9"},
        {"[::ffff:10.0.0.1]:5", false, true, "[::ffff:10.0.0.1]:5"},
        {"[fe80::1%7]:22", false, true, "[fe80::1%7]:22"},
        {"[1:2:3:4:5:6:7::]:1", false, true, "[1:2:3:4:5:6:7:0]:1"},
        {"[1::2::3]:1", false, false, nullptr},
        {"[1.2.3.4::1]:1", false, false, nullptr},
        {"[::1]", false, false, nullptr},
        {"::1:80", false, false, nullptr},
        {"[12345::1]:1", false, false, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_ipv4_socket_address(c.text).has_value(), c.v4_ok) << c.text;
        auto any = parse_socket_address(c.text);
        EXPECT_EQ(any.has_value(), c.any_ok) << c.text;
        if (any && c.written) {
            EXPECT_EQ(format_socket_address(*any), c.written) << c.text;
        }
    }
}

}  // namespace
}  // namespace qm
