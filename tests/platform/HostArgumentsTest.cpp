// The host's arguments from the platform layer and their bounded copy for the readers.

#include <gtest/gtest.h>

#include <errno.h>

#include <string>
#include <vector>

#include "platform/ProcessArguments.h"
#include "platform/HostArguments.h"

namespace {

// Restores the real argument list after each test.
class HostArgumentsTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so a list set by one test can't leak into the
  // next.
  void TearDown() override { kps::platform::setHostArgumentsForTesting(std::nullopt); }
};

TEST_F(HostArgumentsTest, RealListStartsWithTheProgramAsStarted) {
  const std::vector<std::string> arguments = kps::platform::hostArguments();
  ASSERT_FALSE(arguments.empty());
  // glibc keeps argv[0] here, so the first entry must be the name as typed, not a resolved path.
  EXPECT_EQ(arguments[0], program_invocation_name);
}

TEST_F(HostArgumentsTest, TestListReplacesTheRealOneUntilCleared) {
  const std::vector<std::string> given{"/Applications/Host", "--beta=1", ""};
  kps::platform::setHostArgumentsForTesting(given);
  EXPECT_EQ(kps::platform::hostArguments(), given);
  kps::platform::setHostArgumentsForTesting(std::nullopt);
  EXPECT_EQ(kps::platform::hostArguments()[0], program_invocation_name);
}

TEST_F(HostArgumentsTest, CopiesNeverExceedTheCallersRoom) {
  struct Case {
    std::size_t hostCount;
    int capacity;
    int expected;
    bool truncated;
  };
  // With 31 arguments and capacity 30, 30 are copied and the flag is set. Capacity 0 copies
  // nothing and leaves the flag false, although five arguments were given.
  const Case cases[] = {{1, 30, 1, false},   {30, 30, 30, false}, {31, 30, 30, true},
                        {100, 30, 30, true}, {5, 1, 1, true},     {5, 0, 0, false}};
  constexpr int kRoom = 32;
  constexpr std::size_t kGuardSlots = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.hostCount) + " arguments into room " +
                 std::to_string(c.capacity));
    std::vector<std::string> given;
    for (std::size_t i = 0; i < c.hostCount; ++i) given.push_back("--a" + std::to_string(i) + "=v");
    kps::platform::setHostArgumentsForTesting(given);
    // Slots past the capacity hold a marker that must survive.
    char marker = 0;
    std::vector<char*> slots(kRoom + kGuardSlots, &marker);
    int argc = -1;
    // Starts as the opposite of the expected value, so a call that never writes the flag fails the
    // check.
    bool truncated = !c.truncated;
    kps::utilGetProcessArguments(argc, slots.data(), c.capacity, &truncated);
    EXPECT_EQ(argc, c.expected);
    EXPECT_EQ(truncated, c.truncated);
    for (int i = 0; i < argc; ++i) EXPECT_EQ(std::string(slots[i]), given[i]);
    // A negative argc would convert to a huge index and skip this loop; starting from 0 checks
    // every slot instead.
    for (std::size_t i = static_cast<std::size_t>(argc < 0 ? 0 : argc); i < slots.size(); ++i) {
      EXPECT_EQ(slots[i], &marker) << "slot " << i;
    }
    // The strings are compared before this call because it releases them and sets the first argc
    // slots to null.
    kps::utilFreeProcessArguments(argc, slots.data());
    for (int i = 0; i < argc; ++i) EXPECT_EQ(slots[i], nullptr);
  }
}

TEST_F(HostArgumentsTest, NullArrayWritesNothing) {
  int argc = -1;
  // The flag argument may be left out. Starting argc at -1 shows that the call itself writes the
  // 0.
  kps::utilGetProcessArguments(argc, nullptr, 30);
  EXPECT_EQ(argc, 0);
}

}  // namespace
