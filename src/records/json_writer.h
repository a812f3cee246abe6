#pragma once
// The JSON writer of every record: compact (no whitespace at all, for the wire) or pretty (two
// spaces per level, one member or element per line, for files). Strings carry only the escapes
// JSON requires; everything else, non-ASCII included, goes out as its UTF-8 bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace qm::json {

enum class Layout { compact, pretty };

// Shortest text that reads back as the same float (or double), always with a decimal point or
// an exponent: 1 gives "1.0", 0.5 "0.5", 1e20 "1e20". Not for infinities or NaN.
std::string format_f32(float value);
std::string format_f64(double value);

// Appends JSON to a byte buffer. Values, keys and containers are written in document order; the
// writer places commas, colons and (in the pretty layout) line feeds and indentation itself.
// A custom codec that cannot write its value calls set_error(); the first error is kept and the
// caller of the writer drops the output (see json_binding.h).
class Writer {
public:
    Writer(Bytes& out, Layout layout) : out_(out), layout_(layout) {}

    void null_value();
    void bool_value(bool value);
    void u64_value(std::uint64_t value);
    void i64_value(std::int64_t value);
    // Non-finite values are written as null.
    void f32_value(float value);
    void f64_value(double value);
    void string_value(std::string_view text);

    void begin_object();
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    void set_error(Error error) {
        if (!error_) error_ = std::move(error);
    }
    const std::optional<Error>& error() const { return error_; }

private:
    struct Frame {
        bool has_value = false;
    };
    void before_value();
    void newline_indent(std::size_t depth);
    void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

    Bytes& out_;
    Layout layout_;
    std::vector<Frame> frames_;
    bool after_key_ = false;
    std::optional<Error> error_;
};

}  // namespace qm::json
