#pragma once
// A deterministic stand-in for the user's key protection: a blob is 250, the data, 251. It can be
// told to fail either direction, and counts how often it was asked.

#include <string>

#include "records/stored_key.h"

namespace qm::test {

class FakeProtector final : public KeyProtector {
public:
    Result<Bytes> protect_key(ByteView data, bool protect) const override {
        if (protect) {
            ++protect_calls;
            if (fail_protect) return qm::fail(ErrorKind::Other, "fake protection refused");
            Bytes blob{250};
            blob.insert(blob.end(), data.begin(), data.end());
            blob.push_back(251);
            return blob;
        }
        ++unprotect_calls;
        if (fail_unprotect || data.size() < 2 || data.front() != 250 || data.back() != 251)
            return qm::fail(ErrorKind::Other, "fake blob cannot be opened");
        return Bytes(data.begin() + 1, data.end() - 1);
    }

    bool fail_protect = false;
    bool fail_unprotect = false;
    mutable int protect_calls = 0;
    mutable int unprotect_calls = 0;
};

// The 32 bytes first, first + 1, ...
inline Key32 test_key(std::uint8_t first = 0) {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
    return Key32(std::span<const std::uint8_t, 32>(bytes));
}

inline StoredKey stored(std::uint8_t first = 0) {
    return StoredKey{test_key(first)};
}

// Numbers as JSON array text: "[a,b,...]".
inline std::string number_array(ByteView bytes) {
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ",";
        text += std::to_string(bytes[i]);
    }
    return text + "]";
}

}  // namespace qm::test
