#pragma once
// Status equality whose failure message names both statuses (statusName) beside their values:
//   EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
// fails with "KPS_STATUS_SUCCESS is 0 (KPS_STATUS_SUCCESS), kps_freeLibraryRef(&ref) is 2
// (KPS_STATUS_INVALID_LIBRARY_REF)". Either side may be the expected one. Header-only.

#include <gtest/gtest.h>

#include "core/KPSStatus.h"

namespace kpstest {

inline ::testing::AssertionResult statusEquals(const char* firstText, const char* secondText,
                                               int first, int second) {
  if (first == second) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << firstText << " is " << first << " (" << kps::statusName(first) << "), " << secondText
         << " is " << second << " (" << kps::statusName(second) << ")";
}

}  // namespace kpstest

#define EXPECT_STATUS(first, second) EXPECT_PRED_FORMAT2(::kpstest::statusEquals, first, second)
#define ASSERT_STATUS(first, second) ASSERT_PRED_FORMAT2(::kpstest::statusEquals, first, second)
