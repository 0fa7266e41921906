// Status names in logs and test failures: a table over named, download and unknown codes, and
// the failure text of the tests' status assertion.

#include "core/KPSStatus.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/StatusAssertions.h"

namespace {

// A table row pairs a code with the text statusName() must return. The two range bounds expect the
// name of a real code, so KPS_STATUS_DOWNLOAD_FIRST comes out as KPS_STATUS_DOWNLOAD_FAILED. Codes
// without a name, negative or positive, share KPS_STATUS_UNKNOWN.
TEST(KPSStatusTest, NamesOfNamedDownloadAndUnknownCodes) {
  const struct {
    kps::KPSStatus status;
    const char* name;
  } rows[] = {
      {kps::KPS_STATUS_SUCCESS, "KPS_STATUS_SUCCESS"},
      {kps::KPS_STATUS_INVALID_LIBRARY_REF, "KPS_STATUS_INVALID_LIBRARY_REF"},
      {kps::KPS_STATUS_CORRUPT_DATABASE, "KPS_STATUS_CORRUPT_DATABASE"},
      {kps::KPS_STATUS_PROXY_CREDENTIALS_NEEDED, "KPS_STATUS_PROXY_CREDENTIALS_NEEDED"},
      {kps::KPS_STATUS_DOWNLOAD_FIRST, "KPS_STATUS_DOWNLOAD_FAILED"},
      {kps::KPS_STATUS_DOWNLOAD_LAST, "KPS_STATUS_DOWNLOAD_DATA_UNUSABLE"},
      {kps::KPS_STATUS_CONNECTION_FAILED, "KPS_STATUS_CONNECTION_FAILED"},
      {kps::KPS_STATUS_CANCELLED, "KPS_STATUS_CANCELLED"},
      {-1, "KPS_STATUS_UNKNOWN"},
      {7, "KPS_STATUS_UNKNOWN"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(std::string(kps::statusName(row.status)), row.name) << row.status;
  }
}

TEST(KPSStatusTest, FailedStatusAssertionNamesBothSides) {
  // Passes only when the inner assertion gives exactly one non-fatal failure whose text contains
  // this string, so rewording the assertion's message breaks the test.
  EXPECT_NONFATAL_FAILURE(EXPECT_STATUS(kps::KPS_STATUS_SUCCESS, 2),
                          "is 0 (KPS_STATUS_SUCCESS), 2 is 2 (KPS_STATUS_INVALID_LIBRARY_REF)");
  // A bare number is accepted when it equals the code, here 61.
  EXPECT_STATUS(kps::KPS_STATUS_DATABASE_ERROR, 61);
}

}  // namespace
