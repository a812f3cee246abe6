#include "avc_stream/parallel_rows.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace qm {
namespace {

// Below this many pixels the threads cost more than they save.
constexpr std::size_t kMinParallelCost = 256 * 1024;
constexpr std::size_t kMaxBands = 4;

}  // namespace

void for_row_bands(std::size_t rows, std::size_t row_cost,
                   const std::function<void(std::size_t, std::size_t)>& band) {
    const std::size_t hw = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t bands =
        rows * row_cost < kMinParallelCost ? 1 : std::min({kMaxBands, hw, rows});
    if (bands <= 1) {
        band(0, rows);
        return;
    }
    const std::size_t per = (rows + bands - 1) / bands;
    std::vector<std::jthread> helpers;
    helpers.reserve(bands - 1);
    std::size_t next = per;  // the caller's thread takes the first band
    for (; next < rows; next += per) {
        const std::size_t first = next, last = std::min(rows, next + per);
        try {
            helpers.emplace_back([&band, first, last] { band(first, last); });
        } catch (const std::system_error&) {
            break;  // no more threads: the rest runs here
        }
    }
    band(0, std::min(rows, per));
    if (next < rows) band(next, rows);
}

}  // namespace qm
