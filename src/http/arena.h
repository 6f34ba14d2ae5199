// The request arena: a growing region allocator for the memory of one request.
//
// Blocks come from anonymous mappings, so only the pages a request touches
// are committed. The first block offers 1 MiB; an allocation that does not
// fit the rest of the current block gets a new block of 1 MiB or its own
// (aligned) size, whichever is larger. Single frees do nothing; destroying the
// arena, or reset(), returns the memory as a whole.
//
// Allocation failure is reported as std::bad_alloc, as memory_resource
// requires; the connection loop catches it and closes that connection.
#pragma once

#include <cstddef>
#include <memory_resource>

class Request_Arena final : public std::pmr::memory_resource {
 public:
  // Bytes offered by the first block, and the least a further block offers.
  static constexpr size_t block_size = 1 << 20;

  Request_Arena();
  ~Request_Arena() override;
  Request_Arena(const Request_Arena&) = delete;
  Request_Arena& operator=(const Request_Arena&) = delete;

  // False when the first block could not be mapped; such an arena still
  // works, taking every block on demand.
  bool ok() const { return first_ != nullptr; }

  // Makes the arena empty for the next request: every block beyond the first
  // goes back to the system, and the first is offered again from its start.
  // Nothing allocated before the reset may be used after it.
  void reset();

  size_t block_count() const;      // blocks mapped now
  size_t bytes_allocated() const;  // bytes handed out since creation or the last reset

 private:
  struct Block;
  void* allocate_slow(size_t bytes, size_t alignment);
  void release_after(Block* keep);  // unmaps from the newest block back to `keep`, exclusive
  void* do_allocate(size_t bytes, size_t alignment) override;
  void do_deallocate(void* p, size_t bytes, size_t alignment) override;
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override;

  Block* first_ = nullptr;    // kept across resets
  Block* current_ = nullptr;  // newest block, chained to the older ones; allocations come from it
  char* next_ = nullptr;      // first free byte of current_
  char* end_ = nullptr;       // end of current_'s usable bytes
  size_t allocated_ = 0;
  size_t blocks_ = 0;  // mappings held now
};
