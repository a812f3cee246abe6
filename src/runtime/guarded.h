#pragma once
// A value behind its own mutex, reached only through one locked operation at a time.

#include <mutex>
#include <utility>

namespace qm {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T initial) : value_(std::move(initial)) {}

    // Runs fn(value) with the lock held and returns its result. fn must not block or lock
    // another Guarded.
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }
    template <class F>
    decltype(auto) with(F&& fn) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(fn)(value_);
    }

    // A copy of the value.
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    // Replaces the value; the old one is destroyed after the lock is released.
    void set(T v) {
        std::lock_guard lock(mutex_);
        std::swap(value_, v);
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace qm
