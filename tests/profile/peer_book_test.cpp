#include "records/peer_book.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "profile/fake_protector.h"

namespace qm {
namespace {

using test::FakeProtector;
using test::stored;

SavedPeer peer(std::string id, std::uint8_t key = 1, bool phone = false) {
    return SavedPeer{std::move(id), stored(key), phone};
}

std::vector<std::string> ids(const PeerBook& book) {
    std::vector<std::string> out;
    for (const auto& p : book.entries) out.push_back(p.id);
    return out;
}

std::string blob_json(std::uint8_t first) {
    Key32 k = test::test_key(first);
    Bytes blob{250};
    blob.insert(blob.end(), k.data(), k.data() + 32);
    blob.push_back(251);
    return "{\"dpapi_v1\": " + test::number_array(blob) + "}";
}

std::string entry_json(const std::string& id, const std::string& key) {
    return "{\"id\": " + id + ", \"key\": " + key + "}";
}

TEST(PeerBook, DeviceNumberRules) {
    for (std::string_view good : {"1000", "9999", "0001", "0123", "4821"})
        EXPECT_TRUE(is_valid_device_number(good)) << good;
    for (std::string_view bad : {"0000", "123", "12345", "12a4", "", " 123", "١٢٣٤", "12-4"})
        EXPECT_FALSE(is_valid_device_number(bad)) << bad;
}

TEST(PeerBook, RememberMovesToFrontKeepsPhoneAndCutsAtTwelve) {
    PeerBook book;
    for (int i = 0; i < 12; ++i) remember_saved_peer(book, peer(std::to_string(1000 + i)));
    EXPECT_EQ(book.entries.size(), 12u);
    EXPECT_EQ(book.entries.front().id, "1011");

    // A thirteenth PC drops the least recently used one.
    remember_saved_peer(book, peer("2000"));
    EXPECT_EQ(book.entries.size(), 12u);
    EXPECT_EQ(book.entries.front().id, "2000");
    EXPECT_EQ(book.entries.back().id, "1001");

    // Connecting again moves the PC to the front and leaves no second entry for it.
    remember_saved_peer(book, peer("1005", 2));
    EXPECT_EQ(book.entries.front(), peer("1005", 2));
    const auto after = ids(book);
    EXPECT_EQ(std::count(after.begin(), after.end(), "1005"), 1);

    // Phone stays with the same key, and follows the new entry with another key.
    remember_saved_peer(book, peer("3000", 4, true));
    remember_saved_peer(book, peer("3000", 4, false));
    EXPECT_TRUE(book.entries.front().phone);
    remember_saved_peer(book, peer("3000", 5, false));
    EXPECT_FALSE(book.entries.front().phone);

    // Duplicates read from a file all go when that number is remembered.
    PeerBook dupes{true, {peer("4000"), peer("4001"), peer("4000", 3, true)}};
    remember_saved_peer(dupes, peer("4000", 3));
    EXPECT_EQ(ids(dupes), (std::vector<std::string>{"4000", "4001"}));
    EXPECT_TRUE(dupes.entries.front().phone);

    remove_saved_peer(dupes, "400");
    EXPECT_EQ(dupes.entries.size(), 2u);
    remove_saved_peer(dupes, "4001");
    EXPECT_EQ(ids(dupes), std::vector<std::string>{"4000"});
}

TEST(PeerBook, ReadDropsInvalidEntriesAndKeepsTwelve) {
    FakeProtector protector;
    std::string entries;
    for (const char* bad : {"\"0000\"", "\"123\"", "\"12a4\""})
        entries += entry_json(bad, blob_json(1)) + ", ";
    entries += entry_json("\"5555\"", "null") + ", ";
    for (int i = 0; i < 15; ++i)
        entries += entry_json("\"" + std::to_string(6000 + i) + "\"", blob_json(i)) + ", ";
    entries += R"({"key": null, "phone": true, "id": "7000", "extra": 1})";
    auto read = parse_peer_book(
        as_bytes(R"({"entries": [)" + entries + R"(], "auto_connect": false, "more": {}})"),
        protector);
    ASSERT_TRUE(read) << read.error().text;
    EXPECT_FALSE(read->book.auto_connect);
    EXPECT_FALSE(read->plain_keys);
    ASSERT_EQ(read->book.entries.size(), 12u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(read->book.entries[i], peer(std::to_string(6000 + i), i));
}

TEST(PeerBook, ReadErrorsAndPlainKeys) {
    FakeProtector protector;
    struct Case {
        std::string file;
        std::string error;  // empty: reads
    };
    const std::string plain = test::number_array(Bytes(32, 8));
    const Case cases[] = {
        {R"({"auto_connect": true, "entries": []})", ""},
        {R"([true, []])", ""},
        {R"({"auto_connect": true})", "missing field `entries`"},
        {R"({"entries": []})", "missing field `auto_connect`"},
        {R"({"auto_connect": true, "entries": [], "entries": []})", "duplicate field `entries`"},
        {R"({"auto_connect": true, "entries": [{"id": "1234"}]})", "missing field `key`"},
        {R"({"auto_connect": true, "entries": [{"key": null}]})", "missing field `id`"},
        {R"({"auto_connect": true, "entries": [{"id": 1234, "key": null}]})",
         "invalid type: integer `1234`, expected a string"},
        {R"({"auto_connect": true, "entries": [{"id": "1234", "key": {"dpapi_v1": [1]}}]})",
         "fake blob cannot be opened"},
        {R"({"auto_connect": true, "entries": []}])", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto read = parse_peer_book(as_bytes(c.file), protector);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.file << ": " << read.error().text;
        } else {
            ASSERT_FALSE(read) << c.file;
            EXPECT_TRUE(read.error().text.starts_with(c.error)) << read.error().text;
        }
    }

    auto with_plain = parse_peer_book(
        as_bytes(R"({"auto_connect": true, "entries": [{"id": "1234", "key": )" + plain + "}]}"),
        protector);
    ASSERT_TRUE(with_plain);
    EXPECT_TRUE(with_plain->plain_keys);
    auto written = serialize_peer_book(with_plain->book, protector);
    ASSERT_TRUE(written);
    EXPECT_EQ(as_text(*written).find(plain), std::string::npos);
    EXPECT_NE(as_text(*written).find("\"dpapi_v1\": [\n"), std::string::npos);
}

TEST(PeerBook, FileLayout) {
    FakeProtector protector;
    PeerBook book{false, {SavedPeer{"4821", StoredKey{}, true}}};
    auto bytes = serialize_peer_book(book, protector);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(as_text(*bytes), R"({
  "auto_connect": false,
  "entries": [
    {
      "id": "4821",
      "key": null,
      "phone": true
    }
  ]
})");
    auto empty = serialize_peer_book(PeerBook{}, protector);
    ASSERT_TRUE(empty);
    EXPECT_EQ(as_text(*empty), "{\n  \"auto_connect\": true,\n  \"entries\": []\n}");
}

}  // namespace
}  // namespace qm
