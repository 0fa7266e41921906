/*
 * Checks the number, text, version, regex and gunzip helpers of StringUtils against tables of
 * inputs and expected results. A table test walks its cases in a loop, and SCOPED_TRACE puts the
 * case's label or input into a failure message. Output variables usually start with a value that
 * no case expects, so a call that refuses its input but still writes to its target is noticed. The
 * gunzip tests pack their own input with zlib through deflateWith, then put the same bytes through
 * the in-memory and the file-to-file function, with the files kept under the fixture's root_.
 */
#include "framework/util/StringUtils.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"

namespace {

namespace su = ruxe::StringUtils;
using kpstest::RecordingLogger;

// Only the gunzip tests use the root_ folder that the base class supplies; the others work purely
// in memory.
class StringUtilsTest : public kpstest::RootTest {};

// ---- Conversions --------------------------------------------------------------------------------

TEST_F(StringUtilsTest, ToIntFollowsAtoiPrefixRulesAndFailsOutOfRange) {
  struct Case {
    const char* label;
    const char* text;
    int expected;
    bool tryOk;
    bool warns;
  };
  // INT_MAX and INT_MIN stand next to the first value beyond each of them: 2147483647 is accepted
  // while 2147483648 gives 0 and a warning, not a wrapped or clamped number. The last case doesn't
  // fit in 64 bits either, so range checking can't rest on a wider integer alone.
  static const Case kCases[] = {
      {"plain", "42", 42, true, false},
      {"blanks and sign", "  \t-17xyz", -17, true, false},
      {"plus sign", "+8", 8, true, false},
      {"digits stop at other", "12.5", 12, true, false},
      {"no digits", "abc", 0, false, false},
      {"empty", "", 0, false, false},
      {"lone sign", "-", 0, false, false},
      {"int max", "2147483647", INT_MAX, true, false},
      {"int min", "-2147483648", INT_MIN, true, false},
      {"above int max", "2147483648", 0, false, true},
      {"below int min", "-2147483649", 0, false, true},
      {"far above 64 bits", "99999999999999999999999", 0, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RecordingLogger logger;
    EXPECT_EQ(su::toInt(c.text, &logger), c.expected);
    EXPECT_EQ(logger.records.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(logger.records[0].level, ruxe::kLogLevelWarn);
      EXPECT_EQ(logger.records[0].detail, "StringUtils");
    }
    EXPECT_EQ(su::toInt(c.text), c.expected);  // no logger: same result, nothing written
    // A failed conversion must leave the target alone: "42" turns -99 into 42, while "abc" returns
    // false and -99 stays.
    int value = -99;
    EXPECT_EQ(su::tryToInt(c.text, &value), c.tryOk);
    EXPECT_EQ(value, c.tryOk ? c.expected : -99);
  }
}

TEST_F(StringUtilsTest, ToInt64CoversTheWholeRangeAndFailsBeyond) {
  struct Case {
    const char* label;
    const char* text;
    long long expected;
    bool tryOk;
  };
  // The first case, 3000000000, is above INT_MAX and so fails if any step narrows to int. The
  // limits are paired with their neighbours one step outside, which must give 0.
  static const Case kCases[] = {
      {"beyond int", "3000000000", 3000000000LL, true},
      {"max", "9223372036854775807", LLONG_MAX, true},
      {"min", "-9223372036854775808", LLONG_MIN, true},
      {"above max", "9223372036854775808", 0, false},
      {"below min", "-9223372036854775809", 0, false},
      {"trailing text", " 77 apples", 77, true},
      {"no digits", "x1", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(su::toInt64(c.text), c.expected);
    // No case expects -5, so finding it afterwards proves that a refused text wrote nothing.
    long long value = -5;
    EXPECT_EQ(su::tryToInt64(c.text, &value), c.tryOk);
    EXPECT_EQ(value, c.tryOk ? c.expected : -5);
  }
}

// The base is chosen by a 0x or 0X prefix at the very start. "0x1fg" reads 1 * 16 + 15 = 31 and
// stops at the g, whereas "1 0x10" is decimal and ends at the blank with 1. Letters without the
// prefix are not taken as hexadecimal, so "abc" has no digits and fails.
TEST_F(StringUtilsTest, ParseIntegerReadsDecimalAndHexadecimal) {
  struct Case {
    const char* label;
    const char* text;
    std::int64_t expected;
    bool tryOk;
  };
  // Sixteen F digits fit in 64 unsigned bits but not in the signed result, so they must be refused
  // and not come back as -1. The decimal case is 2^64, which would wrap to 0; tryParseInteger
  // returning false is what tells that apart from a real zero.
  static const Case kCases[] = {
      {"hex lower prefix", "0x1A", 26, true},
      {"hex upper prefix", "0X1a", 26, true},
      {"decimal", "26", 26, true},
      {"decimal then letter", "10x", 10, true},
      {"letters", "abc", 0, false},
      {"empty", "", 0, false},
      {"negative decimal", "-12", -12, true},
      {"prefix not at start", "1 0x10", 1, true},
      {"hex stops at non-digit", "0x1fg", 31, true},
      {"hex 64-bit max", "0x7fffffffffffffff", LLONG_MAX, true},
      {"hex beyond signed 64 bits", "0xFFFFFFFFFFFFFFFF", 0, false},
      {"decimal beyond 64 bits", "18446744073709551616", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    RecordingLogger logger;
    EXPECT_EQ(su::parseInteger(c.text, &logger), c.expected);
    std::int64_t value = 3;
    EXPECT_EQ(su::tryParseInteger(c.text, &value), c.tryOk);
    EXPECT_EQ(value, c.tryOk ? c.expected : 3);
  }
  // The loop doesn't look at its loggers, so the warning for an out-of-range value is checked here
  // with a fresh one: exactly one record at warn level.
  RecordingLogger logger;
  EXPECT_EQ(su::parseInteger("0xFFFFFFFFFFFFFFFF", &logger), 0);
  ASSERT_EQ(logger.textsAt(ruxe::kLogLevelWarn).size(), 1u);
}

TEST_F(StringUtilsTest, TextCopiesAndFormatting) {
  // The same string goes through all the steps, so each call must replace what the one before
  // left. A null source shows the two policies: fromCString returns false and keeps "old", while
  // fromNullableCString succeeds and turns "new" into an empty string.
  std::string out = "old";
  EXPECT_FALSE(su::fromCString(nullptr, out));
  EXPECT_EQ(out, "old");
  EXPECT_TRUE(su::fromCString("new", out));
  EXPECT_EQ(out, "new");
  EXPECT_TRUE(su::fromNullableCString(nullptr, out));
  EXPECT_EQ(out, "");
  // The explicit length of 3 is needed because building the string from the bare literal would
  // stop at the NUL. The copy has to go by size and not by terminator to keep the final b.
  EXPECT_TRUE(su::copyString(std::string("a\0b", 3), out));
  EXPECT_EQ(out, std::string("a\0b", 3));
  EXPECT_TRUE(su::toNativeString("dir/name", out));
  EXPECT_EQ(out, "dir/name");
  EXPECT_EQ(su::getNativeString("x y"), "x y");

  struct IntCase {
    int value;
    const char* text;
  };
  // INT_MIN is the value whose negation overflows int, so a formatter that flips the sign first
  // and then prints digits would go wrong on it.
  static const IntCase kInts[] = {
      {0, "0"}, {-1, "-1"}, {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"}};
  for (const IntCase& c : kInts) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(su::intToString(c.value), c.text);
    EXPECT_TRUE(su::fromInt(c.value, out));
    EXPECT_EQ(out, c.text);
  }
  EXPECT_TRUE(su::fromInt64(LLONG_MIN, out));
  EXPECT_EQ(out, "-9223372036854775808");
  // The last two bytes are a capital letter in UTF-8. A lowering that knew the encoding would
  // change the second byte, so the test fixes the function to ASCII.
  EXPECT_EQ(su::toLower("AbC-Z09\xC3\x84"), "abc-z09\xC3\x84");  // only A-Z change
}

TEST_F(StringUtilsTest, UuidTextsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string uuid;
    ASSERT_TRUE(su::createUUIDString(uuid));
    // Stops the test on a wrong length, because the checks below index fixed positions up to 23.
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    // Dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8, 4, 4, 4 and 12. The
    // other positions must be digits or capital A to F, so lowercase output fails.
    for (std::size_t p = 0; p < uuid.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(uuid[p], '-') << uuid;
      } else {
        EXPECT_TRUE(std::strchr("0123456789ABCDEF", uuid[p]) != nullptr) << uuid;
      }
    }
    EXPECT_EQ(uuid[14], '4') << uuid;  // a random (version 4) UUID
    // insert reports false in second when the text is already in the set, which exposes a
    // generator that repeats itself within the 64 rounds.
    EXPECT_TRUE(seen.insert(uuid).second) << "repeated " << uuid;
  }
}

TEST_F(StringUtilsTest, ErrorTextNamesTheNumberAndTheSystemText) {
  EXPECT_EQ(su::getErrorText(ENOENT), std::string("Error 2 ") + std::strerror(ENOENT));
  // Passing -1 makes getErrorText use the current errno, so errno is set directly before the call;
  // a library call placed between the two could overwrite it.
  errno = EACCES;
  EXPECT_EQ(su::getErrorText(-1), std::string("Error 13 ") + std::strerror(EACCES));
}

// ---- safeCopy, replaceAll, split ----------------------------------------------------------------

TEST_F(StringUtilsTest, SafeCopyBoundsTheCopyAndReportsCuts) {
  static const char* const kSmall =
      "Failed to Copy SrcStr to DestStr, error: destination buffer is small";
  struct Case {
    const char* label;
    bool nullDst;
    const char* src;
    int size;
    bool ok;
    const char* stored;  // null: the buffer is not looked at
    const char* message;
  };
  static const Case kCases[] = {
      {"fits with terminator", false, "hello", 6, true, "hello", nullptr},
      {"one byte short", false, "hello", 5, false, "hell", kSmall},
      {"size one", false, "hello", 1, false, "", kSmall},
      {"empty source", false, "", 1, true, "", nullptr},
      {"null source", false, nullptr, 6, false, nullptr, "srcPtr or dstPtr is NULL"},
      {"null destination", true, "hello", 6, false, nullptr, "srcPtr or dstPtr is NULL"},
      {"zero size", false, "hello", 0, false, nullptr, "destination or source length is zero"},
      {"negative size", false, "hello", -3, false, nullptr, "destination or source length is zero"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Guard bytes after the declared size catch any write beyond it.
    char buffer[16];
    // The largest size in the table is 6, so at least ten of the 16 bytes remain as guards.
    std::memset(buffer, '#', sizeof buffer);
    RecordingLogger logger;
    EXPECT_EQ(su::safeCopy(c.nullDst ? nullptr : buffer, c.size, c.src, 0, &logger), c.ok);
    if (c.stored != nullptr) {
      EXPECT_STREQ(buffer, c.stored);
    }
    // A negative size must become 0 before the cast. Cast directly, -3 would be a huge unsigned
    // number, the loop below would not run and the guard bytes would go unchecked.
    const std::size_t touched = c.size > 0 ? static_cast<std::size_t>(c.size) : 0;
    for (std::size_t i = touched; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], '#') << i;
    if (c.message == nullptr) {
      EXPECT_TRUE(logger.records.empty());
    } else {
      // Ends the test if the record is absent, since the lines below read records[0].
      ASSERT_EQ(logger.records.size(), 1u);
      EXPECT_EQ(logger.records[0].level, ruxe::kLogLevelWarn);
      EXPECT_EQ(logger.records[0].context, "");
      EXPECT_EQ(logger.records[0].detail, "StringUtils");
      EXPECT_EQ(logger.records[0].text, c.message);
    }
    EXPECT_EQ(logger.otherCalls, 0);
    // Repeats the call with a null logger and a different fourth argument; neither may change the
    // verdict.
    EXPECT_EQ(su::safeCopy(c.nullDst ? nullptr : buffer, c.size, c.src, 1, nullptr), c.ok);
  }
}

// The search must go on behind the inserted text. With "a" replaced by "aa", the text "aa" becomes
// "aaaa", one pair for each original letter; searching the inserted letters again would never end.
// An empty search text matches nothing and leaves the text as it was.
TEST_F(StringUtilsTest, ReplaceAllDoesNotRescanInsertedText) {
  struct Case {
    const char* label;
    const char* text;
    const char* what;
    const char* with;
    const char* expected;
  };
  static const Case kCases[] = {
      {"backslash to slash", "folder\\name", "\\", "/", "folder/name"},
      {"growing replacement", "aa", "a", "aa", "aaaa"},
      {"removal", "a-b-c", "-", "", "abc"},
      {"empty what", "abc", "", "x", "abc"},
      {"no occurrence", "abc", "z", "y", "abc"},
      {"multi-byte what", "xabyabz", "ab", "Q", "xQyQz"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string text = c.text;
    su::replaceAll(text, c.what, c.with);
    EXPECT_EQ(text, c.expected);
  }
}

// A text with n separators gives n + 1 parts, so "1.2." gives "1", "2" and an empty third. Empty
// text is the exception and gives no parts. An empty separator doesn't cut between characters:
// "abc" stays one part.
TEST_F(StringUtilsTest, SplitKeepsEmptyParts) {
  struct Case {
    const char* label;
    const char* text;
    const char* separator;
    std::vector<std::string> parts;
  };
  static const Case kCases[] = {
      {"empty text", "", ".", {}},
      {"two parts", "a.b", ".", {"a", "b"}},
      {"empty middle", "a..b", ".", {"a", "", "b"}},
      {"trailing separator", "1.2.", ".", {"1", "2", ""}},
      {"leading separator", ".x", ".", {"", "x"}},
      {"no separator", "whole", ".", {"whole"}},
      {"only separator", ".", ".", {"", ""}},
      {"long separator", "a::b::", "::", {"a", "b", ""}},
      {"empty separator", "abc", "", {"abc"}},
      {"empty separator, empty text", "", "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The old element must be gone afterwards, which shows that split replaces the contents of the
    // vector and doesn't append to them.
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(su::split(&out, c.text, c.separator), static_cast<int>(c.parts.size()));
    EXPECT_EQ(out, c.parts);
  }
}

// ---- Versions -----------------------------------------------------------------------------------

TEST_F(StringUtilsTest, ParseVersionReadsUpToFourFields) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
    ruxe::VersionQuad expected;
  };
  // Each field is read by its leading digits, so "256-beta" counts as 256 and "x" as 0. Absent
  // fields are 0 and a fifth is ignored. An empty field keeps its place: "1..2" gives 1, 0, 2, 0.
  // Only a field beyond 64 bits makes the parse fail.
  static const Case kCases[] = {
      {"two fields", "4.3", true, {4, 3, 0, 0}},
      {"four fields", "4.3.0.256", true, {4, 3, 0, 256}},
      {"five fields", "1.2.3.4.5", true, {1, 2, 3, 4}},
      {"suffix", "4.3.1.256-beta", true, {4, 3, 1, 256}},
      {"letter field", "1.x.3", true, {1, 0, 3, 0}},
      {"no digits", "beta", true, {0, 0, 0, 0}},
      {"empty", "", true, {0, 0, 0, 0}},
      {"empty middle", "1..2", true, {1, 0, 2, 0}},
      {"beyond 32 bits", "5000000000.1", true, {5000000000LL, 1, 0, 0}},
      {"beyond 64 bits", "1.99999999999999999999", false, {7, 7, 7, 7}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // In the failing case the first field, 1, is readable, yet all four sevens must remain: the
    // result is stored completely or not at all.
    ruxe::VersionQuad out{7, 7, 7, 7};
    EXPECT_EQ(su::parseVersion(c.text, &out), c.ok);
    EXPECT_EQ(out.major, c.expected.major);
    EXPECT_EQ(out.minor, c.expected.minor);
    EXPECT_EQ(out.micro, c.expected.micro);
    EXPECT_EQ(out.build, c.expected.build);
  }
  EXPECT_FALSE(su::parseVersion("1.2", nullptr));
}

TEST_F(StringUtilsTest, CompareVersionsOrdersFieldByField) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  static const Case kCases[] = {
      {"4.3", "4.3.0.0", 0},
      {"10.0", "9.9.9.9", 1},
      {"9.9.9.9", "10.0", -1},
      {"4.3.0.256", "4.3.1.0", -1},
      {"4.3.1.256-beta", "4.3.1.256", 0},
      {"4.3.1.255", "4.3.1.256-rc1", -1},
      {"1.10", "1.9", 1},
      {"-1", "0", -1},
      {"2.0.0.1", "2", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    ruxe::VersionQuad a;
    ruxe::VersionQuad b;
    ASSERT_TRUE(su::parseVersion(c.a, &a));
    ASSERT_TRUE(su::parseVersion(c.b, &b));
    EXPECT_EQ(su::compareVersions(a, b), c.expected);
    // Swapping the operands must flip the sign exactly, which a sort relies on; equal versions
    // stay at 0.
    EXPECT_EQ(su::compareVersions(b, a), -c.expected);
  }
}

// ---- Matching and lists -------------------------------------------------------------------------

TEST_F(StringUtilsTest, RegexSearchFindsMatchesAnywhere) {
  struct Case {
    const char* label;
    const char* pattern;
    const char* text;
    bool caseSensitive;
    bool expected;
  };
  // A pattern may match anywhere in the text unless it is anchored. In "id 42 x" the Perl-style
  // pattern matches "42 x". A malformed pattern counts as no match and must not throw, even where
  // the text is the same character, as in the "(" case.
  static const Case kCases[] = {
      {"case-insensitive", "Foo", "xxfooxx", false, true},
      {"case-sensitive", "Foo", "xxfooxx", true, false},
      {"anchored", "^Cirrova$", "Cirrova", true, true},
      {"anchored miss", "^Cirrova$", "Cirrova Helper", true, false},
      {"perl class", "\\d+\\s\\w", "id 42 x", true, true},
      {"malformed", "(", "(", true, false},
      {"malformed class", "[a-", "a", false, false},
      {"empty pattern", "", "anything", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(su::regexSearch(c.pattern, c.text, c.caseSensitive), c.expected);
  }
}

TEST_F(StringUtilsTest, PrependNameValuePutsTheNewestFirst) {
  std::string list;
  // The comma is added only in front of an existing entry, so a list that starts empty ends up
  // without a trailing separator.
  su::prependNameValue("a", 1, list);
  EXPECT_EQ(list, "a:1");
  su::prependNameValue("b", -2, list);
  EXPECT_EQ(list, "b:-2,a:1");
}

// ---- gunzip -------------------------------------------------------------------------------------

constexpr int kGzipWindowBits = 15 + 16;
// Without the added 16 the same data gets a zlib wrapper, which gunzip must refuse.
constexpr int kZlibWindowBits = 15;
constexpr int kMemLevel = 8;

// Compresses data in a single deflate call; windowBits picks the wrapper around the stream.
std::string deflateWith(const std::string& data, int windowBits) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, kMemLevel,
                         Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound depends on the settings of the stream, so it comes after deflateInit2. A buffer
  // of that size lets one Z_FINISH call complete the stream; with less room, deflate would not
  // return Z_STREAM_END.
  std::string out(deflateBound(&stream, data.size()), '\0');
  // next_in is a pointer to non-const by default, hence the cast; deflate only reads the input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  // The buffer was sized for the worst case, so the unused tail has to go. Left in, it would
  // follow the gzip member as extra bytes.
  out.resize(stream.total_out);
  EXPECT_EQ(deflateEnd(&stream), Z_OK);
  return out;
}

std::string gzip(const std::string& data) { return deflateWith(data, kGzipWindowBits); }

// Mixed text and seeded random bytes, so the stream has literal and matched parts.
std::string sampleBody(unsigned seed) {
  // The C++ standard fixes the sequence of mt19937, so a given seed builds the same body on any
  // platform.
  std::mt19937 random(seed);
  std::string body;
  for (int line = 0; line < 400; ++line) {
    body += "<package name=\"pkg" + std::to_string(line) + "\" version=\"4.3.0.256\"/>\n";
    for (int i = 0; i < 16; ++i) body += static_cast<char>(random() & 0xff);
  }
  return body;
}

TEST_F(StringUtilsTest, GunzipInflatesOnlyCompleteGzipData) {
  // The seed differs from run to run and is printed with a failure. To repeat a failing run, put
  // the printed number here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::string body = sampleBody(seed);
  const std::string whole = gzip(body);
  const std::string twoMembers = gzip("first part,") + gzip("second part");
  // XOR with a nonzero mask is certain to change the byte, whatever its value, so each damaged
  // copy really differs from whole.
  std::string flippedBody = whole;
  flippedBody[whole.size() / 2] = static_cast<char>(flippedBody[whole.size() / 2] ^ 0x55);
  std::string flippedCrc = whole;
  // A gzip member ends in eight bytes: the CRC-32 of the body, then its length, four bytes each
  // with the lowest first. So size - 8 is the first byte of the checksum and size - 1, used below,
  // the highest byte of the length.
  flippedCrc[whole.size() - 8] = static_cast<char>(flippedCrc[whole.size() - 8] ^ 0x01);
  std::string flippedLength = whole;
  flippedLength[whole.size() - 1] = static_cast<char>(flippedLength[whole.size() - 1] ^ 0x01);
  std::string badMagic = whole;
  badMagic[0] = 'X';

  struct Case {
    const char* label;
    std::string data;
    bool ok;
    std::string expected;
  };
  // Empty input is valid and gives empty output, and members that follow each other are joined.
  // Anything else after a complete member is refused, as is a member lacking even its last trailer
  // byte. The cut at 5 falls inside the ten-byte gzip header.
  const Case cases[] = {
      {"whole member", whole, true, body},
      {"empty member", gzip(""), true, ""},
      {"two members", twoMembers, true, "first part,second part"},
      {"empty input", "", true, ""},
      {"cut in half", whole.substr(0, whole.size() / 2), false, ""},
      {"cut inside the header", whole.substr(0, 5), false, ""},
      {"last trailer byte missing", whole.substr(0, whole.size() - 1), false, ""},
      {"trailer missing", whole.substr(0, whole.size() - 8), false, ""},
      {"corrupt body", flippedBody, false, ""},
      {"corrupt checksum", flippedCrc, false, ""},
      {"corrupt length", flippedLength, false, ""},
      {"bad magic", badMagic, false, ""},
      {"bare zlib stream", deflateWith(body, kZlibWindowBits), false, ""},
      {"trailing garbage", whole + "garbage!", false, ""},
      {"not compressed at all", body, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out = "untouched";
    EXPECT_EQ(su::gunzipString(c.data, &out), c.ok);
    // With a bad checksum or length the whole body has been inflated before the error shows, and
    // even then none of it may reach the caller's string.
    EXPECT_EQ(out, c.ok ? c.expected : std::string("untouched"));
    // The same verdict from file to file; a refused file leaves no output behind.
    const std::string source = root_.path() + "/in.gz";
    const std::string target = root_.path() + "/out";
    kpstest::writeFile(source, c.data);
    const su::GunzipFileResult result = su::gunzipFile(source, target, UINT64_MAX);
    EXPECT_EQ(result, c.ok ? su::GunzipFileResult::kInflated : su::GunzipFileResult::kCorrupt);
    // The check needs a path that is free at the start of each round, so the unlink at the end of
    // the loop has to stay: gunzipFile answers an existing target with kFileError.
    EXPECT_EQ(::access(target.c_str(), F_OK) == 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(kpstest::readFile(target), c.expected);
    }
    ::unlink(target.c_str());
  }
  EXPECT_FALSE(su::gunzipString(whole, nullptr));
}

TEST_F(StringUtilsTest, GunzipFileNeverWritesThroughWhatIsAtTheTarget) {
  const std::string source = root_.path() + "/in.gz";
  kpstest::writeFile(source, gzip("inflated"));
  const std::string existing = root_.path() + "/existing";
  kpstest::writeFile(existing, "theirs");
  const std::string link = root_.path() + "/link";
  ASSERT_EQ(::symlink(existing.c_str(), link.c_str()), 0);
  // Both rounds read back the file called existing, since writing through the link would change
  // that file and not the link.
  for (const std::string& target : {existing, link}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(su::gunzipFile(source, target, UINT64_MAX), su::GunzipFileResult::kFileError);
    EXPECT_EQ(kpstest::readFile(existing), "theirs");
  }
  EXPECT_EQ(su::gunzipFile(root_.path() + "/missing.gz", root_.path() + "/out", UINT64_MAX),
            su::GunzipFileResult::kFileError);
  // A source that can't be opened must not leave an empty target behind.
  EXPECT_NE(::access((root_.path() + "/out").c_str(), F_OK), 0);
}

TEST_F(StringUtilsTest, GunzipStopsAtTheSizeBound) {
  // A 1000:1 body: a few kilobytes that inflate to 4 MiB, far beyond the first output buffer.
  const std::size_t size = 4u * 1024u * 1024u;
  const std::string body(size, 'z');
  const std::string packed = gzip(body);
  // Guards the premise of the test: 4 MiB is 4194304 bytes, so the packed data must be at most
  // 4194 bytes long.
  ASSERT_LT(packed.size() * 1000, size);
  struct Case {
    const char* label;
    std::size_t limit;
    bool ok;
  };
  // The limit is inclusive and counts inflated bytes: 4194304 admits the body, 4194303 refuses it.
  // Even the limit of 16 is judged against the output and not against the packed size.
  static const Case kCases[] = {
      {"limit equals size", size, true},
      {"limit one byte short", size - 1, false},
      {"tiny limit", 16, false},
      {"zero limit", 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string out = "untouched";
    EXPECT_EQ(su::gunzipString(packed, &out, c.limit), c.ok);
    if (c.ok) {
      EXPECT_EQ(out.size(), size);
      EXPECT_EQ(out, body);
    } else {
      EXPECT_EQ(out, "untouched");
    }
  }
  // From file to file the bound holds as the data streams through.
  const std::string source = root_.path() + "/bomb.gz";
  const std::string target = root_.path() + "/bomb";
  kpstest::writeFile(source, packed);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Going over the limit has its own result, so a caller can tell an oversized file from a
    // damaged one.
    EXPECT_EQ(su::gunzipFile(source, target, c.limit),
              c.ok ? su::GunzipFileResult::kInflated : su::GunzipFileResult::kTooLarge);
    // By the time the limit is hit, part of the output may already be on disk; the target must be
    // gone all the same.
    EXPECT_EQ(::access(target.c_str(), F_OK) == 0, c.ok);
    if (c.ok) {
      EXPECT_EQ(kpstest::readFile(target), body);
    }
    ::unlink(target.c_str());
  }
  std::string out;
  EXPECT_TRUE(su::gunzipString(packed, &out));  // the default bound admits it
  EXPECT_EQ(out.size(), size);
  // An empty member passes even a zero bound.
  EXPECT_TRUE(su::gunzipString(gzip(""), &out, 0));
  // out still held 4 MiB from the call above, so this also shows that an empty result replaces the
  // old contents.
  EXPECT_EQ(out, "");
}

}  // namespace
