#pragma once
// Hex helpers for the known-answer tests.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/secret.h"

namespace qm::test {

inline Bytes from_hex(std::string_view hex) {
    auto nibble = [](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        return static_cast<std::uint8_t>(c - 'a' + 10);
    };
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

inline std::string to_hex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

template <std::size_t N>
Secret<N> secret_from_hex(std::string_view hex) {
    const Bytes b = from_hex(hex);
    return Secret<N>(std::span<const std::uint8_t, N>(b.data(), N));
}

}  // namespace qm::test
