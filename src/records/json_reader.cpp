#include "records/json_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "records/json_writer.h"

namespace qm::json {
namespace {

bool is_digit(std::uint8_t c) {
    return c >= '0' && c <= '9';
}

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not well-formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
    std::uint8_t c = b(0);
    std::size_t left = text.size() - i;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        if (!cont(1)) return 0;
        cp = ((c & 0x1Fu) << 6) | (b(1) & 0x3Fu);
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
        if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
        if (cp < 0x10000 || cp > 0x10FFFF) return 0;
        return 4;
    }
    return 0;
}

bool valid_utf8(std::string_view text) {
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// Characters that must not reach a message as they are: controls, and the invisible ones that
// reorder or break displayed lines.
bool needs_escape(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E ||
           cp == 0x200F || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

std::string_view error_code_text(ErrorCode code) {
    switch (code) {
        case ErrorCode::EofWhileParsingValue: return "EOF while parsing a value";
        case ErrorCode::EofWhileParsingList: return "EOF while parsing a list";
        case ErrorCode::EofWhileParsingObject: return "EOF while parsing an object";
        case ErrorCode::EofWhileParsingString: return "EOF while parsing a string";
        case ErrorCode::ExpectedSomeValue: return "expected value";
        case ErrorCode::ExpectedSomeIdent: return "expected ident";
        case ErrorCode::ExpectedColon: return "expected `:`";
        case ErrorCode::ExpectedListCommaOrEnd: return "expected `,` or `]`";
        case ErrorCode::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
        case ErrorCode::KeyMustBeAString: return "key must be a string";
        case ErrorCode::InvalidEscape: return "invalid escape";
        case ErrorCode::InvalidUnicodeCodePoint: return "invalid unicode code point";
        case ErrorCode::LoneLeadingSurrogateInHexEscape:
            return "lone leading surrogate in hex escape";
        case ErrorCode::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
        case ErrorCode::ControlCharacterWhileParsingString:
            return "control character (\\u0000-\\u001F) found while parsing a string";
        case ErrorCode::InvalidNumber: return "invalid number";
        case ErrorCode::NumberOutOfRange: return "number out of range";
        case ErrorCode::TrailingCharacters: return "trailing characters";
        case ErrorCode::TrailingComma: return "trailing comma";
        case ErrorCode::RecursionLimitExceeded: return "recursion limit exceeded";
    }
    return "invalid input";
}

std::string ReadError::text() const {
    return fmt::format("{} at line {} column {}", message, line, column);
}

ReadError custom_error(std::string message) {
    return ReadError{std::move(message)};
}

ReadError invalid_type(std::string_view unexpected, std::string_view expecting) {
    return custom_error(fmt::format("invalid type: {}, expected {}", unexpected, expecting));
}

ReadError invalid_value(std::string_view unexpected, std::string_view expecting) {
    return custom_error(fmt::format("invalid value: {}, expected {}", unexpected, expecting));
}

ReadError invalid_length(std::size_t length, std::string_view expecting) {
    return custom_error(fmt::format("invalid length {}, expected {}", length, expecting));
}

// Field names come from the layouts, but a hand-written reader may pass one from the input.
ReadError missing_field(std::string_view name) {
    return custom_error(fmt::format("missing field `{}`", escape_input_text(name)));
}

ReadError duplicate_field(std::string_view name) {
    return custom_error(fmt::format("duplicate field `{}`", escape_input_text(name)));
}

ReadError unknown_variant(std::string_view found, std::span<const std::string_view> names) {
    std::string expected;
    if (names.empty()) {
        return custom_error(
            fmt::format("unknown variant `{}`, there are no variants", escape_input_text(found)));
    }
    if (names.size() == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (names.size() == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i > 0) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return custom_error(
        fmt::format("unknown variant `{}`, expected {}", escape_input_text(found), expected));
}

std::string describe_number(const Number& n) {
    switch (n.kind) {
        case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", n.u);
        case Number::Kind::negative_integer: return fmt::format("integer `{}`", n.i);
        case Number::Kind::floating: break;
    }
    return fmt::format("floating point `{}`", format_f64(n.f));
}

std::string describe_string(std::string_view text) {
    return "string \"" + escape_input_text(text) + "\"";
}

std::string escape_input_text(std::string_view text) {
    bool cut = false;
    if (text.size() > kMessageTextLimit) {
        std::size_t n = kMessageTextLimit;
        // Cut at a character boundary.
        while (n > 0 && (static_cast<std::uint8_t>(text[n]) & 0xC0) == 0x80) --n;
        text = text.substr(0, n);
        cut = true;
    }
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
        std::uint32_t cp = 0;
        std::size_t n = utf8_sequence(text, i, cp);
        if (n == 0) {
            // Not text: show the byte, never pass it on.
            out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case 0: out += "\\0"; break;
            default:
                if (needs_escape(cp))
                    out += fmt::format("\\u{{{:x}}}", cp);
                else
                    out.append(text.substr(i, n));
        }
        i += n;
    }
    if (cut) out += "...";
    return out;
}

// ---------------------------------------------------------------------------------------------

Reader::Reader(ByteView input, ReaderOptions options)
    : Reader(input, options, 0, input.size(), 0) {}

Reader::Reader(ByteView input, ReaderOptions options, std::size_t begin, std::size_t end,
               std::size_t depth)
    : input_(input), options_(options), index_(begin), end_(end), depth_(depth) {}

Reader Reader::sub_reader(Span span) const {
    return sub_reader(span, options_);
}

Reader Reader::sub_reader(Span span, ReaderOptions options) const {
    std::size_t end = std::min(span.end, input_.size());
    std::size_t begin = std::min(span.begin, end);
    return Reader(input_, options, begin, end, depth_);
}

std::optional<std::uint8_t> Reader::peek() {
    while (index_ < end_) {
        std::uint8_t c = input_[index_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
        ++index_;
    }
    return std::nullopt;
}

ReadError Reader::error_at(ErrorCode code, std::size_t index) const {
    return fixed_at(ReadError{std::string(error_code_text(code))}, index);
}

ReadError Reader::fixed_at(ReadError err, std::size_t index) const {
    if (err.positioned()) return err;
    index = std::min(index, input_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
        if (input_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    err.line = line;
    err.column = index - line_start;
    return err;
}

ReadError Reader::peek_error(ErrorCode code) const {
    return error_at(code, std::min(end_, index_ + 1));
}

ReadError Reader::error(ErrorCode code) const {
    return error_at(code, index_);
}

ReadError Reader::fix(ReadError err) const {
    return fixed_at(std::move(err), index_);
}

Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ >= end_) return fail(error(ErrorCode::EofWhileParsingValue));
        std::uint8_t c = input_[index_++];
        if (c != static_cast<std::uint8_t>(expected))
            return fail(error(ErrorCode::ExpectedSomeIdent));
    }
    return {};
}

Status Reader::finish() {
    if (peek()) return fail(peek_error(ErrorCode::TrailingCharacters));
    return {};
}

// ---- strings ----------------------------------------------------------------------------------

ReadResult<std::uint16_t> Reader::decode_hex_escape() {
    if (end_ - index_ < 4) {
        index_ = end_;
        return fail(error(ErrorCode::EofWhileParsingString));
    }
    int v = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(input_[index_ + static_cast<std::size_t>(k)]);
        if (h < 0) ok = false;
        v = (v << 4) | (h < 0 ? 0 : h);
    }
    index_ += 4;
    if (!ok) return fail(error(ErrorCode::InvalidEscape));
    return static_cast<std::uint16_t>(v);
}

// With out null the escape is only checked for its form (a skipped string), as its meaning does
// not matter there.
Status Reader::parse_unicode_escape(std::string* out) {
    auto first = decode_hex_escape();
    if (!first) return fail(first.error());
    std::uint32_t n = *first;
    if (!out) return {};
    if (n >= 0xDC00 && n <= 0xDFFF) return fail(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(*out, n);
        return {};
    }
    // A leading surrogate must be followed at once by the escape of a trailing one.
    if (index_ >= end_) return fail(error(ErrorCode::EofWhileParsingString));
    if (input_[index_] != '\\') {
        ++index_;
        return fail(error(ErrorCode::UnexpectedEndOfHexEscape));
    }
    ++index_;
    if (index_ >= end_) return fail(error(ErrorCode::EofWhileParsingString));
    if (input_[index_] != 'u') {
        ++index_;
        return fail(error(ErrorCode::UnexpectedEndOfHexEscape));
    }
    ++index_;
    auto second = decode_hex_escape();
    if (!second) return fail(second.error());
    std::uint32_t n2 = *second;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(error(ErrorCode::LoneLeadingSurrogateInHexEscape));
    push_utf8(*out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
}

Status Reader::parse_escape(std::string* out) {
    if (index_ >= end_) return fail(error(ErrorCode::EofWhileParsingString));
    std::uint8_t c = input_[index_++];
    char decoded = 0;
    switch (c) {
        case '"': decoded = '"'; break;
        case '\\': decoded = '\\'; break;
        case '/': decoded = '/'; break;
        case 'b': decoded = '\b'; break;
        case 'f': decoded = '\f'; break;
        case 'n': decoded = '\n'; break;
        case 'r': decoded = '\r'; break;
        case 't': decoded = '\t'; break;
        case 'u': return parse_unicode_escape(out);
        default: return fail(error(ErrorCode::InvalidEscape));
    }
    if (out) out->push_back(decoded);
    return {};
}

// After the opening quote. With out null the string is skipped, unchecked for UTF-8.
Status Reader::parse_string_body(std::string* out) {
    if (out) out->clear();
    std::size_t start = index_;
    auto copy = [&](std::size_t upto) {
        if (out) out->append(reinterpret_cast<const char*>(input_.data()) + start, upto - start);
    };
    for (;;) {
        while (index_ < end_) {
            std::uint8_t c = input_[index_];
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ >= end_) return fail(error(ErrorCode::EofWhileParsingString));
        std::uint8_t c = input_[index_];
        if (c == '"') {
            copy(index_);
            ++index_;
            if (out && !valid_utf8(*out)) return fail(error(ErrorCode::InvalidUnicodeCodePoint));
            return {};
        }
        if (c == '\\') {
            copy(index_);
            ++index_;
            if (auto s = parse_escape(out); !s) return s;
            start = index_;
            continue;
        }
        ++index_;
        return fail(error(ErrorCode::ControlCharacterWhileParsingString));
    }
}

// ---- numbers ----------------------------------------------------------------------------------

// After the sign (when negative). With out null the number is only checked for its form.
Status Reader::parse_number_body(bool positive, Number* out) {
    const std::size_t text_begin = positive ? index_ : index_ - 1;
    if (index_ >= end_) return fail(error(ErrorCode::EofWhileParsingValue));
    std::uint8_t first = input_[index_++];
    if (first == '0') {
        if (index_ < end_ && is_digit(input_[index_]))
            return fail(peek_error(ErrorCode::InvalidNumber));
    } else if (first >= '1' && first <= '9') {
        while (index_ < end_ && is_digit(input_[index_])) ++index_;
    } else {
        return fail(error(ErrorCode::InvalidNumber));
    }
    const std::size_t int_end = index_;
    bool is_float = false;
    if (index_ < end_ && input_[index_] == '.') {
        ++index_;
        std::size_t digits = index_;
        while (index_ < end_ && is_digit(input_[index_])) ++index_;
        if (index_ == digits) {
            if (index_ < end_) return fail(peek_error(ErrorCode::InvalidNumber));
            return fail(peek_error(ErrorCode::EofWhileParsingValue));
        }
        is_float = true;
    }
    bool exp_negative = false;
    if (index_ < end_ && (input_[index_] == 'e' || input_[index_] == 'E')) {
        ++index_;
        if (index_ < end_ && (input_[index_] == '+' || input_[index_] == '-')) {
            exp_negative = input_[index_] == '-';
            ++index_;
        }
        if (index_ >= end_) return fail(error(ErrorCode::EofWhileParsingValue));
        if (!is_digit(input_[index_++])) return fail(error(ErrorCode::InvalidNumber));
        while (index_ < end_ && is_digit(input_[index_])) ++index_;
        is_float = true;
    }
    if (!out) return {};

    const char* text = reinterpret_cast<const char*>(input_.data());
    const std::size_t digits_begin = positive ? text_begin : text_begin + 1;
    if (!is_float) {
        std::uint64_t v = 0;
        auto res = std::from_chars(text + digits_begin, text + int_end, v);
        if (res.ec == std::errc()) {
            if (positive) {
                out->kind = Number::Kind::unsigned_integer;
                out->u = v;
                return {};
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (v != 0 && v <= kMinMagnitude) {
                out->kind = Number::Kind::negative_integer;
                out->i = v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(v);
                return {};
            }
            // -0 and negatives beyond 64 bits read as floating point.
        }
    }
    double d = 0;
    auto res = std::from_chars(text + text_begin, text + index_, d);
    if (res.ec == std::errc::result_out_of_range) {
        // Too large fails; too small is zero. The decimal magnitude tells them apart.
        long long magnitude = 0;
        std::size_t i = digits_begin;
        while (i < int_end && text[i] == '0') ++i;
        if (i < int_end) {
            magnitude = static_cast<long long>(int_end - i);
        } else {
            std::size_t j = int_end + 1;
            while (j < index_ && text[j] == '0') ++j;
            magnitude = -static_cast<long long>(j - int_end - 1);
        }
        std::size_t e = int_end;
        while (e < index_ && text[e] != 'e' && text[e] != 'E') ++e;
        if (e < index_) {
            long long exp = 0;
            for (std::size_t k = e + 1; k < index_; ++k)
                if (is_digit(static_cast<std::uint8_t>(text[k])) && exp < 100000000)
                    exp = exp * 10 + (text[k] - '0');
            magnitude += exp_negative ? -exp : exp;
        }
        if (magnitude > 0) return fail(error(ErrorCode::NumberOutOfRange));
        d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
        return fail(error(ErrorCode::NumberOutOfRange));
    }
    out->kind = Number::Kind::floating;
    out->f = d;
    return {};
}

// ---- values -----------------------------------------------------------------------------------

ReadError Reader::invalid_type_here(std::string_view expecting) {
    auto c = peek();
    std::string found;
    switch (c.value_or(0)) {
        case 'n':
            eat();
            if (auto s = parse_ident("ull"); !s) return s.error();
            found = "null";
            break;
        case 't':
            eat();
            if (auto s = parse_ident("rue"); !s) return s.error();
            found = "boolean `true`";
            break;
        case 'f':
            eat();
            if (auto s = parse_ident("alse"); !s) return s.error();
            found = "boolean `false`";
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            bool positive = *c != '-';
            if (!positive) eat();
            Number n;
            if (auto s = parse_number_body(positive, &n); !s) return s.error();
            found = describe_number(n);
            break;
        }
        case '"':
            eat();
            if (auto s = parse_string_body(&scratch_); !s) return s.error();
            found = describe_string(scratch_);
            break;
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default: return peek_error(ErrorCode::ExpectedSomeValue);
    }
    return fix(invalid_type(found, expecting));
}

Status Reader::read_bool(bool& out, std::string_view expecting) {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == 't' || *c == 'f') {
        eat();
        out = *c == 't';
        return parse_ident(out ? "rue" : "alse");
    }
    return fail(invalid_type_here(expecting));
}

Status Reader::read_string(std::string& out, std::string_view expecting) {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == '"') {
        eat();
        return parse_string_body(&out);
    }
    return fail(invalid_type_here(expecting));
}

