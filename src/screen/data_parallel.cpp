#include "screen/data_parallel.h"

#include "avc_stream/worker_pool.h"

namespace qm {

std::size_t data_parallel_threads() { return worker_pool_threads(); }

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body) {
    parallel_items(count, body);
}

}  // namespace qm
