#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "subscription/reserve.h"

namespace tw::subscription {

namespace {

constexpr size_t kHuge = size_t{2} << 20;
// Below this a list takes its few faults as they come; from here on it may be fresh memory
// from the system, where every small page is a trap of its own.
constexpr size_t kPopulateFrom = size_t{128} << 10;

void adviseHugePages(char* start, size_t bytes) {
  if (bytes < 2 * kHuge) return;
  // The whole huge pages inside the range: from the first 2 MiB boundary in it.
  const size_t lead = (kHuge - reinterpret_cast<uintptr_t>(start) % kHuge) % kHuge;
  const size_t length = (bytes - lead) / kHuge * kHuge;
  if (length > 0) (void)madvise(start + lead, length, MADV_HUGEPAGE);
}

// Maps the pages that hold the range in one call, where touching them would trap once a page:
// the ends of the range outside whole huge pages alone were up to a thousand traps.
void populate(char* start, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t lead = reinterpret_cast<uintptr_t>(start) % page;
  const size_t length = (lead + bytes + page - 1) / page * page;
  (void)madvise(start - lead, length, MADV_POPULATE_WRITE);
}

}  // namespace

void prepareRoom(void* start, size_t bytes) {
  if (start == nullptr || bytes < kPopulateFrom) return;
  // Advice only: memory left in small pages, or mapped page by page as it is touched, is as
  // correct, only slower to fill.
  adviseHugePages(static_cast<char*>(start), bytes);
  populate(static_cast<char*>(start), bytes);
}

}  // namespace tw::subscription