Status Reader::read_number(Number& out, std::string_view expecting) {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == '-') {
        eat();
        return parse_number_body(false, &out);
    }
    if (is_digit(*c)) return parse_number_body(true, &out);
    return fail(invalid_type_here(expecting));
}

Status Reader::read_null(std::string_view expecting) {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == 'n') {
        eat();
        return parse_ident("ull");
    }
    return fail(invalid_type_here(expecting));
}

ReadResult<bool> Reader::take_null() {
    if (peek() != std::optional<std::uint8_t>('n')) return false;
    eat();
    if (auto s = parse_ident("ull"); !s) return fail(s.error());
    return true;
}

Status Reader::enter() {
    if (depth_ >= options_.max_depth) return fail(peek_error(ErrorCode::RecursionLimitExceeded));
    ++depth_;
    return {};
}

ReadResult<bool> Reader::next_element(ListCursor& cursor) {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingList));
    if (*c == ']') return false;
    if (*c == ',' && !cursor.first) {
        eat();
        c = peek();
    } else if (cursor.first) {
        cursor.first = false;
    } else {
        return fail(peek_error(ErrorCode::ExpectedListCommaOrEnd));
    }
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == ']') return fail(peek_error(ErrorCode::TrailingComma));
    return true;
}

ReadResult<bool> Reader::next_key(MapCursor& cursor, std::string* key) {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingObject));
    if (*c == '}') return false;
    if (*c == ',' && !cursor.first) {
        eat();
        c = peek();
    } else if (cursor.first) {
        cursor.first = false;
    } else {
        return fail(peek_error(ErrorCode::ExpectedObjectCommaOrEnd));
    }
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == '"') {
        eat();
        if (auto s = parse_string_body(key); !s) return fail(s.error());
        return true;
    }
    if (*c == '}') return fail(peek_error(ErrorCode::TrailingComma));
    return fail(peek_error(ErrorCode::KeyMustBeAString));
}

