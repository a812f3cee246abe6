#include "avc_stream/parallel_rows.h"

#include <algorithm>

#include "avc_stream/worker_pool.h"

namespace qm {
namespace {

// Below this many pixels handing bands to other threads costs more than it saves.
constexpr std::size_t kMinParallelCost = 256 * 1024;
// A full HD conversion gains little from more bands than this, and the machine is shared with
// the encoder's own threads.
constexpr std::size_t kMaxBands = 6;

}  // namespace

void for_row_bands(std::size_t rows, std::size_t row_cost,
                   const std::function<void(std::size_t, std::size_t)>& band) {
    const std::size_t bands = rows * row_cost < kMinParallelCost
                                  ? 1
                                  : std::min({kMaxBands, worker_pool_threads(), rows});
    if (bands <= 1) {
        if (rows > 0) band(0, rows);
        return;
    }
    const std::size_t per = (rows + bands - 1) / bands;
    const std::size_t count = (rows + per - 1) / per;
    parallel_items(count, [&](std::size_t i) { band(i * per, std::min(rows, (i + 1) * per)); });
}

}  // namespace qm
