#pragma once
// Runs a test body as the main task of a fresh runtime and fails the test when it cannot.

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"

namespace qm::testing {

template <class F>
void run_async(F&& body) {
    auto rt = Runtime::create();
    ASSERT_TRUE(rt.has_value()) << rt.error().text;
    auto r = (*rt)->block_on(body((*rt)->executor()));
    ASSERT_TRUE(r.has_value()) << r.error().text;
}

}  // namespace qm::testing
