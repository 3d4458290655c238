#include <sys/mman.h>

#include "subscription/reserve.h"

namespace tw::subscription {

namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;
constexpr uintptr_t kPage = 4096;
// The bytes the allocator keeps beside a block it maps on its own, within the mapping: two
// machine words, with room to spare.
constexpr size_t kAllocatorBytes = 32;
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;  // the system's number for it, where the headers predate it
#endif

constexpr uintptr_t down(uintptr_t at, uintptr_t unit) {
  return at / unit * unit;
}
constexpr uintptr_t up(uintptr_t at, uintptr_t unit) {
  return (at + unit - 1) / unit * unit;
}

}  // namespace

size_t roomInHugePages(size_t n, size_t size) {
  if (size == 0 || n * size < 2 * kHuge) return n;
  const size_t mapped = up(n * size + kAllocatorBytes, kHuge);
  return (mapped - kAllocatorBytes) / size;
}

HugePages hugePagesOf(uintptr_t start, size_t bytes) {
  if (bytes < 2 * kHuge) return {};
  const uintptr_t end = start + bytes;
  const uintptr_t first =
      down(start, kHuge) >= down(start, kPage) ? down(start, kHuge) : up(start, kHuge);
  const uintptr_t last = up(end, kHuge) <= up(end, kPage) ? up(end, kHuge) : down(end, kHuge);
  return last > first ? HugePages{first, last} : HugePages{};
}

void adviseHugePages(void* start, size_t bytes) {
  const auto from = reinterpret_cast<uintptr_t>(start);
  const HugePages pages = hugePagesOf(from, bytes);
  if (pages.last == pages.first) return;
  // Reached from the range's own address, so that the advice names memory of its mapping.
  char* first = static_cast<char*>(start) - (from - pages.first);
  // Advice only: memory that stays in small pages is as correct, only slower to fill.
  (void)madvise(first, pages.last - pages.first, MADV_HUGEPAGE);
  // The allocator wrote its words in the first page before the advice, so that huge page would
  // be left to small pages, a fault each: it is made now, with them in it.
  if (pages.first < from) (void)madvise(first, kHuge, kCollapse);
}

}  // namespace tw::subscription
