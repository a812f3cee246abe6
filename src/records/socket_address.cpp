#include "records/socket_address.h"

#include <fmt/format.h>

namespace qm {
namespace {

// A small backtracking parser: each read either consumes what it matched or nothing.
class AddressParser {
public:
    explicit AddressParser(std::string_view text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }

    bool read_char(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Digits in the radix, at most max_digits of them (0: any), value at most max. A leading
    // zero before further digits is refused unless allow_zero_prefix.
    std::optional<std::uint32_t> read_number(unsigned radix, std::size_t max_digits,
                                             std::uint64_t max, bool allow_zero_prefix) {
        std::size_t start = pos_;
        std::uint64_t value = 0;
        std::size_t count = 0;
        while (pos_ < text_.size()) {
            int d = digit(text_[pos_], radix);
            if (d < 0) break;
            value = value * radix + static_cast<unsigned>(d);
            ++count;
            ++pos_;
            if (value > max || (max_digits != 0 && count > max_digits)) {
                pos_ = start;
                return std::nullopt;
            }
        }
        if (count == 0 || (!allow_zero_prefix && count > 1 && text_[start] == '0')) {
            pos_ = start;
            return std::nullopt;
        }
        return static_cast<std::uint32_t>(value);
    }

    std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
        std::size_t start = pos_;
        std::array<std::uint8_t, 4> out{};
        for (std::size_t i = 0; i < 4; ++i) {
            if (i > 0 && !read_char('.')) {
                pos_ = start;
                return std::nullopt;
            }
            auto part = read_number(10, 3, 255, false);
            if (!part) {
                pos_ = start;
                return std::nullopt;
            }
            out[i] = static_cast<std::uint8_t>(*part);
        }
        return out;
    }

    // Reads up to groups.size() colon-separated groups; an IPv4 address may end them when at
    // least two groups are left. Returns the count read and whether an IPv4 part ended them.
    std::pair<std::size_t, bool> read_groups(std::uint16_t* groups, std::size_t limit) {
        for (std::size_t i = 0; i < limit; ++i) {
            std::size_t before = pos_;
            if (i + 1 < limit) {
                if (i == 0 || read_char(':')) {
                    if (auto v4 = read_ipv4()) {
                        groups[i] = static_cast<std::uint16_t>(((*v4)[0] << 8) | (*v4)[1]);
                        groups[i + 1] = static_cast<std::uint16_t>(((*v4)[2] << 8) | (*v4)[3]);
                        return {i + 2, true};
                    }
                }
                pos_ = before;
            }
            if (i > 0 && !read_char(':')) {
                pos_ = before;
                return {i, false};
            }
            auto group = read_number(16, 4, 0xFFFF, true);
            if (!group) {
                pos_ = before;
                return {i, false};
            }
            groups[i] = static_cast<std::uint16_t>(*group);
        }
        return {limit, false};
    }

    std::optional<std::array<std::uint8_t, 16>> read_ipv6() {
        std::size_t start = pos_;
        std::uint16_t head[8] = {};
        auto [head_size, head_ipv4] = read_groups(head, 8);
        if (head_size < 8) {
            // An IPv4 part may stand only at the very end; otherwise "::" stands for the zeros.
            if (head_ipv4 || !read_char(':') || !read_char(':')) {
                pos_ = start;
                return std::nullopt;
            }
            std::uint16_t tail[7] = {};
            auto [tail_size, tail_ipv4] = read_groups(tail, 8 - (head_size + 1));
            (void)tail_ipv4;
            for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
        }
        std::array<std::uint8_t, 16> out{};
        for (std::size_t i = 0; i < 8; ++i) {
            out[2 * i] = static_cast<std::uint8_t>(head[i] >> 8);
            out[2 * i + 1] = static_cast<std::uint8_t>(head[i]);
        }
        return out;
    }

    std::optional<Ipv4SocketAddress> read_v4_socket() {
        std::size_t start = pos_;
        auto ip = read_ipv4();
        if (ip && read_char(':')) {
            if (auto port = read_number(10, 0, 0xFFFF, true))
                return Ipv4SocketAddress{*ip, static_cast<std::uint16_t>(*port)};
        }
        pos_ = start;
        return std::nullopt;
    }

