// Random and mutated input for every parser, run under the sanitizers: each input gives either a
// record or an error whose position lies inside the input, and a record that was read writes
// back to the same record.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "records/session_records.h"
#include "test_records.h"

namespace qm::records_test {
namespace {

// Checks one parse result; returns false after reporting a failure.
template <class T>
bool check_result(const Result<T>& r, std::string_view input) {
    if (r) {
        auto again = json::to_bytes(*r, json::Layout::compact);
        if (!again) {
            ADD_FAILURE() << "written record failed: " << again.error().text;
            return false;
        }
        auto back = json::parse<T>(*again);
        if constexpr (std::is_same_v<T, Knobs>) {
            if (!std::isfinite(r->f)) return true;  // infinity is written as null
        }
        if (!back || !(*back == *r)) {
            ADD_FAILURE() << "round trip differs for " << std::string(input) << " -> "
                          << as_text(*again);
            return false;
        }
        return true;
    }
    static const std::regex shape(R"(^(.+) at line (\d+) column (\d+)$)");
    std::smatch m;
    const std::string& text = r.error().text;
    if (r.error().kind != ErrorKind::InvalidData || !std::regex_match(text, m, shape)) {
        ADD_FAILURE() << "badly formed error: " << text;
        return false;
    }
    std::size_t line = std::stoul(m[2]);
    std::size_t column = std::stoul(m[3]);
    // The column counts bytes of the named line, so it never passes that line's end.
    std::size_t current_line = 1, line_length = 0;
    bool found = false;
    for (char c : input) {
        if (c == '\n') {
            if (current_line == line) break;
            ++current_line;
            line_length = 0;
        } else if (current_line == line) {
            ++line_length;
        }
    }
    found = current_line == line;
    if (!found || column > line_length) {
        ADD_FAILURE() << "position outside the input: " << text;
        return false;
    }
    for (unsigned char c : text) {
        if (c < 0x20) {
            ADD_FAILURE() << "control character in: " << text;
            return false;
        }
    }
    if (text.size() > 2000) {
        ADD_FAILURE() << "message too long: " << text.size();
        return false;
    }
    return true;
}

template <class T>
bool check(std::string_view input, json::ReaderOptions options = {}) {
    return check_result(json::parse<T>(as_bytes(input), options), input);
}

bool check_all(std::string_view in) {
    const ByteView b = as_bytes(in);
    json::ReaderOptions by_index;
    by_index.variant_index = true;
    return check_result(read_file_offer(b), in) && check_result(parse_reply(b), in) &&
           check_result(read_offer(b), in) && check_result(parse_lan_offer(b), in) &&
           check_result(parse_drop_destination(b), in) && check_result(parse_drop_receipt(b), in) &&
           check<Knobs>(in) && check<Addresses>(in) && check<Response>(in) &&
           check<Response>(in, by_index) && check<Input>(in) && check<Doc>(in);
}

std::vector<std::string> seeds() {
    std::vector<std::string> s = {
        R"({"transfer_id":"t","display_name":"a.txt","total_bytes":5,"entry_count":1,"sha256":null})",
        R"(["t","a.txt",5,1,[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32]])",
        R"({"id":"t","result":{"Offset":0}})",
        R"({"id":"t","result":{"Saved":"C:\\a\u00e9"}})",
        R"({"id":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16],"address":"10.0.0.1:80","bytes":5,"digest":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]})",
        R"({"ticket":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"error":"x"})",
        R"({"saved":3,"last_path":"p","error":null})",
        R"({"a8":1,"a16":2,"count":3,"i":-4,"f":0.5,"s":"\ud83d\ude00","flag":true,"list":["a"],"color":{"Blue":null},"pair":"Connected"})",
        R"({"v4":"1.2.3.4:5","any":"[::ffff:1.2.3.4]:9"})",
        R"({"data":{"code":"Red","message":"m"},"type":"rejected"})",
        R"({"type":0,"data":{"protocol_version":2,"relay_role":"r","status":1}})",
        R"(["hosts",["1","2"]])",
        R"({"Pointer":{"x":0.5,"y":1e-3}})",
        R"({"Wheel":-120})",
        R"("Stop")",
        R"({"text":"a","items":[{"name":"n","on":false}],"none_yet":[],"bytes":[1,2],"missing":null,"empty":{},"f":1.0,"delta":3})",
    };
    return s;
}

std::string mutate(std::string s, std::mt19937& rng) {
    static const std::string pieces[] = {
        "{",    "}",    "[",        "]",        ",",
        ":",    "\"",   "\\",       "\\u",      "\\uD800",
        "null", "true", "-",        "0",        "1e999",
        ".",    "e",    " ",        "\n",       "\x01",
        "\xff", "\xc3", "\"type\"", "\"data\"", "9999999999999999999999"};
    std::uniform_int_distribution<int> op(0, 6);
    // Mostly one change, so that many inputs still read and the round trip gets exercised.
    int rounds = rng() % 4 == 0 ? 2 + static_cast<int>(rng() % 3) : 1;
    for (int k = 0; k < rounds; ++k) {
        std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (op(rng)) {
            case 0:  // flip a byte
                if (!s.empty()) s[at % s.size()] = static_cast<char>(rng());
                break;
            case 1:  // delete a run
                if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 4);
                break;
            case 2:  // insert a token
                s.insert(at, pieces[rng() % std::size(pieces)]);
                break;
            case 3:  // cut the end
                s.resize(at);
                break;
            case 4:  // repeat a slice
                if (!s.empty()) {
                    std::size_t from = rng() % s.size();
                    std::string slice = s.substr(from, 1 + rng() % 12);
                    s.insert(at, slice);
                }
                break;
            case 5:  // swap a digit
                for (char& c : s)
                    if (c >= '0' && c <= '9' && rng() % 3 == 0)
                        c = static_cast<char>('0' + rng() % 10);
                break;
            default:  // wrap in another container
                s = (rng() % 2 ? "[" : "{\"k\":") + s + (rng() % 2 ? "]" : "}");
        }
    }
    return s;
}

TEST(RecordsRobustness, MutatedRecords) {
    std::mt19937 rng(20240601);
    const auto base = seeds();
    for (const auto& s : base) ASSERT_TRUE(check_all(s)) << s;
    for (int i = 0; i < 6000; ++i) {
        std::string in = mutate(base[rng() % base.size()], rng);
        if (!check_all(in)) {
            ADD_FAILURE() << "input: " << in;
            return;
        }
    }
}

TEST(RecordsRobustness, RandomBytesAndTokens) {
    std::mt19937 rng(99);
    static const char* tokens[] = {"{",     "}",        "[",          "]",           ",",  ":",
                                   "\"a\"", "\"type\"", "\"Offset\"", "0",           "-1", "2.5e3",
                                   "null",  "true",     "false",      "\"\\u00e9\"", " "};
    for (int i = 0; i < 3000; ++i) {
        std::string in;
        std::size_t n = rng() % 64;
        if (i % 2 == 0) {
            for (std::size_t k = 0; k < n; ++k) in.push_back(static_cast<char>(rng()));
        } else {
            for (std::size_t k = 0; k < n; ++k) in += tokens[rng() % std::size(tokens)];
        }
        if (!check_all(in)) {
            ADD_FAILURE() << "input: " << in;
            return;
        }
    }
    // Deep nesting of every container kind stops at the limit.
    for (const char* open : {"[", "{\"a\":", "{\"Pointer\":", "{\"type\":\"hosts\",\"data\":"}) {
        std::string in;
        for (int k = 0; k < 5000; ++k) in += open;
        EXPECT_TRUE(check_all(in));
    }
}

}  // namespace
}  // namespace qm::records_test