Status Reader::parse_colon() {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingObject));
    if (*c != ':') return fail(peek_error(ErrorCode::ExpectedColon));
    eat();
    return {};
}

Status Reader::end_list() {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingList));
    if (*c == ']') {
        eat();
        return {};
    }
    if (*c == ',') {
        eat();
        if (peek() == std::optional<std::uint8_t>(']'))
            return fail(peek_error(ErrorCode::TrailingComma));
    }
    return fail(peek_error(ErrorCode::TrailingCharacters));
}

Status Reader::end_object() {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingObject));
    if (*c == '}') {
        eat();
        return {};
    }
    if (*c == ',') return fail(peek_error(ErrorCode::TrailingComma));
    return fail(peek_error(ErrorCode::TrailingCharacters));
}

Status Reader::skip_value() {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    switch (*c) {
        case 'n': eat(); return parse_ident("ull");
        case 't': eat(); return parse_ident("rue");
        case 'f': eat(); return parse_ident("alse");
        case '-': eat(); return parse_number_body(false, nullptr);
        case '"': eat(); return parse_string_body(nullptr);
        case '[': {
            if (auto s = enter(); !s) return s;
            eat();
            ListCursor cursor;
            for (;;) {
                auto more = next_element(cursor);
                if (!more) return fail(more.error());
                if (!*more) break;
                if (auto s = skip_value(); !s) return s;
            }
            leave();
            return end_list();
        }
        case '{': {
            if (auto s = enter(); !s) return s;
            eat();
            MapCursor cursor;
            for (;;) {
                auto more = next_key(cursor, nullptr);
                if (!more) return fail(more.error());
                if (!*more) break;
                if (auto s = parse_colon(); !s) return s;
                if (auto s = skip_value(); !s) return s;
            }
            leave();
            return end_object();
        }
        default:
            if (is_digit(*c)) return parse_number_body(true, nullptr);
            return fail(peek_error(ErrorCode::ExpectedSomeValue));
    }
}

ReadResult<Span> Reader::capture_value() {
    peek();
    Span span{index_, index_};
    if (auto s = skip_value(); !s) return fail(s.error());
    span.end = index_;
    return span;
}

Status Reader::read_variant_name(std::span<const std::string_view> names, std::size_t& index) {
    auto c = peek();
    if (!c) return fail(peek_error(ErrorCode::EofWhileParsingValue));
    if (*c == '"') {
        eat();
        if (auto s = parse_string_body(&scratch_); !s) return s;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == scratch_) {
                index = i;
                return {};
            }
        }
        return fail(fix(unknown_variant(scratch_, names)));
    }
    if (options_.variant_index && is_digit(*c)) {
        Number n;
        if (auto s = parse_number_body(true, &n); !s) return s;
        if (n.kind == Number::Kind::unsigned_integer && n.u < names.size()) {
            index = static_cast<std::size_t>(n.u);
            return {};
        }
        if (n.kind != Number::Kind::unsigned_integer)
            return fail(fix(invalid_type(describe_number(n), "variant index")));
        return fail(fix(invalid_value(describe_number(n),
                                      fmt::format("variant index 0 <= i < {}", names.size()))));
    }
    return fail(invalid_type_here("variant identifier"));
}

}  // namespace qm::json
