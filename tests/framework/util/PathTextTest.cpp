#include "framework/util/PathText.h"

#include <gtest/gtest.h>
#include <libgen.h>

#include <string>
#include <vector>

namespace {

using ruxe::pathtext::dirName;
using ruxe::pathtext::withoutTrailingSlashes;

std::string systemDirName(const std::string& path) {
  std::vector<char> copy(path.begin(), path.end());
  copy.push_back('\0');
  return ::dirname(copy.data());
}

// The folder utilities once called the system's dirname; the shared one answers the same for
// every path they pass, and folds a leading "//" (which POSIX leaves to the system) into "/".
TEST(PathTextTest, DirNameAndTrailingSlashes) {
  struct Case {
    const char* path;
    const char* dir;
    const char* trimmed;
  };
  const Case cases[] = {
      {"", ".", ""},
      {"a", ".", "a"},
      {"a/", ".", "a"},
      {"/", "/", "/"},
      {"/a", "/", "/a"},
      {"/a/b/", "/a", "/a/b"},
      {"/a//b//", "/a", "/a//b"},
      {"a//b", "a", "a//b"},
      {"///a///b///", "///a", "///a///b"},
      {"./x", ".", "./x"},
      {"..", ".", ".."},
      {"//", "/", "/"},
      {"//a", "/", "//a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(dirName(c.path), c.dir);
    EXPECT_EQ(withoutTrailingSlashes(c.path), c.trimmed);
    const std::string path = c.path;
    if (path.rfind("//", 0) != 0) {
      EXPECT_EQ(dirName(path), systemDirName(path));
    }
  }
}

}  // namespace
