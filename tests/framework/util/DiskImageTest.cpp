// Disk images: ISO 9660 and zip images made by the test attach read-only through the stand-in
// tool and detach again; a fake tool placed under the root shows the exact arguments and the
// lookup of an image attached elsewhere.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "framework/util/FileUtils.h"
#include "platform/Process.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"

namespace {

namespace FileUtils = ruxe::FileUtils;
using kpstest::RecordingLogger;

constexpr const char* kXorriso = "/usr/bin/xorriso";
constexpr const char* kBsdtar = "/usr/bin/bsdtar";
// Logged at error level whenever a fresh attach fails, even if the image then turns out to be
// mounted already and the call succeeds.
constexpr const char* kNote =
    "NOTE Failed to mount the package dmg. checking if already mounted...";
constexpr const char* kInfoFailed = "Error Failed to find the already mounted location ....";
constexpr const char* kUnmountFailed = "Error Failed to unmount";

// True when the program ran and exited with 0. Starting status at -1 keeps a run that never sets
// it from passing as success.
bool run(const std::string& program, const std::vector<std::string>& args) {
  std::int64_t status = -1;
  kps::platform::StartResult result;
  std::string output;
  return kps::platform::runProcess(program, args, status, &output, result) && status == 0;
}

class DiskImageTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    kpstest::writeFile(source() + "/assets/payload.txt", "payload");
    kpstest::writeFile(source() + "/assets/deep/inner.bin", "inner");
    // The link target is relative and stored as text, so the mounted image must give back exactly
    // "payload.txt" and not a path into the source tree.
    ASSERT_EQ(::symlink("payload.txt", (source() + "/assets/link").c_str()), 0);
  }

  std::string source() const { return root_ / "/fixture/src"; }

  // Makes the image of the given kind from source(); empty when the maker is missing.
  std::string makeImage(const std::string& kind) {
    const std::string image = root_ / ("/fixture/package." + kind);
    if (kind == "iso") {
      if (::access(kXorriso, X_OK) != 0) return std::string();
      // -R writes Rock Ridge data, without which an ISO 9660 image could not carry the symbolic
      // link or the original file names.
      EXPECT_TRUE(run(kXorriso, {"-as", "mkisofs", "-quiet", "-R", "-o", image, source()}));
    } else {
      if (::access(kBsdtar, X_OK) != 0) return std::string();
      // -C with "." stores names relative to the source directory, so "assets" sits at the top of
      // the image, as it does in the ISO one.
      EXPECT_TRUE(run(kBsdtar, {"--format", "zip", "-c", "-f", image, "-C", source(), "."}));
    }
    return image;
  }
};

