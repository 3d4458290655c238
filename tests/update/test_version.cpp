// The version order of both channels, and the grammar under it.
#include <gtest/gtest.h>

#include "update/version.h"

namespace tw::update {
namespace {

// One row of the table: an empty channel stands for release and "dev" for the dev channel, and
// newer is the answer expected when current is installed and candidate is offered.
struct Case {
  const char* channel;
  const char* current;
  const char* candidate;
  bool newer;
};

class Order : public ::testing::TestWithParam<Case> {};

TEST_P(Order, CandidateIsNewerOnlyOnItsChannel) {
  const Case& c = GetParam();
  EXPECT_EQ(isNewer(c.channel, c.current, c.candidate), c.newer)
      << "channel \"" << c.channel << "\", " << c.current << " -> " << c.candidate;
}

INSTANTIATE_TEST_SUITE_P(
    Release, Order,
    ::testing::Values(Case{"", "0.4.55", "0.4.56", true}, Case{"", "0.4.55", "0.5", true},
                      Case{"", "0.4.55", " 0.4.56\n", true}, Case{"", "0.4.55", "0.4.55", false},
                      Case{"", "0.4.55", "0.4.55.0", false}, Case{"", "0.4.55", "0.4.54", false},
                      Case{"", "0.4.55", "0.4.56-dev.1", false}, Case{"", "0.4.55", "0.4.x", false},
                      Case{"", "0.4.55", "v0.4.56", false}, Case{"", "0.4.55", "0.4.+56", false},
                      Case{"", "0.4.55", "0..56", false}, Case{"", "0.4.55", "", false},
                      Case{"", "0.4.55", "99999999999999999999", false},
                      Case{"", "1.2", "1.2.1", true}, Case{"", "1.x.3", "1.0.4", true},
                      Case{"", "", "0.0.1", true}));

// The core is compared before the dev number, so 0.4.56-dev.1 beats 0.4.55-dev.2 although 1 is
// below 2. A candidate with another label or none is refused here even when its core is higher.
INSTANTIATE_TEST_SUITE_P(Dev, Order,
                         ::testing::Values(Case{"dev", "0.4.55-dev.2", "0.4.55-dev.3", true},
                                           Case{"dev", "0.4.55-dev.2", "0.4.56-dev.1", true},
                                           Case{"dev", "0.4.55-dev.2", "0.4.55-dev.2", false},
                                           Case{"dev", "0.4.55-dev.2", "0.4.55-dev", false},
                                           Case{"dev", "0.4.55-dev.2", "0.4.56", false},
                                           Case{"dev", "0.4.55-dev.2", "0.4.55-dev.x", false},
                                           Case{"dev", "0.4.55-dev.2", "0.4.55-dev.-3", false},
                                           Case{"dev", "0.4.55-dev.2", "0.4.55-dev.3x", false},
                                           Case{"dev", "0.4.55-dev.2", "0.4.56-beta.1", false}));

// A label without a number is well formed and gets number 0, whereas a dot with nothing after it
// is malformed. Even then the core and label are filled in, so callers must look at wellFormed and
// not at whether the fields are empty.
TEST(Versions, SplitKeepsCoreLabelAndNumber) {
  VersionParts p = splitVersion(" 0.4.55-dev.3 ");
  EXPECT_EQ(p.core, "0.4.55");
  EXPECT_EQ(p.label, "dev");
  EXPECT_EQ(p.number, 3);
  EXPECT_TRUE(p.wellFormed);
  p = splitVersion("1.2-rc");
  EXPECT_EQ(p.label, "rc");
  EXPECT_EQ(p.number, 0);
  EXPECT_TRUE(p.wellFormed);
  p = splitVersion("1.2-dev.");
  EXPECT_FALSE(p.wellFormed);
  EXPECT_EQ(p.core, "1.2");
  EXPECT_EQ(p.label, "dev");
}

// Each part needs at least one digit and nothing but digits; a number parser that accepts signs or
// leading spaces would let "+1.2" and "1. 2" through.
TEST(Versions, NumericCoreWantsUnsignedParts) {
  EXPECT_TRUE(numericCore("0.4.55"));
  EXPECT_TRUE(numericCore("7"));
  EXPECT_FALSE(numericCore(""));
  EXPECT_FALSE(numericCore("1."));
  EXPECT_FALSE(numericCore("1.-2"));
  EXPECT_FALSE(numericCore("+1.2"));
  EXPECT_FALSE(numericCore("1.2a"));
  EXPECT_FALSE(numericCore("1. 2"));
}

}  // namespace
}  // namespace tw::update