    std::optional<Ipv6SocketAddress> read_v6_socket() {
        std::size_t start = pos_;
        if (read_char('[')) {
            if (auto ip = read_ipv6()) {
                std::uint32_t scope = 0;
                std::size_t before_scope = pos_;
                if (read_char('%')) {
                    if (auto s = read_number(10, 0, 0xFFFFFFFFu, true))
                        scope = *s;
                    else
                        pos_ = before_scope;
                }
                if (read_char(']') && read_char(':')) {
                    if (auto port = read_number(10, 0, 0xFFFF, true))
                        return Ipv6SocketAddress{*ip, static_cast<std::uint16_t>(*port), scope};
                }
            }
        }
        pos_ = start;
        return std::nullopt;
    }

private:
    static int digit(char c, unsigned radix) {
        int d = -1;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        return d >= 0 && static_cast<unsigned>(d) < radix ? d : -1;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

std::string format_ipv6(const std::array<std::uint8_t, 16>& o) {
    std::uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<std::uint16_t>((o[2 * i] << 8) | o[2 * i + 1]);
    if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF)
        return fmt::format("::ffff:{}.{}.{}.{}", o[12], o[13], o[14], o[15]);
    int best_start = 0, best_len = 0, cur_start = 0, cur_len = 0;
    for (int i = 0; i < 8; ++i) {
        if (g[i] == 0) {
            if (cur_len == 0) cur_start = i;
            if (++cur_len > best_len) {
                best_len = cur_len;
                best_start = cur_start;
            }
        } else {
            cur_len = 0;
        }
    }
    auto join = [&](int from, int to) {
        std::string s;
        for (int i = from; i < to; ++i) {
            if (i > from) s.push_back(':');
            s += fmt::format("{:x}", g[i]);
        }
        return s;
    };
    if (best_len > 1) return join(0, best_start) + "::" + join(best_start + best_len, 8);
    return join(0, 8);
}

}  // namespace

std::optional<Ipv4SocketAddress> parse_ipv4_socket_address(std::string_view text) {
    AddressParser p(text);
    auto a = p.read_v4_socket();
    if (!a || !p.done()) return std::nullopt;
    return a;
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    if (auto v4 = parse_ipv4_socket_address(text)) return SocketAddress{*v4};
    AddressParser p(text);
    auto a = p.read_v6_socket();
    if (!a || !p.done()) return std::nullopt;
    return SocketAddress{*a};
}

std::string format_socket_address(const Ipv4SocketAddress& a) {
    return fmt::format("{}.{}.{}.{}:{}", a.octets[0], a.octets[1], a.octets[2], a.octets[3],
                       a.port);
}

std::string format_socket_address(const Ipv6SocketAddress& a) {
    if (a.scope_id != 0)
        return fmt::format("[{}%{}]:{}", format_ipv6(a.octets), a.scope_id, a.port);
    return fmt::format("[{}]:{}", format_ipv6(a.octets), a.port);
}

std::string format_socket_address(const SocketAddress& a) {
    return std::visit([](const auto& x) { return format_socket_address(x); }, a);
}

namespace json {

Status Codec<Ipv4SocketAddress>::read(Reader& r, Ipv4SocketAddress& v) {
    std::string text;
    if (auto s = r.read_string(text, expecting()); !s) return s;
    auto a = parse_ipv4_socket_address(text);
    if (!a) return fail(r.fix(custom_error("invalid IPv4 socket address syntax")));
    v = *a;
    return {};
}

Status Codec<SocketAddress>::read(Reader& r, SocketAddress& v) {
    std::string text;
    if (auto s = r.read_string(text, expecting()); !s) return s;
    auto a = parse_socket_address(text);
    if (!a) return fail(r.fix(custom_error("invalid socket address syntax")));
    v = *a;
    return {};
}

}  // namespace json
}  // namespace qm
