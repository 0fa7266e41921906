// The stand-in copy tool, run as a real program the way the installation engine runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>

#include "platform/Process.h"
#include "platform/Tools.h"
#include "tests/support/TestRoot.h"

namespace kps::platform {
namespace {

namespace fs = std::filesystem;

// Runs the copy tool as a child process on small trees in the test's root and judges it by its
// exit status and by what is then on disk. The tests cover merging into an existing folder, links
// planted in the destination, arguments and sources that must be refused, and extended attributes.
// Modes and links are inspected without following links, since a followed link would hide whether
// the tool copied it or wrote through it.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  // A path that cannot be examined yields 0, which matches none of the modes expected here. The
  // mask drops the file type and keeps the permission bits.
  return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

class DittoToolTest : public kpstest::RootTest {
 protected:
  std::int64_t ditto(const std::vector<std::string>& args) {
    std::int64_t status = -1;
    StartResult result;
    // A tool that could not be started fails the test here; otherwise the -1 returned would pass
    // for a non-zero exit in the tests that expect a refusal.
    EXPECT_TRUE(runProcess(resolveTool("/usr/bin/ditto"), args, status, nullptr, result))
        << "stage " << static_cast<int>(result.stage) << " errno " << result.error;
    return status;
  }
};

TEST_F(DittoToolTest, MergesFolderContentsKeepingModesAndLinks) {
  const std::string src = root_ / "/src";
  kpstest::writeFile(src + "/tool", "#!/bin/sh\n");
  // Set with chmod, which the umask does not affect, so the exact bits are known and can be looked
  // for in the copy.
  ASSERT_EQ(0, ::chmod((src + "/tool").c_str(), 0751));
  kpstest::writeFile(src + "/sub/secret", "s");
  ASSERT_EQ(0, ::chmod((src + "/sub/secret").c_str(), 0600));
  kpstest::writeFile(src + "/.hidden", "h");
  // The link's text is relative and must arrive unchanged; inside DST it then leads to the copied
  // secret.
  fs::create_symlink("sub/secret", src + "/relative");
  fs::create_symlink("/etc/passwd", src + "/outside");
  const std::string dst = root_ / "/deep/dst";
  kpstest::writeFile(dst + "/only-here", "stays");
  kpstest::writeFile(dst + "/tool", "old");

  ASSERT_EQ(0, ditto({"--noqtn", src, dst}));
  EXPECT_EQ("#!/bin/sh\n", kpstest::readFile(dst + "/tool")) << "an existing file is replaced";
  EXPECT_EQ(0751u, modeOf(dst + "/tool"));
  EXPECT_EQ(0600u, modeOf(dst + "/sub/secret"));
  EXPECT_EQ("h", kpstest::readFile(dst + "/.hidden"));
  EXPECT_EQ("stays", kpstest::readFile(dst + "/only-here")) << "a merge keeps DST's own entries";
  ASSERT_TRUE(fs::is_symlink(dst + "/relative"));
  EXPECT_EQ("sub/secret", fs::read_symlink(dst + "/relative").string());
  ASSERT_TRUE(fs::is_symlink(dst + "/outside")) << "a link is copied as a link, never its target";
  EXPECT_EQ("/etc/passwd", fs::read_symlink(dst + "/outside").string());
  for (const auto& entry : fs::directory_iterator(dst)) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".ditto."))
        << "no temporary left: " << entry.path();
  }
}

TEST_F(DittoToolTest, NeverWritesThroughALinkInTheDestination) {
  const std::string victim = root_ / "/victim";
  kpstest::writeFile(victim + "/file", "victim");
  const std::string src = root_ / "/src";
  kpstest::writeFile(src + "/sub/file", "new");
  kpstest::writeFile(src + "/top", "new");
  const std::string dst = root_ / "/dst";
  kpstest::makeFolders(dst);
  fs::create_symlink(victim, dst + "/sub");            // where SRC has a folder
  fs::create_symlink(victim + "/file", dst + "/top");  // where SRC has a file

  ASSERT_EQ(0, ditto({src, dst}));
  // The link has to give way to a real folder, or the file below it would land in victim.
  EXPECT_FALSE(fs::is_symlink(dst + "/sub"));
  EXPECT_EQ("new", kpstest::readFile(dst + "/sub/file"));
  EXPECT_FALSE(fs::is_symlink(dst + "/top"));
  EXPECT_EQ("victim", kpstest::readFile(victim + "/file")) << "the link's target is untouched";

  // DST itself a link: refused.
  fs::create_symlink(victim, root_ / "/dstlink");
  EXPECT_NE(0, ditto({src, root_ / "/dstlink"}));
  // SRC has a file named top and victim has none, so anything copied through dstlink would show up
  // here.
  EXPECT_FALSE(fs::exists(victim + "/top"));
}

TEST_F(DittoToolTest, FailuresExitNonZero) {
  const std::string src = root_ / "/src";
  kpstest::writeFile(src + "/a", "a");
  // Opening a FIFO for reading normally blocks until a writer appears, so a tool that opened it
  // would hang the test.
  ASSERT_EQ(0, ::mkfifo((src + "/pipe").c_str(), 0644));
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  const Case kCases[] = {
      {"missing source", {root_ / "/none", root_ / "/d1"}},
      {"a pipe in the source is refused, never opened", {src, root_ / "/d2"}},
      {"no destination", {src}},
      {"unknown option", {"-x", src, root_ / "/d3"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_NE(0, ditto(c.args));
  }
}

TEST_F(DittoToolTest, FileIntoAFolderAndQuarantineLeftOut) {
  const std::string file = root_ / "/file";
  kpstest::writeFile(file, "content");
  const char* kQuarantine = "user.com.apple.quarantine";
  // Both attributes must be set for the later checks to mean anything; a file system without user
  // attributes makes this false.
  const bool xattrs = ::setxattr(file.c_str(), kQuarantine, "q", 1, 0) == 0 &&
                      ::setxattr(file.c_str(), "user.other", "o", 1, 0) == 0;
  const std::string folder = root_ / "/folder";
  kpstest::makeFolders(folder);
  // The destination is an existing folder, so the file goes into it under its own name; the second
  // copy names a path that does not exist yet and takes that name.
  ASSERT_EQ(0, ditto({file, folder}));
  EXPECT_EQ("content", kpstest::readFile(folder + "/file"));
  ASSERT_EQ(0, ditto({"--noqtn", file, root_ / "/copy"}));
  // Comes after both copies, so copying is still tested where attributes are not supported; only
  // the checks below are skipped.
  if (!xattrs) GTEST_SKIP() << "the temporary folder's file system keeps no user attributes";
  char value[8];
  EXPECT_GT(::getxattr((folder + "/file").c_str(), kQuarantine, value, sizeof value), 0);
  // A negative result means the attribute is not there: --noqtn drops the quarantine mark but, as
  // the next check shows, keeps other attributes.
  EXPECT_LT(::getxattr((root_ / "/copy").c_str(), kQuarantine, value, sizeof value), 0);
  EXPECT_GT(::getxattr((root_ / "/copy").c_str(), "user.other", value, sizeof value), 0);
}

}  // namespace
}  // namespace kps::platform
