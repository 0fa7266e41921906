/*
 * Checks how SystemUtils parses, orders and prints three-part versions, and how it finds the
 * system version and the word width of the processor. The version tests are tables of plain
 * values, with preset outputs that reveal a write after a refusal. The system version is read from
 * the environment variable KPS_OS_VERSION, which is state shared by the whole process, so the
 * fixture clears it after each test. The processor test checks fixed machine names first and then
 * compares the live answer with what uname reports.
 */
#include "framework/util/SystemUtils.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/utsname.h>

#include <climits>
#include <string>

#include "tests/support/TestRoot.h"

namespace {

namespace sys = ruxe::SystemUtils;
using ruxe::VersionTriple;

class SystemUtilsTest : public kpstest::RootTest {
 protected:
  // GoogleTest builds a new fixture for each test, so this runs even after a failed assertion and
  // keeps a setting from leaking into the next test.
  ~SystemUtilsTest() override { ::unsetenv("KPS_OS_VERSION"); }
};

// Comparing field by field shows which part is wrong. A failure is reported at these lines, so the
// caller's SCOPED_TRACE is what names the case.
void expectTriple(const VersionTriple& actual, const VersionTriple& expected) {
  EXPECT_EQ(actual.major, expected.major);
  EXPECT_EQ(actual.minor, expected.minor);
  EXPECT_EQ(actual.patch, expected.patch);
}

// Dots only separate tokens here, and empty tokens vanish: ".11.2." gives 11, 2, 0 and "10..9"
// gives 10, 9, 0. StringUtils::parseVersion differs, as it counts an empty field as 0 in its
// place.
TEST_F(SystemUtilsTest, ParseVersionTripleUsesTokenRules) {
  struct Case {
    const char* label;
    const char* text;
    bool ok;
    VersionTriple expected;
  };
  static const Case kCases[] = {
      {"two fields", "10.9", true, {10, 9, 0}},
      {"double dot is one separator", "10..9", true, {10, 9, 0}},
      {"fourth field ignored", "10.9.5.1", true, {10, 9, 5}},
      {"suffix", "10.9beta", true, {10, 9, 0}},
      {"empty", "", true, {0, 0, 0}},
      {"leading and trailing dots", ".11.2.", true, {11, 2, 0}},
      {"letters", "x.y.z", true, {0, 0, 0}},
      {"negative", "-1.2.3", true, {-1, 2, 3}},
      {"beyond 32 bits", "4294967296.1", true, {4294967296LL, 1, 0}},
      {"beyond 64 bits", "1.99999999999999999999", false, {5, 5, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // The overflow is in the second field, after a readable 1, and still all three fives must
    // remain.
    VersionTriple out{5, 5, 5};
    EXPECT_EQ(sys::parseVersionTriple(c.text, &out), c.ok);
    expectTriple(out, c.expected);
  }
  EXPECT_FALSE(sys::parseVersionTriple("1.2.3", nullptr));
}

TEST_F(SystemUtilsTest, OrderingAndInclusiveRange) {
  struct Case {
    const char* label;
    VersionTriple version;
    VersionTriple min;
    VersionTriple max;
    // Result against min alone; 1 doesn't mean in range, as 10.10.0 is above 10.0.0 but also above
    // the maximum 10.9.9.
    int versusMin;
    bool inRange;
  };
  // Both bounds belong to the range, so a version equal to min and max is inside. A later field
  // counts only when the earlier ones are equal: 14.0.1 is below 14.0.2 by its patch.
  static const Case kCases[] = {
      {"equal bounds", {10, 9, 0}, {10, 9, 0}, {10, 9, 0}, 0, true},
      {"above max", {10, 10, 0}, {10, 0, 0}, {10, 9, 9}, 1, false},
      {"below min", {10, 8, 9}, {10, 9, 0}, {11, 0, 0}, -1, false},
      {"numeric not text order", {10, 10, 0}, {10, 9, 9}, {10, 10, 0}, 1, true},
      {"patch decides", {14, 0, 1}, {14, 0, 2}, {15, 0, 0}, -1, false},
      {"inside", {12, 3, 0}, {11, 0, 0}, {13, 0, 0}, 1, true},
      {"negative field", {-1, 0, 0}, {0, 0, 0}, {1, 0, 0}, -1, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(sys::compareVersionTriples(c.version, c.min), c.versusMin);
    EXPECT_EQ(sys::compareVersionTriples(c.min, c.version), -c.versusMin);
    EXPECT_EQ(sys::isVersionInRange(c.version, c.min, c.max), c.inRange);
  }
}

TEST_F(SystemUtilsTest, FormatsVersionsAndNames) {
  struct Case {
    VersionTriple version;
    const char* text;
  };
  // The longest text has 19 + 1 + 20 + 1 + 19 = 60 characters, and it must come out uncut.
  static const Case kCases[] = {
      {{10, 9, 5}, "10.9.5"},
      {{10, 11, 0}, "10.11.0"},
      {{-3, 0, -1}, "-3.0.-1"},
      // Far more than a small fixed buffer would hold.
      {{LLONG_MAX, LLONG_MIN, LLONG_MAX},
       "9223372036854775807.-9223372036854775808.9223372036854775807"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    std::string text;
    EXPECT_TRUE(sys::versionTripleToString(c.version, &text));
    EXPECT_EQ(text, c.text);
    std::string name;
    EXPECT_TRUE(sys::getOSName(c.version, &name));
    EXPECT_EQ(name, std::string("Mac OS ") + c.text);
  }
  EXPECT_FALSE(sys::versionTripleToString({1, 2, 3}, nullptr));
  EXPECT_FALSE(sys::getOSName({1, 2, 3}, nullptr));
}

TEST_F(SystemUtilsTest, OsVersionComesFromTheMachineSetting) {
  struct Case {
    const char* label;
    const char* setting;  // null: unset
    bool ok;
    VersionTriple expected;
  };
  // The setting is read more strictly than by parseVersionTriple, which accepts letters as zeros:
  // "Sonoma" and a leading blank are refused here. An unset variable is no error and gives 14.0.0.
  static const Case kCases[] = {
      {"default", nullptr, true, {14, 0, 0}},
      {"three fields", "10.15.7", true, {10, 15, 7}},
      {"two fields", "13.6", true, {13, 6, 0}},
      {"not a version", "Sonoma", false, {9, 9, 9}},
      {"leading blank", " 12.1", false, {9, 9, 9}},
      {"out of range", "99999999999999999999.1", false, {9, 9, 9}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each round sets or clears the variable itself, so no case depends on what the one before
    // left.
    if (c.setting == nullptr) {
      ::unsetenv("KPS_OS_VERSION");
    } else {
      ::setenv("KPS_OS_VERSION", c.setting, 1);
    }
    VersionTriple version{9, 9, 9};
    EXPECT_EQ(sys::getOSVersion(&version), c.ok);
    expectTriple(version, c.expected);
  }
  EXPECT_FALSE(sys::getOSVersion(nullptr));
}

TEST_F(SystemUtilsTest, ProcessorBitsAreTheMachinesWordWidth) {
  struct Case {
    const char* machine;
    int bits;
  };
  // An empty machine name counts as 64 bits, so the 32-bit answer needs a name that calls for it.
  static const Case kCases[] = {
      {"i386", 32},    {"i686", 32},  {"armv7l", 32},  {"x86_64", 64},
      {"aarch64", 64}, {"arm64", 64}, {"ppc64le", 64}, {"", 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.machine);
    EXPECT_EQ(sys::processorBitsForMachine(c.machine), c.bits);
  }

  utsname names{};
  // Stops the test if uname fails, because names.machine is the reference for the comparison
  // below.
  ASSERT_EQ(::uname(&names), 0);
  int bits = 0;
  ASSERT_TRUE(sys::getProcessorBits(&bits));
  EXPECT_EQ(bits, sys::processorBitsForMachine(names.machine));
  // This build's own word width can be no wider than the machine's.
  EXPECT_GE(bits, static_cast<int>(sizeof(void*) * CHAR_BIT));
  EXPECT_FALSE(sys::getProcessorBits(nullptr));
}

}  // namespace
