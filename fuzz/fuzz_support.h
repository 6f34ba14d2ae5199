// Helpers shared by the fuzz drivers: a memory resource that gives every
// allocation its own heap block (so AddressSanitizer sees each one's bounds
// and every early release), a small deterministic generator for the choices
// a driver derives from its input, and the check that aborts on a broken
// property with a message libFuzzer shows next to the crashing input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <new>
#include <unordered_map>

// A failed property is a crash: libFuzzer keeps the input that caused it.
#define FUZZ_CHECK(cond, ...)                                                            \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "property failed at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                                 \
      std::fprintf(stderr, "\n");                                                        \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Each allocation is a separate operator new; a deallocation frees at once,
// and release_all() frees what is left, as destroying a request arena would.
// Memory that outlives either is caught as a use after free.
class Heap_Resource final : public std::pmr::memory_resource {
 public:
  Heap_Resource() = default;
  Heap_Resource(const Heap_Resource&) = delete;
  Heap_Resource& operator=(const Heap_Resource&) = delete;
  ~Heap_Resource() override { release_all(); }

  void release_all() {
    for (auto& [p, alignment] : live_) ::operator delete(p, std::align_val_t(alignment));
    live_.clear();
  }

 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    void* p = ::operator new(bytes == 0 ? 1 : bytes, std::align_val_t(alignment));
    live_.emplace(p, alignment);
    return p;
  }
  void do_deallocate(void* p, size_t, size_t alignment) override {
    auto it = live_.find(p);
    FUZZ_CHECK(it != live_.end(), "deallocate of a pointer this resource did not give: %p", p);
    FUZZ_CHECK(it->second == alignment, "deallocate with alignment %zu, allocated with %zu",
               alignment, it->second);
    live_.erase(it);
    ::operator delete(p, std::align_val_t(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override {
    return this == &other;
  }

  std::unordered_map<void*, size_t> live_;  // allocation -> its alignment
};

// splitmix64: a fixed sequence from a seed, so a crashing input replays.
struct Split_Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};
