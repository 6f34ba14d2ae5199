// The request arena: blocks of anonymous memory handed out by bumping a
// pointer, released only as a whole.
//
// Each block is one private anonymous mapping whose first bytes hold its
// Block header; the usable bytes follow it. The first block is kept across
// reset(), so a worker that reuses one arena maps nothing in steady state.
//
// Under AddressSanitizer the bytes not yet handed out are poisoned, so a
// request that overruns one of its allocations is caught even though the
// memory is not the sanitizer's own.
#include "http/arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define KELMAR_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELMAR_ARENA_ASAN 1
#endif
#endif

#if defined(KELMAR_ARENA_ASAN)
#include <sanitizer/asan_interface.h>
#define ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

struct Request_Arena::Block {
  Block* next;           // the block mapped before this one; null for the oldest
  size_t mapped_length;  // length of the whole mapping, header included
};

namespace {

// Usable bytes start this far into a mapping: past the header and at a
// cache-line boundary, so alignments up to 64 cost no padding.
constexpr size_t header_bytes = 64;
static_assert(header_bytes >= alignof(std::max_align_t));

// Anything above this is refused before the size arithmetic could overflow;
// no mapping that large can succeed anyway.
constexpr size_t largest_request = size_t{1} << 60;

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

size_t round_up(size_t n, size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

uintptr_t align_up(uintptr_t p, size_t alignment) {
  return (p + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
}

// The mapping length that holds the header and `usable` bytes at `alignment`.
// A mapping starts on a page boundary, so an alignment above the header's 64
// bytes may need up to `alignment` bytes of padding before the first use.
size_t mapping_length(size_t usable, size_t alignment) {
  const size_t padding = alignment > header_bytes ? alignment : 0;
  return round_up(header_bytes + padding + usable, page_size());
}

}  // namespace

Request_Arena::Request_Arena() {
  static_assert(sizeof(Block) <= header_bytes);
  const size_t length = mapping_length(block_size, 1);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return;  // ok() is false; blocks are then taken on demand
  first_ = new (base) Block{nullptr, length};
  blocks_ = 1;
  current_ = first_;
  next_ = static_cast<char*>(base) + header_bytes;
  end_ = static_cast<char*>(base) + length;
  ARENA_POISON(next_, end_ - next_);
}

Request_Arena::~Request_Arena() { release_after(nullptr); }

void Request_Arena::release_after(Block* keep) {
  Block* block = current_;
  while (block != keep) {
    Block* older = block->next;
    ARENA_UNPOISON(block, block->mapped_length);
    munmap(block, block->mapped_length);
    --blocks_;
    block = older;
  }
}

void Request_Arena::reset() {
  // Every block after the first lies between current_ and first_ in the
  // chain, newest first; without a first block every block goes.
  release_after(first_);
  current_ = first_;
  allocated_ = 0;
  if (first_ == nullptr) {
    next_ = end_ = nullptr;
    return;
  }
  next_ = reinterpret_cast<char*>(first_) + header_bytes;
  end_ = reinterpret_cast<char*>(first_) + first_->mapped_length;
  ARENA_POISON(next_, end_ - next_);
}

size_t Request_Arena::block_count() const { return blocks_; }

size_t Request_Arena::bytes_allocated() const { return allocated_; }

void* Request_Arena::do_allocate(size_t bytes, size_t alignment) {
  const uintptr_t p = align_up(reinterpret_cast<uintptr_t>(next_), alignment);
  const uintptr_t end = reinterpret_cast<uintptr_t>(end_);
  if (bytes != 0 && p <= end && bytes <= end - p) {
    next_ = reinterpret_cast<char*>(p + bytes);
    allocated_ += bytes;
    ARENA_UNPOISON(reinterpret_cast<void*>(p), bytes);
    return reinterpret_cast<void*>(p);
  }
  return allocate_slow(bytes, alignment);
}

void* Request_Arena::allocate_slow(size_t bytes, size_t alignment) {
  if (bytes == 0) {
    // Nothing is used; any suitably aligned, non-null address will do, and
    // one inside the current block keeps it recognisable when debugging.
    const uintptr_t p = align_up(reinterpret_cast<uintptr_t>(next_), alignment);
    if (next_ != nullptr && p <= reinterpret_cast<uintptr_t>(end_)) {
      return reinterpret_cast<void*>(p);
    }
    return reinterpret_cast<void*>(alignment);
  }
  if (bytes > largest_request || alignment > largest_request) throw std::bad_alloc();

  // The rest of the current block stays idle from here on.
  const size_t usable = std::max(block_size, round_up(bytes, alignment));
  const size_t length = mapping_length(usable, alignment);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) throw std::bad_alloc();
  current_ = new (base) Block{current_, length};
  ++blocks_;
  char* start = static_cast<char*>(base) + header_bytes;
  end_ = static_cast<char*>(base) + length;
  ARENA_POISON(start, end_ - start);

  const uintptr_t p = align_up(reinterpret_cast<uintptr_t>(start), alignment);
  next_ = reinterpret_cast<char*>(p + bytes);
  allocated_ += bytes;
  ARENA_UNPOISON(reinterpret_cast<void*>(p), bytes);
  return reinterpret_cast<void*>(p);
}

void Request_Arena::do_deallocate(void*, size_t, size_t) {
  // Single frees do nothing: the memory returns with reset() or destruction.
}

bool Request_Arena::do_is_equal(const std::pmr::memory_resource& other) const noexcept {
  return this == &other;
}
