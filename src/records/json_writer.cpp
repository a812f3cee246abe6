#include "records/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace qm::json {
namespace {

// Lays out the shortest round-trip digits of a value: plain decimal while the decimal point
// falls within `max_int_digits` digits or `max_leading_zeros` zeros after the point, scientific
// ("1e30", "1.5e-7") beyond that.
template <class F>
std::string format_shortest(F value, int max_int_digits, int max_leading_zeros) {
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return out;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // sci is "d[.ddd]e(+|-)XX"
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e_pos + 1);
    bool neg_exp = !exp_text.empty() && exp_text[0] == '-';
    if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    if (neg_exp) exp10 = -exp10;

    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // position of the decimal point relative to the first digit
    const int k = kk - length;
    if (k >= 0 && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk <= 0 && kk > -max_leading_zeros) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string format_f32(float value) {
    return format_shortest(value, 13, 6);
}
std::string format_f64(double value) {
    return format_shortest(value, 16, 5);
}

void Writer::newline_indent(std::size_t depth) {
    out_.push_back('\n');
    out_.insert(out_.end(), depth * 2, ' ');
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (frames_.empty()) return;
    Frame& frame = frames_.back();
    if (frame.has_value) out_.push_back(',');
    if (layout_ == Layout::pretty) newline_indent(frames_.size());
    frame.has_value = true;
}

void Writer::null_value() {
    before_value();
    raw("null");
}

void Writer::bool_value(bool value) {
    before_value();
    raw(value ? "true" : "false");
}

void Writer::u64_value(std::uint64_t value) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void Writer::i64_value(std::int64_t value) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void Writer::f32_value(float value) {
    if (!std::isfinite(value)) return null_value();
    before_value();
    raw(format_f32(value));
}

void Writer::f64_value(double value) {
    if (!std::isfinite(value)) return null_value();
    before_value();
    raw(format_f64(value));
}

void Writer::string_value(std::string_view text) {
    before_value();
    out_.push_back('"');
    std::size_t start = 0;
    auto flush = [&](std::size_t upto) {
        out_.insert(out_.end(), text.begin() + static_cast<std::ptrdiff_t>(start),
                    text.begin() + static_cast<std::ptrdiff_t>(upto));
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        const char* esc = nullptr;
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default: break;
        }
        if (!esc && c >= 0x20) continue;
        flush(i);
        start = i + 1;
        if (esc) {
            raw(esc);
        } else {
            char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            raw(std::string_view(u, 6));
        }
    }
    flush(text.size());
    out_.push_back('"');
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    frames_.push_back({});
}

void Writer::key(std::string_view name) {
    // A key is written like a value of the object, then the value follows it directly.
    string_value(name);
    raw(layout_ == Layout::pretty ? ": " : ":");
    after_key_ = true;
}

void Writer::end_object() {
    bool had = !frames_.empty() && frames_.back().has_value;
    if (!frames_.empty()) frames_.pop_back();
    if (had && layout_ == Layout::pretty) newline_indent(frames_.size());
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    frames_.push_back({});
}

void Writer::end_array() {
    bool had = !frames_.empty() && frames_.back().has_value;
    if (!frames_.empty()) frames_.pop_back();
    if (had && layout_ == Layout::pretty) newline_indent(frames_.size());
    out_.push_back(']');
}

}  // namespace qm::json
