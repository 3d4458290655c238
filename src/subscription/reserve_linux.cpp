#include <sys/mman.h>

#include <cstdint>

#include "subscription/reserve.h"

namespace tw::subscription {

void adviseHugePages(void* start, size_t bytes) {
  constexpr size_t kHuge = size_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  // The whole huge pages inside the range: from the first 2 MiB boundary in it.
  const size_t lead = (kHuge - reinterpret_cast<uintptr_t>(start) % kHuge) % kHuge;
  const size_t length = (bytes - lead) / kHuge * kHuge;
  // Advice only: memory that stays in small pages is as correct, only slower to fill.
  if (length > 0) (void)madvise(static_cast<char*>(start) + lead, length, MADV_HUGEPAGE);
}

}  // namespace tw::subscription
