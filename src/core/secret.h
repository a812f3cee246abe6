#pragma once
// A fixed-size secret (access key, session keys, direct-path secret) that wipes itself when it
// is destroyed or overwritten. It has no stream or format operator, so it cannot end up in a log.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include <sodium.h>

namespace qm {

template <std::size_t N>
class Secret {
public:
    static constexpr std::size_t size_bytes = N;

    Secret() { bytes_.fill(0); }
    explicit Secret(std::span<const std::uint8_t, N> from) {
        for (std::size_t i = 0; i < N; ++i) bytes_[i] = from[i];
    }
    Secret(const Secret& other) = default;
    Secret& operator=(const Secret& other) {
        if (this != &other) bytes_ = other.bytes_;
        return *this;
    }
    Secret(Secret&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~Secret() { wipe(); }

    // Fills the secret from the system random generator.
    static Secret random() {
        Secret s;
        randombytes_buf(s.bytes_.data(), N);
        return s;
    }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }

    void wipe() { sodium_memzero(bytes_.data(), N); }

    bool is_zero() const { return sodium_is_zero(bytes_.data(), N) == 1; }

    // Constant-time comparison.
    bool operator==(const Secret& other) const {
        return sodium_memcmp(bytes_.data(), other.bytes_.data(), N) == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Key32 = Secret<32>;

}  // namespace qm
