// Tests of the request arena: allocations never overlap, alignment is
// honoured, large allocations get a block of their own, reset() keeps only
// the first block, destruction unmaps everything, and failures surface as
// std::bad_alloc.
#include "http/arena.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <vector>

namespace {

constexpr size_t MiB = size_t{1} << 20;

// Whether the page holding `p` is mapped: mincore fails with ENOMEM on an
// address outside every mapping.
bool page_mapped(const void* p) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  unsigned char residency = 0;
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) & ~(page - 1));
  if (mincore(start, 1, &residency) == 0) return true;
  EXPECT_EQ(errno, ENOMEM);
  return false;
}

bool aligned(const void* p, size_t alignment) {
  return reinterpret_cast<uintptr_t>(p) % alignment == 0;
}

// Many allocations of mixed sizes and alignments, a few larger than a block,
// each filled with its own byte; afterwards every one must still hold it.
TEST(RequestArena, AllocationsDoNotOverlap) {
  Request_Arena arena;
  ASSERT_TRUE(arena.ok());
  std::mt19937 random(301);
  const size_t alignments[] = {1, 2, 4, 8, 16, 64, 4096};
  struct Allocation {
    unsigned char* data;
    size_t size;
    unsigned char fill;
  };
  std::vector<Allocation> allocations;
  size_t total = 0;
  for (int i = 0; i < 3000; ++i) {
    size_t size;
    if (i % 700 == 699) {
      size = MiB + random() % MiB;  // more than a whole block
    } else if (i % 10 == 0) {
      size = random() % 20000;
    } else {
      size = random() % 100;
    }
    const size_t alignment = alignments[random() % std::size(alignments)];
    auto* data = static_cast<unsigned char*>(arena.allocate(size, alignment));
    ASSERT_NE(data, nullptr);
    ASSERT_TRUE(aligned(data, alignment)) << "allocation " << i << " alignment " << alignment;
    const auto fill = static_cast<unsigned char>(i);
    std::memset(data, fill, size);
    allocations.push_back({data, size, fill});
    total += size;
    ASSERT_EQ(arena.bytes_allocated(), total);
  }
  EXPECT_GT(arena.block_count(), 4u);
  for (size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    for (size_t k = 0; k < a.size; ++k) {
      ASSERT_EQ(a.data[k], a.fill) << "allocation " << i << " byte " << k;
    }
  }
}

TEST(RequestArena, FirstBlockOffersOneMiB) {
  Request_Arena arena;
  ASSERT_TRUE(arena.ok());
  EXPECT_EQ(arena.block_count(), 1u);
  EXPECT_EQ(arena.bytes_allocated(), 0u);
  auto* whole = static_cast<char*>(arena.allocate(Request_Arena::block_size, 64));
  std::memset(whole, 'x', Request_Arena::block_size);
  EXPECT_EQ(arena.block_count(), 1u);

  // The next block-sized allocation cannot fit the rest of the first block.
  (void)arena.allocate(Request_Arena::block_size, 1);
  EXPECT_EQ(arena.block_count(), 2u);
}

TEST(RequestArena, LargeAllocationGetsItsOwnBlock) {
  Request_Arena arena;
  auto* small = static_cast<char*>(arena.allocate(10, 1));
  const size_t size = 3 * MiB + 5;
  auto* large = static_cast<char*>(arena.allocate(size, 8));
  EXPECT_EQ(arena.block_count(), 2u);
  // Not inside the first block, which offers little more than a MiB.
  EXPECT_TRUE(large + size <= small || large >= small + MiB);
  std::memset(large, 'L', size);
  EXPECT_EQ(large[0], 'L');
  EXPECT_EQ(large[size - 1], 'L');
  EXPECT_EQ(arena.bytes_allocated(), 10 + size);
}

TEST(RequestArena, AlignmentHonouredAfterAnOddOffset) {
  const size_t alignments[] = {1, 2, 8, 16, 32, 64, 128, 4096, 65536, 2 * MiB};
  for (size_t alignment : alignments) {
    SCOPED_TRACE(alignment);
    Request_Arena arena;
    auto* odd = static_cast<char*>(arena.allocate(1, 1));  // leaves the free pointer odd
    *odd = 'o';
    auto* p = static_cast<char*>(arena.allocate(100, alignment));
    EXPECT_TRUE(aligned(p, alignment));
    std::memset(p, 'p', 100);
    // A block-sized allocation at that alignment needs padding in a new
    // block; it must still lie wholly inside that block, which the writes
    // below would show by overwriting a neighbouring mapping.
    auto* q = static_cast<char*>(arena.allocate(Request_Arena::block_size, alignment));
    EXPECT_TRUE(aligned(q, alignment));
    std::memset(q, 'q', Request_Arena::block_size);
    EXPECT_EQ(*odd, 'o');
    EXPECT_EQ(std::count(p, p + 100, 'p'), 100);
  }
}

TEST(RequestArena, ZeroBytesUseNothing) {
  Request_Arena arena;
  (void)arena.allocate(3, 1);
  for (size_t alignment : {size_t{1}, size_t{16}, size_t{4096}}) {
    void* p = arena.allocate(0, alignment);
    EXPECT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, alignment)) << alignment;
  }
  EXPECT_EQ(arena.bytes_allocated(), 3u);
  EXPECT_EQ(arena.block_count(), 1u);
}

