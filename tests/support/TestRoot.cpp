#include "tests/support/TestRoot.h"

#include <pwd.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

// True when no semaphore set exists under any key of folder (every project number).
bool keysUnused(const std::string& folder) {
  for (int id = 0; id < 256; ++id) {
    const key_t key = ::ftok(folder.c_str(), id);
    if (key == static_cast<key_t>(-1)) return false;
    if (::semget(key, 0, 0) != -1 || errno != ENOENT) return false;
  }
  return true;
}

// The library keys its semaphore sets on "<root>/tmp", and a key keeps only the low 16 bits of
// the folder's inode: a new root's folder may share its keys with the live root of another test
// (of any user) or with sets a killed run left behind. Of fresh folders the first whose keys are
// all unused becomes "<root>/tmp" (the others are removed only then, so their inodes are not
// handed out again meanwhile).
void makeKeyFolder(const std::string& root) {
  std::vector<std::string> rejected;
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::string candidate = root + "/.tmp-" + std::to_string(attempt);
    if (::mkdir(candidate.c_str(), 0700) != 0) break;
    if (keysUnused(candidate)) {
      if (::chmod(candidate.c_str(), 01777) != 0 ||
          ::rename(candidate.c_str(), (root + "/tmp").c_str()) != 0) {
        rejected.push_back(candidate);
      }
      break;
    }
    rejected.push_back(candidate);
  }
  for (const std::string& folder : rejected) ::rmdir(folder.c_str());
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
  makeKeyFolder(path_);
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
