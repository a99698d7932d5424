/*
 * Allocates, resizes and frees SmallArray's out-of-place storage. Arrays below kMappedFrom values
 * use new[] and delete[], while larger ones get anonymous private mappings rounded up to whole 4
 * KiB pages, resized with mremap. freeStorage must be given the capacity the storage was made
 * with, since that alone chooses between munmap and delete[].
 */
#include "join/small_array.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace natjoin {
namespace {

std::size_t bytesOf(std::size_t capacity) {
  constexpr std::size_t kPage = 4096;
  // Rounds up to whole pages: 65536 values take 262144 bytes, exactly 64 pages, while 65537 take
  // 262148, rounded up to 266240.
  return (capacity * sizeof(std::uint32_t) + kPage - 1) / kPage * kPage;
}

}  // namespace

std::uint32_t* SmallArray::allocateStorage(std::size_t capacity) {
  if (!isMapped(capacity)) return new std::uint32_t[capacity];
  void* const pages =
      mmap(nullptr, bytesOf(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Faulted in 2 MiB at a time where the system allows it: a fault per
  // 4 KiB page costs more than writing the page.
  madvise(pages, bytesOf(capacity), MADV_HUGEPAGE);
  return static_cast<std::uint32_t*>(pages);
}

std::uint32_t* SmallArray::remapStorage(std::uint32_t* storage, std::size_t from, std::size_t to) {
  // Both capacities round to the same page count, so the mapping already fits and is kept.
  if (bytesOf(from) == bytesOf(to)) return storage;
  void* const pages = mremap(storage, bytesOf(from), bytesOf(to), MREMAP_MAYMOVE);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  return static_cast<std::uint32_t*>(pages);
}

void faultInPages(void* mapping, std::size_t from, std::size_t to) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned address, so `from` is rounded down to the start of its page.
  from = from / page * page;
  if (from >= to) return;
#if defined(MADV_POPULATE_WRITE)
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;  // Linux 5.14 on
#endif
  madvise(static_cast<char*>(mapping) + from, to - from, kPopulateWrite);
}

void SmallArray::populateStorage(std::uint32_t* storage, std::size_t capacity, std::size_t from,
                                 std::size_t to) {
  // Value indices become byte offsets, clamped to the capacity so no page past the mapping is
  // advised.
  faultInPages(storage, std::min(from, capacity) * sizeof(std::uint32_t),
               std::min(to, capacity) * sizeof(std::uint32_t));
}

void SmallArray::freeStorage(std::uint32_t* storage, std::size_t capacity) {
  if (isMapped(capacity)) {
    munmap(storage, bytesOf(capacity));
  } else {
    delete[] storage;
  }
}

}  // namespace natjoin
