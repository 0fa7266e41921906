#include "tests/support/TestRoot.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kpstest {
namespace fs = std::filesystem;

namespace {

// The folder a new root is made in. A death-test child (re-run by gtest's "threadsafe" style)
// makes its root inside the parent's, which removes it: the child ends without destructors.
std::string rootTemplate() {
  const char* parent = std::getenv("KPS_ROOT");
  if (!GTEST_FLAG_GET(internal_run_death_test).empty() && parent != nullptr && *parent == '/') {
    return std::string(parent) + "/death-test-root-XXXXXX";
  }
  return fs::temp_directory_path().string() + "/kps-test-XXXXXX";
}

}  // namespace

TestRoot::TestRoot() {
  std::string base = rootTemplate();
  char* made = ::mkdtemp(base.data());
  if (made == nullptr) {
    ADD_FAILURE() << "cannot create a temporary root";
    return;
  }
  path_ = fs::canonical(made).string();
  // Others (the console user, children that drop privileges) must be able to reach the root.
  fs::permissions(path_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  if (const passwd* pw = ::getpwuid(::getuid())) userName_ = pw->pw_name;
  ::setenv("KPS_ROOT", path_.c_str(), 1);
  ::setenv("KPS_CONSOLE_USER", userName_.c_str(), 1);
}

TestRoot::~TestRoot() {
  ::unsetenv("KPS_ROOT");
  ::unsetenv("KPS_CONSOLE_USER");
  if (path_.empty()) return;
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const bool failed = (info != nullptr && info->result() != nullptr && info->result()->Failed()) ||
                      ::testing::Test::HasFailure();
  if (failed) {
    std::fprintf(stderr, "test root kept: %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TestRoot::operator/(const std::string& macPath) const {
  if (macPath.empty()) return path_;
  return macPath[0] == '/' ? path_ + macPath : path_ + "/" + macPath;
}

void writeFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void makeFolders(const std::string& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) ADD_FAILURE() << "cannot create " << path << ": " << ec.message();
}

bool runningAsRoot() { return ::geteuid() == 0; }

std::string otherUserName() {
  const passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr && nobody->pw_uid == ::getuid() ? "daemon" : "nobody";
}

}  // namespace kpstest
