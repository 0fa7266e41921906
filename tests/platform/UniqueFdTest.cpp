#include "platform/UniqueFd.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace kps::platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int openNull() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

// Every hand-over closes a descriptor exactly once: the one given up last is still open, every
// other one is closed, and nothing is closed twice (a second close could hit a descriptor that
// another thread opened meanwhile under the same number).
TEST(UniqueFdTest, ClosesOnceOnEveryWayOut) {
  int first = -1;
  int second = -1;
  {
    UniqueFd a(openNull());
    first = a.get();
    ASSERT_TRUE(a.valid());
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), first);
    UniqueFd c(openNull());
    second = c.get();
    c = std::move(b);  // closes second, owns first
    EXPECT_FALSE(isOpen(second));
    EXPECT_EQ(c.get(), first);
    EXPECT_TRUE(isOpen(first));
  }
  EXPECT_FALSE(isOpen(first));

  UniqueFd kept(openNull());
  const int released = kept.release();
  EXPECT_FALSE(kept.valid());
  kept.reset();
  EXPECT_TRUE(isOpen(released)) << "release gives the descriptor up";
  kept.reset(released);
  int* slot = kept.out();  // closes what was owned before handing out the slot
  EXPECT_FALSE(isOpen(released));
  EXPECT_FALSE(kept.valid());
  *slot = openNull();
  EXPECT_TRUE(kept.valid());
}

}  // namespace
}  // namespace kps::platform
