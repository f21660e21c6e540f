// Heap allocations made so far by any thread of this process (every form of operator new).
// Any thread may call it.
#pragma once

#include <cstdint>

uint64_t allocationCount();
