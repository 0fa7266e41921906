// Every row of the HTTP status, Retry-After and stream-error classification.

#include "download_engine/Classification.h"

#include <gtest/gtest.h>

#include "tests/download_engine/DleTestFixture.h"

namespace {

using hfq::ClassificationMode;
using hfq::DleErrorType;
using hfq::JobErrorRecord;
using kps::platform::StreamError;
using kps::platform::StreamErrorDomain;

class ClassificationTest : public hfqtest::DleTest {};

TEST_F(ClassificationTest, SuccessStatuses) {
  // Success is a set of single codes, not the whole 2xx range: 207 is missing here and appears as
  // a fatal error in the next test. 100 and 304 count as success too.
  static const int kSuccess[] = {100, 200, 201, 204, 205, 206, 304};
  for (int status : kSuccess) {
    SCOPED_TRACE(status);
    JobErrorRecord record;
    // Set to a type that a fresh classification would have to overwrite, so the check below can
    // show that success leaves the caller's record alone.
    record.type = DleErrorType::kConnection;
    EXPECT_TRUE(hfq::classifyHttpStatus(status, ClassificationMode{}, "", &record));
    EXPECT_EQ(record.type, DleErrorType::kConnection);  // untouched
  }
}

TEST_F(ClassificationTest, ErrorStatusesByMode) {
  // Mode columns: segmented, single stream, segmented + no-retrial, single + no-retrial.
  struct Case {
    int status;
    DleErrorType segmented;
    DleErrorType single;
    DleErrorType segmentedNoRetrial;
    DleErrorType singleNoRetrial;
  };
  using T = DleErrorType;
  // 401, 404 and 407 keep their own type in each mode. 408, 503 and 504 can be retried, with a
  // type that depends on the stream mode, and 429 only with a single stream. No-retrial turns all
  // four into kFatalHttp, and the remaining statuses are fatal throughout.
  static const Case kCases[] = {
      {401, T::kServerAuthentication, T::kServerAuthentication, T::kServerAuthentication,
       T::kServerAuthentication},
      {404, T::kNotFound, T::kNotFound, T::kNotFound, T::kNotFound},
      {407, T::kProxyAuthentication, T::kProxyAuthentication, T::kProxyAuthentication,
       T::kProxyAuthentication},
      {408, T::kTimeout, T::kBackoff, T::kFatalHttp, T::kFatalHttp},
      {429, T::kFatalHttp, T::kBackoff, T::kFatalHttp, T::kFatalHttp},
      {503, T::kIntermittentServer, T::kBackoff, T::kFatalHttp, T::kFatalHttp},
      {504, T::kIntermittentServer, T::kBackoff, T::kFatalHttp, T::kFatalHttp},
      {500, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp},
      {207, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp},
      {416, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp},
      {302, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp, T::kFatalHttp},
  };
  for (const Case& c : kCases) {
    // The order must match the mode flags set in the loop: columns 1 and 3 are single stream,
    // columns 2 and 3 are no-retrial.
    const DleErrorType expected[] = {c.segmented, c.single, c.segmentedNoRetrial,
                                     c.singleNoRetrial};
    for (int column = 0; column < 4; ++column) {
      SCOPED_TRACE(testing::Message() << "status " << c.status << " column " << column);
      ClassificationMode mode;
      mode.singleStream = column == 1 || column == 3;
      mode.noRetrial = column >= 2;
      JobErrorRecord record;
      // A leftover text from an earlier error must not survive: classification by status empties
      // the message.
      record.message = "stale";
      EXPECT_FALSE(hfq::classifyHttpStatus(c.status, mode, "", &record));
      EXPECT_EQ(record.type, expected[column]);
      EXPECT_EQ(record.code, c.status);
      EXPECT_TRUE(record.message.empty());
    }
  }
}

TEST_F(ClassificationTest, RetryAfterRule) {
  struct Case {
    const char* label;
    int status;
    const char* header;
    std::uint64_t maximum;
    DleErrorType type;
    std::uint64_t seconds;
  };
  // The wait is compared with the maximum and only a larger one turns back-off into a fatal error:
  // 120 against 60 is fatal, 60 against 60 is not. An empty header or a date gives 0 seconds and
  // stays a back-off. Numbers too large for 64 bits stop at 18446744073709551615, which is above
  // the maximum.
  static const Case kCases[] = {
      {"429 above the default maximum", 429, "120", 60, DleErrorType::kFatalHttp, 120},
      {"429 within", 429, "30", 60, DleErrorType::kBackoff, 30},
      {"at the maximum", 503, "60", 60, DleErrorType::kBackoff, 60},
      {"client maximum", 503, "90", 100, DleErrorType::kBackoff, 90},
      {"empty header", 503, "", 60, DleErrorType::kBackoff, 0},
      {"blanks around", 408, " 12 ", 60, DleErrorType::kBackoff, 12},
      {"date form reads as 0", 503, "Wed, 21 Oct 2026 07:28:00 GMT", 60, DleErrorType::kBackoff, 0},
      // A number beyond 64 bits is above every maximum: it never wraps to an immediate retry.
      {"2 and 64 zeros", 503, "20000000000000000000000000000000000000000000000000000000000000000",
       60, DleErrorType::kFatalHttp, 18446744073709551615ull},
      {"one past 64 bits", 429, "18446744073709551616", 60, DleErrorType::kFatalHttp,
       18446744073709551615ull},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ClassificationMode mode;
    // Needed for the header to matter: with segments 429 is fatal, 408 is a timeout and 503 is an
    // intermittent server error, so none of these rows would reach the back-off rule.
    mode.singleStream = true;
    mode.maxRetryAfterSeconds = c.maximum;
    JobErrorRecord record;
    EXPECT_FALSE(hfq::classifyHttpStatus(c.status, mode, c.header, &record));
    EXPECT_EQ(record.type, c.type);
    // The parsed wait is recorded even when it made the error fatal, as in the first row, where
    // 120 is kept.
    EXPECT_EQ(record.retryAfterSeconds, c.seconds);
  }
  // Types other than back-off ignore the header.
  JobErrorRecord record;
  // Calls the rule directly with a type that is already chosen. The header asks for 500 seconds,
  // yet the type stays kTimeout and the recorded wait stays 0, while the message is passed
  // through.
  hfq::applyErrorRule(DleErrorType::kTimeout, 408, "m", "500", ClassificationMode{}, &record);
  EXPECT_EQ(record.type, DleErrorType::kTimeout);
  EXPECT_EQ(record.retryAfterSeconds, 0u);
  EXPECT_EQ(record.message, "m");
}

TEST_F(ClassificationTest, StreamErrorsByDomain) {
  struct Case {
    const char* label;
    StreamErrorDomain domain;
    long code;
    DleErrorType type;
    const char* message;  // nullptr: the stream's or the system's text, not checked exactly
    // True just for the dropped connection; refused and reset connections share its type
    // kConnection but do not ask for the wait, so the type alone cannot replace this flag.
    bool waits;
  };
  using D = StreamErrorDomain;
  using T = DleErrorType;
  // The domain is looked at before the code, since numbers repeat: 60 is a timeout under kPosix
  // but a fatal error under kSsl. The kPosix numbers follow macOS, where a timeout is 60; Linux
  // uses 110, so the local errno constants would not fit on each platform. Each of the kHttp,
  // kPosix and kNetDb domains also has a row for a code without a rule of its own.
  static const Case kCases[] = {
      {"dropped", D::kHttp, -4, T::kConnection, "Connection Dropped", true},
      {"bad url", D::kHttp, -3, T::kNotFound, "Could not retreive url for request/response.",
       false},
      {"redirect loop", D::kHttp, -2, T::kRedirectionLoop,
       "A loop was detected during redirection.", false},
      {"parse", D::kHttp, -1, T::kIntermittentParse, "Could not parse the request/response.",
       false},
      {"auth unsupported", D::kHttp, -1000, T::kServerAuthentication,
       "The type of authentication to be applied to a request is not supported.", false},
      {"bad user", D::kHttp, -1001, T::kServerAuthentication,
       "The username was in a format not suitable for applying to the request.", false},
      {"bad password", D::kHttp, -1002, T::kServerAuthentication,
       "The password was in a format not suitable for applying to the request.", false},
      {"proxy -2094", D::kHttp, -2094, T::kServerUnreachable,
       "http 2094 error (http proxy may be set)", false},
      {"other http", D::kHttp, -77, T::kOtherHttp, "An unknown error has occured.", false},
      {"net reset", D::kPosix, 52, T::kConnection, nullptr, false},
      {"refused", D::kPosix, 61, T::kConnection, nullptr, false},
      {"timed out", D::kPosix, 60, T::kTimeout, nullptr, false},
      {"other posix", D::kPosix, 5, T::kServerUnreachable, nullptr, false},
      {"no name", D::kNetDb, 8, T::kServerUnreachable, "Network unavailable.", false},
      {"other netdb", D::kNetDb, 2, T::kFatalHttp, "An unknown error has occured.", false},
      {"tls", D::kSsl, 60, T::kFatalHttp, nullptr, false},
      {"custom", D::kCustom, 23, T::kFatalHttp, nullptr, false},
      {"none", D::kNone, 0, T::kFatalHttp, nullptr, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    StreamError error;
    error.domain = c.domain;
    error.code = c.code;
    // Given to every row, so those with a fixed message prove that it replaces the stream's own
    // text.
    error.message = "library text";
    const hfq::StreamClassification result = hfq::classifyStreamError(error);
    EXPECT_EQ(result.record.type, c.type);
    // The code is passed on unchanged, including negative ones and those without a specific rule,
    // so the original number can still be reported.
    EXPECT_EQ(result.record.code, c.code);
    EXPECT_EQ(result.waitAfterDroppedConnection, c.waits);
    if (c.message != nullptr) {
      EXPECT_EQ(result.record.message, c.message);
    } else {
      // These texts may come from the system and vary by platform, so the test asks just for some
      // text.
      EXPECT_FALSE(result.record.message.empty());
    }
  }
}

}  // namespace
