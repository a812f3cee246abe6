#pragma once
// Splits the rows of a picture conversion into bands run side by side on the process's worker
// pool; small pictures run on the caller's thread.

#include <cstddef>
#include <functional>

namespace qm {

// Calls band(first, last) for disjoint, non-empty ranges that together cover [0, rows), on up
// to six threads when rows x row_cost is large, and returns when all are done. band must not
// throw.
void for_row_bands(std::size_t rows, std::size_t row_cost,
                   const std::function<void(std::size_t, std::size_t)>& band);

}  // namespace qm
