#include <sys/mman.h>

#include <cstdint>

#include "subscription/reserve.h"

namespace tw::subscription {

void adviseHugePages(void* start, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto from = reinterpret_cast<uintptr_t>(start);
  const uintptr_t begin = (from + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (from + bytes) & ~(kHuge - 1);
  // Advice only: memory that stays in small pages is as correct, only slower to fill.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tw::subscription
