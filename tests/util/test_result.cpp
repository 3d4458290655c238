// Errors as values: what a status answers when asked for an error it does not hold.
#include <gtest/gtest.h>

#include <string>

#include "util/result.h"

namespace tw {
namespace {

TEST(StatusTest, TheErrorOfAStatusThatHoldsNoneIsEmpty) {
  const Status fine = okStatus();
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.error().text(), "");
  EXPECT_EQ(fine.error().code(), "");
  EXPECT_FALSE(fine.error().is(""));
  const Status copied = fine;  // NOLINT: the copy is what is looked at
  EXPECT_EQ(copied.error(), Error(""));
}

}  // namespace
}  // namespace tw
