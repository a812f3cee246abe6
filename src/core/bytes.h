#pragma once
// Owned and borrowed bytes, and the one set of big-endian helpers for wire integers.
// Readers check that the bytes are there before reading; nothing here reads out of bounds.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string_view as_text(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Stores v big-endian into the first sizeof(T) bytes of out (the caller sized out).
inline void store_u16_be(std::uint8_t* out, std::uint16_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}
inline void store_u32_be(std::uint8_t* out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
inline void store_u64_be(std::uint8_t* out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
}
inline std::uint16_t load_u16_be(const std::uint8_t* in) {
    return static_cast<std::uint16_t>((in[0] << 8) | in[1]);
}
inline std::uint32_t load_u32_be(const std::uint8_t* in) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | in[i];
    return v;
}
inline std::uint64_t load_u64_be(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

// Appends big-endian integers and raw bytes to an owned buffer.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(Bytes& out) : out_(&out) {}

    ByteWriter& u8(std::uint8_t v) {
        buf().push_back(v);
        return *this;
    }
    ByteWriter& u16(std::uint16_t v) { return put<2>(v); }
    ByteWriter& u32(std::uint32_t v) { return put<4>(v); }
    ByteWriter& u64(std::uint64_t v) { return put<8>(v); }
    ByteWriter& i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
    ByteWriter& bytes(ByteView b) {
        buf().insert(buf().end(), b.begin(), b.end());
        return *this;
    }
    ByteWriter& text(std::string_view t) { return bytes(as_bytes(t)); }

    Bytes& buf() { return out_ ? *out_ : own_; }
    Bytes take() { return std::move(buf()); }

private:
    template <int N>
    ByteWriter& put(std::uint64_t v) {
        for (int i = N - 1; i >= 0; --i) buf().push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }
    Bytes own_;
    Bytes* out_ = nullptr;
};

// Reads big-endian integers and slices from borrowed bytes. Each read returns nothing when too
// few bytes remain, and then consumes nothing.
class ByteReader {
public:
    explicit ByteReader(ByteView data) : data_(data) {}

    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t position() const { return pos_; }
    bool empty() const { return remaining() == 0; }
    ByteView rest() const { return data_.subspan(pos_); }

    std::optional<std::uint8_t> u8() {
        if (remaining() < 1) return std::nullopt;
        return data_[pos_++];
    }
    std::optional<std::uint16_t> u16() {
        if (remaining() < 2) return std::nullopt;
        auto v = load_u16_be(data_.data() + pos_);
        pos_ += 2;
        return v;
    }
    std::optional<std::uint32_t> u32() {
        if (remaining() < 4) return std::nullopt;
        auto v = load_u32_be(data_.data() + pos_);
        pos_ += 4;
        return v;
    }
    std::optional<std::uint64_t> u64() {
        if (remaining() < 8) return std::nullopt;
        auto v = load_u64_be(data_.data() + pos_);
        pos_ += 8;
        return v;
    }
    std::optional<std::int32_t> i32() {
        auto v = u32();
        if (!v) return std::nullopt;
        return static_cast<std::int32_t>(*v);
    }
    std::optional<ByteView> take(std::size_t n) {
        if (remaining() < n) return std::nullopt;
        auto v = data_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    // Consumes the given prefix when the data starts with it.
    bool skip_prefix(ByteView prefix) {
        if (remaining() < prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (data_[pos_ + i] != prefix[i]) return false;
        pos_ += prefix.size();
        return true;
    }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

}  // namespace qm
