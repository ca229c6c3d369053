// Heap allocations of this program so far (every operator new), for benchmarks that must not
// allocate per frame.
#pragma once

#include <cstdint>

namespace velmo::bench {
std::uint64_t allocations();
}
