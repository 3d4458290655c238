// Room for large lists in huge pages: a large list's block spans whole huge pages, the advice
// never reaches past the pages the range itself lies in, and a list made in such room holds
// and frees as any other.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model/model.h"
#include "subscription/reserve.h"

namespace tw::subscription {
namespace {

constexpr uintptr_t kHuge = uintptr_t{2} << 20;
constexpr uintptr_t kPage = 4096;

uintptr_t down(uintptr_t at, uintptr_t unit) {
  return at / unit * unit;
}
uintptr_t up(uintptr_t at, uintptr_t unit) {
  return (at + unit - 1) / unit * unit;
}

// The length of the mapping the allocator makes for a block of its own: the block and its two
// words, in whole pages.
size_t mappingOf(size_t bytes) {
  return up(up(bytes + 8, 16) + 8, kPage);
}

TEST(ReserveList, ALargeListsBlockIsMappedInWholeHugePages) {
  for (size_t size : {size_t{1}, size_t{24}, sizeof(model::ServerConfig), size_t{3000}}) {
    for (size_t n : {size_t{0}, size_t{1}, 2 * kHuge / size - 1, 2 * kHuge / size,
                     10'002 * 1000 / size, 40'000 * 1000 / size, 200'000 * 1000 / size}) {
      SCOPED_TRACE(std::to_string(size) + " × " + std::to_string(n));
      const size_t room = roomInHugePages(n, size);
      if (n * size < 2 * kHuge) {
        EXPECT_EQ(room, n);
        continue;
      }
      EXPECT_GE(room, n);
      // No more than the huge pages the list needs, and all of them in one mapping.
      EXPECT_EQ(mappingOf(room * size), up(n * size + 32, kHuge));
    }
  }
}

TEST(ReserveList, TheHugePagesOfARangeStayInsideTheRangesOwnPages) {
  const uintptr_t at = 512 * kHuge;  // a huge page boundary
  struct Case {
    uintptr_t start;
    size_t bytes;
    HugePages want;
  };
  const Case cases[] = {
      // Just past the allocator's words at a boundary: that huge page is the range's.
      {at + 16, 5 * kHuge - 32, {at, at + 5 * kHuge}},
      // A page or more past a boundary: the one before is not.
      {at + kPage, 5 * kHuge, {at + kHuge, at + 5 * kHuge}},
      {at + kHuge - 16, 4 * kHuge, {at + kHuge, at + 5 * kHuge}},
      // An end a page or more before a boundary stops at the one before.
      {at, 4 * kHuge - kPage, {at, at + 3 * kHuge}},
      {at, 4 * kHuge, {at, at + 4 * kHuge}},
      // Too small to hold two of them.
      {at, 2 * kHuge - 1, {}},
      {at + 16, kHuge, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start - at) + " + " + std::to_string(c.bytes));
    const HugePages got = hugePagesOf(c.start, c.bytes);
    EXPECT_EQ(got.first, c.want.first);
    EXPECT_EQ(got.last, c.want.last);
  }

  std::mt19937_64 random(47);
  for (int i = 0; i < 20'000; ++i) {
    const uintptr_t start = at + random() % (4 * kHuge);
    const size_t bytes = random() % (12 * kHuge);
    const uintptr_t end = start + bytes;
    const HugePages got = hugePagesOf(start, bytes);
    if (got.last == got.first) {
      EXPECT_TRUE(bytes < 2 * kHuge || up(start, kHuge) + kHuge > end) << start << " " << bytes;
      continue;
    }
    ASSERT_EQ(got.first % kHuge, 0u);
    ASSERT_EQ(got.last % kHuge, 0u);
    // Never memory outside the pages the range lies in, and every whole huge page inside it.
    ASSERT_GE(got.first, down(start, kPage)) << start << " " << bytes;
    ASSERT_LE(got.last, up(end, kPage)) << start << " " << bytes;
    ASSERT_LE(got.first, up(start, kHuge));
    ASSERT_GE(got.last, down(end, kHuge));
  }
}

TEST(ReserveList, AListMadeInThatRoomHoldsAndFreesAsAnyOther) {
  for (int round = 0; round < 3; ++round) {
    std::vector<model::ServerConfig> list;
    reserveList(list, 10'000);
    ASSERT_GE(list.capacity(), size_t{10'000});
    for (int i = 0; i < 10'000; ++i) {
      list.push_back(model::NewServerConfig());
      list.back().Name = "server with a name too long to be held in place " + std::to_string(i);
    }
    for (int i = 0; i < 10'000; i += 997)
      EXPECT_EQ(list[size_t(i)].Name,
                "server with a name too long to be held in place " + std::to_string(i));
  }
}

}  // namespace
}  // namespace tw::subscription