TEST(RequestArena, DeallocateIsANoOp) {
  Request_Arena arena;
  auto* a = static_cast<char*>(arena.allocate(64, 8));
  std::memset(a, 'a', 64);
  arena.deallocate(a, 64, 8);
  auto* b = static_cast<char*>(arena.allocate(64, 8));
  EXPECT_NE(a, b);  // freed memory is not handed out again before a reset
  EXPECT_EQ(a[63], 'a');
  EXPECT_EQ(arena.bytes_allocated(), 128u);
  EXPECT_TRUE(arena.is_equal(arena));
  Request_Arena other;
  EXPECT_FALSE(arena.is_equal(other));
}

// A worker reuses one arena: after each reset the first block is offered
// again from its start and every other block is gone.
TEST(RequestArena, ResetKeepsOnlyTheFirstBlock) {
  Request_Arena arena;
  void* const first = arena.allocate(100, 16);
  for (int request = 0; request < 3; ++request) {
    std::vector<char*> extra;
    for (int i = 0; i < 3; ++i) {
      extra.push_back(static_cast<char*>(arena.allocate(2 * MiB, 16)));
      std::memset(extra.back(), 'e', 2 * MiB);
    }
    EXPECT_EQ(arena.block_count(), 4u);
    arena.reset();
    EXPECT_EQ(arena.block_count(), 1u);
    EXPECT_EQ(arena.bytes_allocated(), 0u);
    for (char* p : extra) EXPECT_FALSE(page_mapped(p));
    EXPECT_TRUE(page_mapped(first));
    EXPECT_EQ(arena.allocate(100, 16), first);
  }
  // The whole first block is available again after a reset.
  arena.reset();
  (void)arena.allocate(Request_Arena::block_size, 1);
  EXPECT_EQ(arena.block_count(), 1u);
}

TEST(RequestArena, DestructionUnmapsEveryBlock) {
  std::optional<Request_Arena> arena(std::in_place);
  std::vector<void*> pointers = {arena->allocate(10, 1), arena->allocate(5 * MiB, 64),
                                 arena->allocate(MiB, 4096)};
  ASSERT_EQ(arena->block_count(), 3u);
  for (void* p : pointers) EXPECT_TRUE(page_mapped(p));
  arena = std::nullopt;  // destroys it
  for (void* p : pointers) EXPECT_FALSE(page_mapped(p));
}

TEST(RequestArena, ImpossibleSizesThrowBadAlloc) {
  Request_Arena arena;
  (void)arena.allocate(8, 8);
  // The first exceeds any address space, so mmap fails; the others would
  // overflow the size arithmetic if it were not checked first.
  for (size_t size : {size_t{1} << 59, SIZE_MAX / 2, SIZE_MAX - 4095, SIZE_MAX}) {
    EXPECT_THROW((void)arena.allocate(size, 8), std::bad_alloc) << size;
  }
  EXPECT_EQ(arena.block_count(), 1u);
  EXPECT_EQ(arena.bytes_allocated(), 8u);
  EXPECT_NE(arena.allocate(8, 8), nullptr);  // still usable
}

// The address-space total that a new mapping is counted against.
std::optional<rlim_t> address_space_in_use() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  if (!(statm >> pages)) return std::nullopt;
  return static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}

// With the first block refused, the arena reports !ok() and still serves
// every allocation from blocks mapped on demand, all of which reset() returns.
TEST(RequestArena, WorksWithoutAFirstBlock) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  const std::optional<rlim_t> in_use = address_space_in_use();
  if (!in_use) GTEST_SKIP() << "no /proc/self/statm";

  rlimit tight = saved;
  tight.rlim_cur = *in_use + 64 * 1024;  // far less than a block
  ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
  std::optional<Request_Arena> arena(std::in_place);
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

  EXPECT_FALSE(arena->ok());
  EXPECT_EQ(arena->block_count(), 0u);
  auto* a = static_cast<char*>(arena->allocate(100, 16));
  std::memset(a, 'a', 100);
  auto* b = static_cast<char*>(arena->allocate(100, 16));
  std::memset(b, 'b', 100);
  EXPECT_EQ(arena->block_count(), 1u);
  EXPECT_EQ(a[99], 'a');
  arena->reset();
  EXPECT_EQ(arena->block_count(), 0u);
  EXPECT_FALSE(page_mapped(a));
  EXPECT_NE(arena->allocate(0, 8), nullptr);
  EXPECT_NE(arena->allocate(1, 1), nullptr);
  EXPECT_EQ(arena->block_count(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
#define ARENA_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ARENA_TEST_ASAN 1
#endif
#endif

#if defined(ARENA_TEST_ASAN)
// Under AddressSanitizer the bytes past the last allocation are poisoned, so
// an overrun inside the arena's own mapping is still reported.
TEST(RequestArenaDeathTest, OverrunIsReportedUnderAddressSanitizer) {
  EXPECT_DEATH(
      {
        Request_Arena arena;
        auto* p = static_cast<volatile char*>(arena.allocate(16, 16));
        p[16] = 'x';
      },
      "use-after-poison");
}
#endif

}  // namespace
