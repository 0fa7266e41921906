#pragma once
// A fresh simulated root for one test: a new temporary folder set as KPS_ROOT (with
// KPS_CONSOLE_USER set to the user running the test, so the console user's folders are writable)
// and its "/tmp", whose semaphore keys no other set uses when the root is made.
// The folder is removed when the test passed; a failed test prints its path and keeps it, logs
// included. A death-test child makes its root inside its parent's, so it leaves nothing behind.
// Each test process is one test case under CTest, so changing the environment here does not race
// with other tests.

#include <gtest/gtest.h>

#include <string>

namespace kpstest {

class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  // The real folder that stands for "/".
  const std::string& path() const { return path_; }
  // "<root><macPath>", for building fixture paths.
  std::string operator/(const std::string& macPath) const;
  // The name of the user running the test (also the console user).
  const std::string& userName() const { return userName_; }

 private:
  std::string path_;
  std::string userName_;
};

// Base fixture: a fresh root per test.
class RootTest : public ::testing::Test {
 protected:
  TestRoot root_;
};

// Writes a file with the given content, creating its folders. Fails the test on error.
void writeFile(const std::string& path, const std::string& content);
// Reads a whole file; empty text when it cannot be read.
std::string readFile(const std::string& path);
// Creates a folder and its parents (mkdir -p). Fails the test on error.
void makeFolders(const std::string& path);
// True when the process runs as root.
bool runningAsRoot();
// A user other than the one running the test, for ownership and privilege-drop cases: "nobody",
// or "daemon" when the test itself runs as nobody.
std::string otherUserName();

}  // namespace kpstest
