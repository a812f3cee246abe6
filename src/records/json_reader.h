#pragma once
// The pull reader under every JSON record of the program. It reads UTF-8 JSON text one token at
// a time, keeps the byte position, and reports every failure as a message plus the line and
// column where reading stopped. The record binding (json_binding.h) is built on it; custom field
// codecs use the same calls.
//
// Positions: line counts from 1; column is the number of bytes from the start of that line up to
// and including the byte the reader stopped on (0 when nothing of the line was read).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace qm::json {

// The fixed syntax messages of the reader.
enum class ErrorCode {
    EofWhileParsingValue,
    EofWhileParsingList,
    EofWhileParsingObject,
    EofWhileParsingString,
    ExpectedSomeValue,
    ExpectedSomeIdent,
    ExpectedColon,
    ExpectedListCommaOrEnd,
    ExpectedObjectCommaOrEnd,
    KeyMustBeAString,
    InvalidEscape,
    InvalidUnicodeCodePoint,
    LoneLeadingSurrogateInHexEscape,
    UnexpectedEndOfHexEscape,
    ControlCharacterWhileParsingString,
    InvalidNumber,
    NumberOutOfRange,
    TrailingCharacters,
    TrailingComma,
    RecursionLimitExceeded,
};

std::string_view error_code_text(ErrorCode code);

// A reader failure. Messages made away from the input (a missing field, a bad value) start
// without a position; the container that was being read gives them one (Reader::fix).
struct ReadError {
    std::string message;
    std::size_t line = 0;  // 0: no position yet
    std::size_t column = 0;

    bool positioned() const { return line != 0; }
    // The message followed by " at line L column C".
    std::string text() const;
};

using Status = std::expected<void, ReadError>;
template <class T>
using ReadResult = std::expected<T, ReadError>;

inline std::unexpected<ReadError> fail(ReadError error) {
    return std::unexpected<ReadError>(std::move(error));
}

// Messages without a position, in the reader's wording. `unexpected` describes the value found
// (see describe_* below), `expecting` names what the field wanted ("u16", "struct FileOffer").
ReadError custom_error(std::string message);
ReadError invalid_type(std::string_view unexpected, std::string_view expecting);
ReadError invalid_value(std::string_view unexpected, std::string_view expecting);
ReadError invalid_length(std::size_t length, std::string_view expecting);
ReadError missing_field(std::string_view name);
ReadError duplicate_field(std::string_view name);
// "unknown variant `x`, expected `a` or `b`"; the name from the input goes in in safe form.
ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names);

// A JSON number as read: a non-negative integer, a negative integer, or anything else as double.
struct Number {
    enum class Kind { unsigned_integer, negative_integer, floating };
    Kind kind = Kind::unsigned_integer;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

// Descriptions of a found value: "integer `5`", "floating point `1.0`", "boolean `true`",
// "string \"...\"" (safe form), "null", "sequence", "map", "unit variant".
std::string describe_number(const Number& n);
std::string describe_string(std::string_view text);

// Safe form of text taken from the input for a message: control characters, quotes, backslashes
// and the invisible direction and line-separator characters escaped, and at most
// kMessageTextLimit bytes of the text kept (a cut is marked with "..."). So a peer cannot put
// forged lines or hidden text into a log or a status line through an error message.
inline constexpr std::size_t kMessageTextLimit = 256;
std::string escape_input_text(std::string_view text);

struct ReaderOptions {
    // Arrays and objects may nest this deep; one more level fails with "recursion limit exceeded".
    std::size_t max_depth = 128;
    // Accept a number as an enum value or tag, giving its position in declaration order. Only for
    // records that are re-read from members held aside (the server's handshake frame).
    bool variant_index = false;
};

// Where a list or object is in its members; one per list or object being read.
struct ListCursor {
    bool first = true;
};
struct MapCursor {
    bool first = true;
};

// A byte range [begin, end) of the input holding one whole value.
struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
};

class Reader {
public:
    explicit Reader(ByteView input, ReaderOptions options = {});

    const ReaderOptions& options() const { return options_; }
    std::size_t index() const { return index_; }

    // Skips whitespace (space, tab, line feed, carriage return) and returns the next byte without
    // consuming it; nothing at the end of the input.
    std::optional<std::uint8_t> peek();
    // Consumes one byte (the one peek() returned).
    void eat() { ++index_; }
    // Consumes the rest of a literal whose first byte was eaten ("ull" after "n").
    Status parse_ident(std::string_view rest);
    // Fails with "trailing characters" unless only whitespace is left.
    Status finish();

    // Scalars. Each skips leading whitespace; on a value of another JSON type it fails with
    // "invalid type: <found>, expected <expecting>" (or the syntax error met while reading it).
    Status read_bool(bool& out, std::string_view expecting);
    Status read_string(std::string& out, std::string_view expecting);
    Status read_number(Number& out, std::string_view expecting);
    Status read_null(std::string_view expecting);
    // Consumes `null` and returns true when it comes next; false when another value comes.
    ReadResult<bool> take_null();

    // Containers, in the order: peek() shows '[' or '{', enter(), eat(), members, leave(),
    // end_list()/end_object(). enter() fails with "recursion limit exceeded" past max_depth.
    Status enter();
    void leave() { --depth_; }
    // True when another element follows (the reader stands before it), false at ']'.
    ReadResult<bool> next_element(ListCursor& cursor);
    // True with the key read into *key (or skipped when key is null), false at '}'.
    ReadResult<bool> next_key(MapCursor& cursor, std::string* key);
    // The ':' between a key and its value.
    Status parse_colon();
    Status end_list();
    Status end_object();

    // Reads over one whole value of any kind, obeying the depth limit.
    Status skip_value();
    // Reads over one whole value and returns where it stands, to be read again later with
    // sub_reader() (members that must wait for another member, alternative forms).
    ReadResult<Span> capture_value();
    // A reader over one captured value; its errors carry positions in the whole input. The
    // second form reads it under other options (enum positions allowed, say).
    Reader sub_reader(Span span) const;
    Reader sub_reader(Span span, ReaderOptions options) const;

    // Errors here: peek_error at the next byte, error at the last byte read; fix() gives an
    // unpositioned error the current position and leaves a positioned one alone.
    ReadError peek_error(ErrorCode code) const;
    ReadError error(ErrorCode code) const;
    ReadError fix(ReadError err) const;
    // Reads the value that stands next and returns "invalid type: <it>, expected <expecting>"
    // (positioned), or the syntax error met on the way.
    ReadError invalid_type_here(std::string_view expecting);

    // Reads an enum value's name (or, with variant_index, its number) and finds it in names;
    // "unknown variant" when it is not there.
    Status read_variant_name(std::span<const std::string_view> names, std::size_t& index);

private:
    Reader(ByteView input, ReaderOptions options, std::size_t begin, std::size_t end,
           std::size_t depth);
    ReadError error_at(ErrorCode code, std::size_t index) const;
    ReadError fixed_at(ReadError err, std::size_t index) const;
    Status parse_string_body(std::string* out);
    Status parse_escape(std::string* out);
    Status parse_unicode_escape(std::string* out);
    ReadResult<std::uint16_t> decode_hex_escape();
    Status parse_number_body(bool positive, Number* out);

    ByteView input_;
    ReaderOptions options_;
    std::size_t index_ = 0;
    std::size_t end_ = 0;
    std::size_t depth_ = 0;
    std::string scratch_;
};

}  // namespace qm::json
