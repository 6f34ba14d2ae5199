// Counts the calls of the global operator new in this process. Linking
// heap_count.cpp replaces every form of operator new and delete with ones that
// count and then use malloc and free; the count only ever grows.
#pragma once

#include <cstdint>

// Calls of any operator new since the process started.
uint64_t heap_allocation_count();
