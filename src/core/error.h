#pragma once
// Errors are values: every fallible operation returns Result<T>, whose error carries a kind and
// a short text (Russian where the user sees it, English in the lower layers).

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

enum class ErrorKind {
    InvalidData,
    TimedOut,
    UnexpectedEof,
    NetworkUnreachable,
    InvalidInput,
    Other,
};

std::string_view error_kind_name(ErrorKind kind);

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;

    bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected<Error>(Error{kind, std::move(text)});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace qm
