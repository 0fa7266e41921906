// The retry policy: actions and client codes per error type, retry limits, progress resets,
// back-off waits, per-segment limits and the file-system table (with a real full device).

#include "download_engine/DownloadErrorHandler.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "download_engine/DleTimings.h"
#include "download_engine/FileHandler.h"
#include "tests/download_engine/DleTestFixture.h"

namespace {

using hfq::DleErrorType;
using hfq::DownloadErrorHandler;
using hfq::DownloadErrorInfo;
using hfq::ErrorAction;
using hfq::JobErrorRecord;

// Feeds hand-made error records to DownloadErrorHandler and checks both the action it returns and
// the record it leaves for the client. The counters live inside the handler, so the order of calls
// is what most sequences test, and table-driven cases build a new handler per row. A fixed random
// source makes the back-off waits exact. The last tests turn to file-system errors: the static
// table, the choice of code from errno and free space, and a real failed write carried from
// FileHandler into the policy.
constexpr ErrorAction R = ErrorAction::kRetryNow;
constexpr ErrorAction P = ErrorAction::kPauseAndReport;
constexpr ErrorAction F = ErrorAction::kFatal;
constexpr ErrorAction W = ErrorAction::kWaitThenResume;
constexpr ErrorAction N = ErrorAction::kNothing;

// The fixed message lets a test see whether the handler passes the text through, as it does for
// network errors, or replaces it, as it does for file-system errors.
JobErrorRecord recordOf(DleErrorType type, std::int64_t code = 0, std::uint64_t segment = 0,
                        std::uint64_t retryAfter = 0) {
  JobErrorRecord record;
  record.type = type;
  record.code = code;
  record.segmentId = segment;
  record.retryAfterSeconds = retryAfter;
  record.message = "msg";
  return record;
}

std::vector<ErrorAction> repeat(ErrorAction action, int times) {
  return std::vector<ErrorAction>(static_cast<std::size_t>(times), action);
}

// Takes the first list by value so it can be extended and returned. Nested calls build long
// sequences: twelve R, then P, then R describes 14 errors in a row.
std::vector<ErrorAction> concat(std::vector<ErrorAction> a, const std::vector<ErrorAction>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lambda holds its own copy of the value, so the handler can keep calling it after this
// function has returned.
DownloadErrorHandler fixedRandom(std::uint32_t value) {
  return DownloadErrorHandler([value]() { return value; });
}

class DownloadErrorHandlerTest : public hfqtest::DleTest {};

TEST_F(DownloadErrorHandlerTest, SequencesPerErrorType) {
  struct Case {
    const char* label;
    DleErrorType type;
    std::vector<ErrorAction> actions;  // one record per action, no progress in between
    std::int32_t code;
    std::uint8_t retryable;
  };
  // A trailing R or W after a P shows that the pause cleared the counter: the 13th connection
  // error pauses and the 14th is retried again. Unreachable servers differ, as their 13th, 14th
  // and 15th errors all pause. Back-off reaches its pause on the third error, and proxy
  // authentication pauses from the first.
  const Case kCases[] = {
      {"connection: 12 retries, pause, counter reset", DleErrorType::kConnection,
       concat(concat(repeat(R, 12), {P}), {R}), -45, 1},
      {"timeout as connection", DleErrorType::kTimeout, concat(concat(repeat(R, 12), {P}), {R}),
       -45, 1},
      {"intermittent server", DleErrorType::kIntermittentServer,
       concat(concat(repeat(R, 12), {P}), {R}), -40, 1},
      {"intermittent parse", DleErrorType::kIntermittentParse,
       concat(concat(repeat(R, 12), {P}), {R}), -40, 1},
      {"unreachable stays paused", DleErrorType::kServerUnreachable,
       concat(repeat(R, 12), repeat(P, 3)), -50, 1},
      {"backoff: two waits, pause, reset", DleErrorType::kBackoff, {W, W, P, W}, -40, 1},
      {"server auth fatal", DleErrorType::kServerAuthentication, {F, F}, -7, 0},
      {"proxy auth pauses without counting", DleErrorType::kProxyAuthentication, repeat(P, 15), -8,
       1},
      {"not found fatal", DleErrorType::kNotFound, {F}, -4, 0},
      {"fatal http", DleErrorType::kFatalHttp, {F}, -40, 0},
      {"file changed fatal", DleErrorType::kFileChanged, {F}, -40, 0},
      {"redirection loop fatal", DleErrorType::kRedirectionLoop, {F}, -40, 0},
      {"other http fatal", DleErrorType::kOtherHttp, {F}, -40, 0},
      {"no stream fatal", DleErrorType::kNoStream, {F}, -40, 0},
      {"type outside the table fatal", static_cast<DleErrorType>(3), {F}, -40, 0},
      {"type above the table fatal", static_cast<DleErrorType>(42), {F}, -40, 0},
      {"dead connections pause", DleErrorType::kDeadConnections, {P, P}, -45, 1},
      {"no error does nothing", DleErrorType::kNone, {N, N}, 0, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Counts must not leak from one row into the next, hence a new handler for each.
    DownloadErrorHandler handler = fixedRandom(0);
    for (std::size_t i = 0; i < c.actions.size(); ++i) {
      SCOPED_TRACE(i + 1);
      const ErrorAction action = handler.handleError(recordOf(c.type, 777));
      // A wrong action ends the test here, because later actions depend on the counters this one
      // left behind.
      ASSERT_EQ(static_cast<int>(action), static_cast<int>(c.actions[i]));
      const DownloadErrorInfo info = handler.getErrorRecord();
      EXPECT_EQ(info.code, c.code);
      EXPECT_EQ(info.isRetryable, c.retryable);
      EXPECT_EQ(info.errorAction, static_cast<std::uint32_t>(c.actions[i]));
      // The record's own code must come through unchanged as the extended code, whatever client
      // code the error type maps to.
      EXPECT_EQ(info.extendedCode, 777u);
      EXPECT_EQ(info.message, "msg");
    }
  }
}

TEST_F(DownloadErrorHandlerTest, ProgressResetsOnlyIntermittentTypes) {
  struct Case {
    const char* label;
    DleErrorType type;
    ErrorAction afterTwelveAndProgress;  // the 13th error, after a progress reset
  };
  static const Case kCases[] = {
      {"connection", DleErrorType::kConnection, R},
      {"timeout", DleErrorType::kTimeout, R},
      {"intermittent server", DleErrorType::kIntermittentServer, R},
      {"intermittent parse", DleErrorType::kIntermittentParse, R},
      {"unreachable", DleErrorType::kServerUnreachable, P},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DownloadErrorHandler handler = fixedRandom(0);
    // Twelve errors use up the retries, so without a reset the next one would pause for each of
    // these types.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(handler.handleError(recordOf(c.type)), R);
    // Clears the connection, timeout and intermittent counts, giving R for the 13th error; the
    // unreachable count stays at 12, so that error still pauses.
    handler.resetIntermittentErrors();
    EXPECT_EQ(handler.handleError(recordOf(c.type)), c.afterTwelveAndProgress);
  }
  // Back-off is not reset by progress either: the third in a row pauses.
  DownloadErrorHandler handler = fixedRandom(0);
  EXPECT_EQ(handler.handleError(recordOf(DleErrorType::kBackoff)), W);
  EXPECT_EQ(handler.handleError(recordOf(DleErrorType::kBackoff)), W);
  handler.resetIntermittentErrors();
  EXPECT_EQ(handler.handleError(recordOf(DleErrorType::kBackoff)), P);
}

TEST_F(DownloadErrorHandlerTest, NewStartForgetsEveryCounter) {
  DownloadErrorHandler handler = fixedRandom(0);
  // Goes one past the limit, so the check below sees a handler that is already pausing and would
  // go on doing so.
  for (int i = 0; i < 13; ++i)
    (void)handler.handleError(recordOf(DleErrorType::kServerUnreachable));
  EXPECT_EQ(handler.handleError(recordOf(DleErrorType::kServerUnreachable)), P);
  // Unlike the progress reset, this clears the unreachable count as well, so the next error is a
  // first one again.
  handler.resetCounts();
  EXPECT_EQ(handler.countOf(DleErrorType::kServerUnreachable), 0u);
  EXPECT_EQ(handler.handleError(recordOf(DleErrorType::kServerUnreachable)), R);
}

TEST_F(DownloadErrorHandlerTest, BackoffWaits) {
  struct Case {
    const char* label;
    std::uint32_t random;
    std::uint64_t retryAfter;
    std::uint64_t firstWait;
    std::uint64_t secondWait;
  };
  // The first wait is 10 plus random % 5 and the second 30 plus random % 10, and a larger
  // Retry-After replaces either. With random 3 and Retry-After 20, the first is max(13, 20) = 20
  // and the second max(33, 20) = 33.
  static const Case kCases[] = {
      {"lowest random", 0, 0, 10, 30},
      {"highest random", 4 + 5 * 9, 0, 14, 39},  // 49 % 5 = 4, 49 % 10 = 9
      {"retry-after larger", 0, 50, 50, 50},
      {"retry-after between", 3, 20, 20, 33},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DownloadErrorHandler handler = fixedRandom(c.random);
    const auto record = recordOf(DleErrorType::kBackoff, 503, 0, c.retryAfter);
    ASSERT_EQ(handler.handleError(record), W);
    EXPECT_EQ(handler.getErrorRecord().waitSeconds, c.firstWait);
    ASSERT_EQ(handler.handleError(record), W);
    EXPECT_EQ(handler.getErrorRecord().waitSeconds, c.secondWait);
    ASSERT_EQ(handler.handleError(record), P);
    // A pause must not carry over the wait of the back-off before it.
    EXPECT_EQ(handler.getErrorRecord().waitSeconds, 0u);
  }
}

TEST_F(DownloadErrorHandlerTest, DefaultRandomStaysInRange) {
  // The handler's own random source is used here, so only the ranges can be checked: 10 to 14
  // seconds, then 30 to 39.
  DownloadErrorHandler handler;
  for (int round = 0; round < 50; ++round) {
    // Each round needs to begin at the first back-off step; without the reset, the first error of
    // round two would be the third in a row and would pause.
    handler.resetCounts();
    ASSERT_EQ(handler.handleError(recordOf(DleErrorType::kBackoff)), W);
    const std::uint64_t first = handler.getErrorRecord().waitSeconds;
    EXPECT_GE(first, 10u);
    EXPECT_LE(first, 14u);
    ASSERT_EQ(handler.handleError(recordOf(DleErrorType::kBackoff)), W);
    const std::uint64_t second = handler.getErrorRecord().waitSeconds;
    EXPECT_GE(second, 30u);
    EXPECT_LE(second, 39u);
  }
}

TEST_F(DownloadErrorHandlerTest, SegmentValidationCountsPerSegment) {
  DownloadErrorHandler handler = fixedRandom(0);
  // Both records have the same type and code and differ only in segment id, so separate counts can
  // only come from the id.
  const auto refusedX = recordOf(DleErrorType::kSegmentValidation, 417, 7);
  const auto refusedY = recordOf(DleErrorType::kSegmentValidation, 417, 8);
  // Ten refusals of one segment are still retried; the eleventh is fatal.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(handler.handleError(refusedX), R);
    EXPECT_EQ(handler.getErrorRecord().code, -60);
  }
  EXPECT_EQ(handler.handleError(refusedY), R);  // its own count
  EXPECT_EQ(handler.handleError(refusedX), F);  // the 11th refusal of segment 7
  // The fatal verdict drops the count of segment 7 while segment 8 keeps its own, which is why the
  // next refusal of 7 is retried.
  EXPECT_EQ(handler.segmentCountOf(7), 0u);
  EXPECT_EQ(handler.segmentCountOf(8), 1u);
  EXPECT_EQ(handler.handleError(refusedX), R);  // counting again after the overshoot
}

TEST_F(DownloadErrorHandlerTest, FatalTypes) {
  // Sweeps the raw numbers, including ones without a table entry. Type 3 answers false here
  // although handleError returns the fatal action for it, so the two are not interchangeable.
  for (std::uint32_t type = 0; type <= 20; ++type) {
    SCOPED_TRACE(type);
    const bool fatal = type == 4 || type == 5 || type == 6 || type == 10 || type == 20;
    EXPECT_EQ(DownloadErrorHandler::isFatalErrorType(static_cast<DleErrorType>(type)), fatal);
  }
}

TEST_F(DownloadErrorHandlerTest, FileSystemTable) {
  struct Case {
    const char* label;
    std::int64_t error;
    std::int32_t code;
    std::uint64_t extended;
    const char* messageStart;
    bool pathAppended;
    std::uint8_t retryable;
  };
  // The extended code repeats the error given, except for ENOSPC, which becomes 10020 so that both
  // disk-full rows look alike to the client. Only the catch-all rows omit the path and are not
  // retryable.
  static const Case kCases[] = {
      {"EACCES", EACCES, -20, EACCES, "Access is denied", true, 1},
      {"513", 513, -20, 513, "Access is denied", true, 1},
      {"EROFS", EROFS, -20, EROFS, "Access is denied", true, 1},
      {"514", 514, -80, 514, "The path used is invalid", true, 1},
      {"ENOTDIR", ENOTDIR, -80, ENOTDIR, "The path used is invalid", true, 1},
      {"disk full code", 10020, -30, 10020, "The disk is full to create file at:", true, 1},
      {"ENOSPC", ENOSPC, -30, 10020, "The disk is full to create file at:", true, 1},
      {"other code", 10030, -70, 10030, "There is some error in handling the file system.", false,
       0},
      {"EIO", EIO, -70, EIO, "There is some error in handling the file system.", false, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    DownloadErrorInfo info;
    // Set to a value other than 0 so the check below proves that the call overwrites it.
    info.errorAction = 9;
    DownloadErrorHandler::handleFileSystemError(c.error, &info, "/x/y");
    EXPECT_EQ(info.code, c.code);
    EXPECT_EQ(info.extendedCode, c.extended);
    EXPECT_EQ(info.message.rfind(c.messageStart, 0), 0u) << info.message;
    // The size test comes first because a message shorter than four characters would wrap the
    // unsigned subtraction and make substr throw.
    EXPECT_EQ(info.message.size() >= 4 && info.message.substr(info.message.size() - 4) == "/x/y",
              c.pathAppended)
        << info.message;
    EXPECT_EQ(info.isRetryable, c.retryable);
    EXPECT_EQ(info.errorAction, 0u);
  }
}

TEST_F(DownloadErrorHandlerTest, FileSystemRecordGoesThroughTheTable) {
  DownloadErrorHandler handler = fixedRandom(0);
  EXPECT_EQ(handler.handleError(recordOf(DleErrorType::kFileSystem, 10020)), P);
  EXPECT_EQ(handler.getErrorRecord().code, -30);
  EXPECT_EQ(handler.getErrorRecord().isRetryable, 1);
  // The table's text has replaced "msg", and nothing follows the colon because this route supplies
  // no path.
  EXPECT_EQ(handler.getErrorRecord().message, "The disk is full to create file at:");
  EXPECT_EQ(handler.handleError(recordOf(DleErrorType::kFileSystem, 10030)), P);
  EXPECT_EQ(handler.getErrorRecord().code, -70);
  // Not retryable does not mean fatal: the action is still a pause.
  EXPECT_EQ(handler.getErrorRecord().isRetryable, 0);
}

TEST_F(DownloadErrorHandlerTest, ExceptionToErrorByErrnoAndFreeSpace) {
  const std::string folder = root_.path();
  struct Case {
    const char* label;
    const char* freeBytes;  // KPS_FREE_BYTES, nullptr = real
    int error;
    std::uint64_t needed;
    std::int64_t expected;
  };
  // ENOSPC and EDQUOT mean disk full however much room is reported. For other errors the free
  // space decides, and it must exceed the need: 100 free for 100 needed counts as full, 101 does
  // not. Zero free is full even when nothing is needed.
  static const Case kCases[] = {
      {"ENOSPC with room left", "1000000", ENOSPC, 0, 10020},
      {"EDQUOT", "1000000", EDQUOT, 0, 10020},
      {"no room at all", "0", EIO, 0, 10020},
      {"room below the need", "100", EIO, 100, 10020},
      {"room above the need", "101", EIO, 100, 10030},
      {"unknown error with real room", nullptr, 0, 0, 10030},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Rows without a value must unset the variable, or the figure from the previous row would
    // still apply.
    if (c.freeBytes != nullptr) {
      ::setenv("KPS_FREE_BYTES", c.freeBytes, 1);
    } else {
      ::unsetenv("KPS_FREE_BYTES");
    }
    EXPECT_EQ(DownloadErrorHandler::exceptionToError(folder, c.error, c.needed), c.expected);
  }
  ::unsetenv("KPS_FREE_BYTES");
}

// A write to a full device reaches the client as the retryable out-of-space error.
TEST_F(DownloadErrorHandlerTest, FullDeviceReachesClientAsDiskFull) {
  // The device exists on Linux but not on every platform, so the test is skipped where it cannot
  // be opened for writing.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
  // Plenty of free space reported: the device's own ENOSPC must decide.
  ::setenv("KPS_FREE_BYTES", "1000000000", 1);
  hfq::FileHandler handler;
  ASSERT_TRUE(handler.open("/dev/full"));
  const char bytes[] = "some bytes";
  ASSERT_FALSE(handler.writeAt(0, bytes, sizeof(bytes)));
  JobErrorRecord record;
  // The failure is kept by the file handler and fetched as a record, the same form the policy
  // takes.
  handler.getError(&record);
  EXPECT_EQ(record.type, DleErrorType::kFileSystem);
  EXPECT_EQ(record.code, hfq::kDiskFullCode);
  // From here the record follows the ordinary route, so the device's error has to survive both
  // steps to arrive as -30.
  DownloadErrorHandler policy = fixedRandom(0);
  EXPECT_EQ(policy.handleError(record), P);
  EXPECT_EQ(policy.getErrorRecord().code, -30);
  EXPECT_EQ(policy.getErrorRecord().isRetryable, 1);
  ::unsetenv("KPS_FREE_BYTES");
}

}  // namespace