TEST_F(DiskImageTest, ImageAttachesReadOnlyFindsItsExistingMountAndDetaches) {
  for (const std::string kind : {"iso", "zip"}) {
    SCOPED_TRACE(kind);
    const std::string image = makeImage(kind);
    if (image.empty()) {
      // A missing maker fails the test instead of skipping it, but the other kind of image is
      // still tried.
      ADD_FAILURE() << "no tool to make a " << kind << " image (install xorriso / bsdtar)";
      continue;
    }
    const std::string mount = root_ / ("/tmp/mount-" + kind);
    RecordingLogger logger;
    // Both outputs start with the opposite of what is expected, so the checks pass only if the
    // call writes them.
    std::string mountedAt = "stale";
    bool mountedHere = false;
    ASSERT_TRUE(FileUtils::attachDiskImage(image, mount, &mountedAt, true, &mountedHere, &logger));
    EXPECT_EQ(mountedAt, mount);
    EXPECT_TRUE(mountedHere);
    EXPECT_EQ(kpstest::readFile(mount + "/assets/payload.txt"), "payload");
    EXPECT_EQ(kpstest::readFile(mount + "/assets/deep/inner.bin"), "inner");
    char target[64] = {};
    // readlink adds no terminating zero. The zero-filled buffer and the size of 63 out of 64
    // guarantee one for the string comparison.
    EXPECT_GT(::readlink((mount + "/assets/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "payload.txt");
    struct stat info {};
    ASSERT_EQ(::stat((mount + "/assets/payload.txt").c_str(), &info), 0);
    // 0222 covers the write bits of owner, group and others: mode 0444 leaves 0, while 0644 would
    // leave 0200 and fail.
    EXPECT_EQ(info.st_mode & 0222, 0u) << "attached images are read-only";
    // An empty log at this point also means that the note expected below must come from the second
    // attach.
    EXPECT_TRUE(logger.lines().empty());

    // The same image again elsewhere: found where it is, not attached twice.
    const std::string second = root_ / ("/tmp/second-" + kind);
    // The call succeeds but reports the first mount point and mountedHere false, which lets a
    // caller tell a mount it made from one it merely found.
    ASSERT_TRUE(FileUtils::attachDiskImage(image, second, &mountedAt, true, &mountedHere, &logger));
    EXPECT_EQ(mountedAt, mount);
    EXPECT_FALSE(mountedHere);
    EXPECT_TRUE(logger.has(ruxe::kLogLevelError, kNote));
    EXPECT_FALSE(FileUtils::exists(second + "/assets"));

    // Detaching removes the mount point directory as well, so a second detach has nothing to work
    // on and must report failure.
    EXPECT_TRUE(FileUtils::detachDiskImage(mount, &logger));
    EXPECT_FALSE(FileUtils::exists(mount));
    EXPECT_FALSE(FileUtils::detachDiskImage(mount, &logger));
    EXPECT_TRUE(logger.has(ruxe::kLogLevelError, kUnmountFailed));
  }
}

TEST_F(DiskImageTest, AttachFailuresLeaveNothingMounted) {
  const std::string image = makeImage("zip");
  ASSERT_FALSE(image.empty());
  kpstest::writeFile(root_ / "/fixture/not-an-image.dmg", "plain text, no image");
  kpstest::writeFile(root_ / "/tmp/busy/occupant", "x");
  struct Case {
    const char* label;
    std::string image;
    std::string mount;
  };
  // In each row the attach fails and the search for an existing mount finds nothing either. The
  // last row uses a valid image, so the occupied directory alone is the cause.
  const Case cases[] = {
      {"missing image", root_ / "/fixture/missing.dmg", root_ / "/tmp/m1"},
      {"not an image", root_ / "/fixture/not-an-image.dmg", root_ / "/tmp/m2"},
      {"mount point in use", image, root_ / "/tmp/busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingLogger logger;
    std::string mountedAt = "stale";
    bool mountedHere = true;
    EXPECT_FALSE(
        FileUtils::attachDiskImage(c.image, c.mount, &mountedAt, true, &mountedHere, &logger));
    EXPECT_TRUE(mountedAt.empty());
    EXPECT_TRUE(logger.has(ruxe::kLogLevelError, kNote));
    EXPECT_FALSE(FileUtils::exists(c.mount + "/assets"));
  }
  // The refused attach must leave the contents of the occupied directory as they were.
  EXPECT_EQ(kpstest::readFile(root_ / "/tmp/busy/occupant"), "x");
}

// A tool placed at "/usr/bin/hdiutil" under the root replaces the stand-in.
class FakeToolTest : public kpstest::RootTest {
 protected:
  // Builds a script that appends its arguments to calls(), one per line, and then branches on the
  // first one. Appending matters because attach, info and detach are separate runs of the tool.
  // Each body must exit by itself, otherwise the script falls through to exit 2 and the call
  // counts as failed.
  void install(const std::string& attachBody, const std::string& infoBody) {
    const std::string tool = root_ / "/usr/bin/hdiutil";
    kpstest::writeFile(tool,
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" >> \"" +
                           calls() +
                           "\"\n"
                           "case \"$1\" in\n"
                           "  attach) " +
                           attachBody +
                           " ;;\n"
                           "  info) " +
                           infoBody +
                           " ;;\n"
                           "  detach) exit 0 ;;\n"
                           "esac\nexit 2\n");
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  }
  std::string calls() const { return root_ / "/calls.txt"; }
  std::string plistFile() const { return root_ / "/info.plist"; }
};

TEST_F(FakeToolTest, AttachPassesTheArgumentsInOrder) {
  // This attach mounts nothing and merely exits 0, so the reported mount point rests on the exit
  // status and the requested path. With info set to fail, success cannot come from the lookup.
  install("exit 0", "exit 1");
  std::string mountedAt;
  bool mountedHere = false;
  ASSERT_TRUE(
      FileUtils::attachDiskImage("/img/pkg.dmg", "/tmp/M P", &mountedAt, true, &mountedHere));
  EXPECT_EQ(mountedAt, "/tmp/M P");
  EXPECT_TRUE(mountedHere);
  EXPECT_TRUE(FileUtils::detachDiskImage("/tmp/M P"));
  // One argument per line shows that "/tmp/M P" arrives whole, not split at the space. The exact
  // text also proves that info is not called after a successful attach.
  EXPECT_EQ(kpstest::readFile(calls()),
            "attach\n/img/pkg.dmg\n-noverify\n-noautoopen\n-nobrowse\n-noautofsck\n-readonly\n"
            "-quiet\n-mountpoint\n/tmp/M P\ndetach\n/tmp/M P\n-quiet\n");
}

TEST_F(FakeToolTest, ExistingMountComesFromTheInfoPropertyList) {
  // Leaves the plist and its outer dict open after the "images" key; each row supplies the value
  // and closes them.
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>images</key>";
  const std::string other =
      "<dict><key>image-path</key><string>/img/other.dmg</string><key>system-entities</key>"
      "<array><dict><key>mount-point</key><string>/Volumes/Other</string></dict></array></dict>";
  struct Case {
    const char* label;
    std::string info;  // printed by "info -plist"; "FAIL" makes info exit 1
    bool result;
    const char* mountedAt;
  };
  // The first row needs three things of the lookup: passing over the other image, treating
  // "//img/./pkg.dmg" as the same path as "/img/pkg.dmg", and skipping an entity that has no mount
  // point to reach "/Volumes/Pkg". The malformed rows must end as "not found" rather than crash on
  // an unexpected type.
  const Case cases[] = {
      {"listed after another image",
       head + "<array>" + other +
           "<dict><key>image-path</key><string>//img/./pkg.dmg</string><key>system-entities</key>"
           "<array><dict><key>dev-entry</key><string>/dev/disk3</string></dict><dict><key>"
           "mount-point</key><string>/Volumes/Pkg</string></dict></array></dict></array></dict>"
           "</plist>",
       true, "/Volumes/Pkg"},
      {"not listed", head + "<array>" + other + "</array></dict></plist>", false, ""},
      {"entities not an array",
       head + "<array><dict><key>image-path</key><string>/img/pkg.dmg</string><key>"
              "system-entities</key><string>x</string></dict></array></dict></plist>",
       false, ""},
      {"images not an array", head + "<dict/></dict></plist>", false, ""},
      {"not a property list", "garbage", false, ""},
      {"info fails", "FAIL", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kpstest::writeFile(plistFile(), c.info);
    // Attach always fails here, which forces the lookup through info. "FAIL" is a marker for this
    // line; it is written to the file too, but that script never prints it.
    install("exit 1", c.info == "FAIL" ? "exit 1" : "cat \"" + plistFile() + "\"; exit 0");
    RecordingLogger logger;
    std::string mountedAt = "stale";
    bool mountedHere = true;
    EXPECT_EQ(FileUtils::attachDiskImage("/img/pkg.dmg", "/tmp/new", &mountedAt, true, &mountedHere,
                                         &logger),
              c.result);
    EXPECT_EQ(mountedAt, c.mountedAt);
    if (c.result) {
      EXPECT_FALSE(mountedHere);
    }
    EXPECT_TRUE(logger.has(ruxe::kLogLevelError, kNote));
    // The lookup error belongs to a failing info command. Output that cannot be parsed, or that
    // does not list the image, makes the attach fail without this message.
    EXPECT_EQ(logger.has(ruxe::kLogLevelError, kInfoFailed), c.info == "FAIL");
  }
}

}  // namespace
