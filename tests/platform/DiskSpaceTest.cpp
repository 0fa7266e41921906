// Free space (real and overridden by KPS_FREE_BYTES) and the quota arithmetic.

#include "platform/DiskSpace.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/TestRoot.h"

namespace {

using kps::platform::QuotaFigures;

// Checks the free-space lookup with and without its environment override, the arithmetic that
// turns quota figures into bytes left, and the live quota query. The environment belongs to the
// whole process, so the free-space test unsets the variable before it measures and again at its
// end.
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

class DiskSpaceTest : public kpstest::RootTest {};

TEST_F(DiskSpaceTest, FreeBytesOfRealAndOverriddenVolumes) {
  ::unsetenv("KPS_FREE_BYTES");
  std::uint64_t real = 0;
  ASSERT_TRUE(kps::platform::freeBytes(root_.path(), real));
  std::uint64_t below = 0;
  // A path not made yet is measured on its nearest existing folder.
  ASSERT_TRUE(kps::platform::freeBytes(root_.path() + "/not/made/yet", below));
  EXPECT_GT(below, 0u);

  struct Case {
    const char* setting;
    // False for text that is not a plain decimal number: the setting is then ignored and the
    // volume's real figure is expected, known only to be above zero.
    bool overrides;
    std::uint64_t value;
  };
  // Zero counts as an override, distinct from no setting; the third value is the largest 64-bit
  // number.
  static const Case kCases[] = {{"0", true, 0},
                                {"123456", true, 123456},
                                {"18446744073709551615", true, 18446744073709551615ull},
                                {"abc", false, 0},
                                {"-5", false, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    ::setenv("KPS_FREE_BYTES", c.setting, 1);
    std::uint64_t free = 0;
    ASSERT_TRUE(kps::platform::freeBytes(root_.path(), free));
    if (c.overrides) {
      EXPECT_EQ(free, c.value);
    } else {
      EXPECT_GT(free, 0u);
    }
  }
  ::unsetenv("KPS_FREE_BYTES");
}

TEST_F(DiskSpaceTest, QuotaArithmetic) {
  struct Case {
    const char* label;
    // Filled as soft limit, hard limit, bytes used, where a limit of 0 means none. Use beyond the
    // limit gives 0 instead of wrapping around, as with 3 GiB used of 1 GiB.
    QuotaFigures figures;
    bool limited;
    std::uint64_t remaining;
  };
  static const Case kCases[] = {
      {"no limits", {0, 0, 5 * kGiB}, false, 0},
      {"hard limit fully used", {0, kGiB, kGiB}, true, 0},
      {"hard limit when soft is 0", {0, 2 * kGiB, kGiB}, true, kGiB},
      {"soft limit wins", {kGiB, 4 * kGiB, kGiB / 2}, true, kGiB / 2},
      {"over the limit", {kGiB, 0, 3 * kGiB}, true, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // A marker that no row expects as a result: without a limit the output must be left untouched,
    // so 77 has to survive.
    std::uint64_t remaining = 77;
    EXPECT_EQ(kps::platform::remainingQuota(c.figures, remaining), c.limited);
    EXPECT_EQ(remaining, c.limited ? c.remaining : 77u);
  }
}

// The quota query answers on any volume without failing (quotas are off in test machines).
TEST_F(DiskSpaceTest, QuotaQueryOnTheTestVolume) {
  QuotaFigures figures;
  const kps::platform::QuotaQuery query =
      kps::platform::queryUserQuota(root_.path(), ::geteuid(), figures);
  EXPECT_NE(query, kps::platform::QuotaQuery::kStatusError);
}

}  // namespace
