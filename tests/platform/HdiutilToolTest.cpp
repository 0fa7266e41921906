// The stand-in disk-image tool run directly: default mount points under "<root>/Volumes", the
// info property list, detach by device, refusals, and records kept when many attach at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Tools.h"
#include "tests/support/TestRoot.h"

namespace {

constexpr const char* kBsdtar = "/usr/bin/bsdtar";
constexpr int kParallelImages = 6;

// A status of -1 matches neither the success value 0 nor the refusal value 1 that the tests
// expect.
struct ToolRun {
  bool started = false;
  std::int64_t status = -1;
  std::string output;
};

// Runs the tool found by resolveTool and captures its output. The details in result are dropped,
// so a caller learns of a failed start only through started.
ToolRun tool(const std::vector<std::string>& args) {
  ToolRun run;
  kps::platform::StartResult result;
  run.started = kps::platform::runProcess(kps::platform::resolveTool("/usr/bin/hdiutil"), args,
                                          run.status, &run.output, result);
  return run;
}

// Mount points listed by "info -plist", in order.
std::vector<std::string> listedMounts() {
  const ToolRun info = tool({"info", "-plist"});
  std::vector<std::string> mounts;
  kps::platform::PlistValue root;
  if (!info.started || info.status != 0 || !kps::platform::parsePropertyList(info.output, root)) {
    // The failure is recorded here because an empty list alone would satisfy the tests that expect
    // no mounts. ASSERT macros can't be used in a function that returns a value.
    ADD_FAILURE() << "info -plist failed: " << info.output;
    return mounts;
  }
  const kps::platform::PlistValue* images = root.find("images");
  // No images key counts as nothing attached, not as an error.
  if (images == nullptr) return mounts;
  for (const auto& image : images->items) {
    const auto* entities = image.find("system-entities");
    if (entities == nullptr) continue;
    for (const auto& entity : entities->items) {
      // Entities without a mount point are passed over, and one image may add several mounts.
      if (const auto* mount = entity.find("mount-point")) mounts.push_back(mount->text);
    }
  }
  return mounts;
}

class HdiutilToolTest : public kpstest::RootTest {
 protected:
  // The archive is made from inside the source folder, so file.txt lies at its top level and
  // appears directly under the mount point. The image's name matters too: Package.zip is mounted
  // at Volumes/Package by default. Names must differ within a test, or one image would overwrite
  // another.
  std::string makeZip(const std::string& name) {
    const std::string src = root_ / ("/src-" + name);
    kpstest::writeFile(src + "/file.txt", name);
    const std::string image = root_ / ("/images/" + name + ".zip");
    kpstest::makeFolders(root_ / "/images");
    std::int64_t status = -1;
    kps::platform::StartResult result;
    EXPECT_TRUE(kps::platform::runProcess(
        kBsdtar, {"--format", "zip", "-c", "-f", image, "-C", src, "."}, status, nullptr, result));
    EXPECT_EQ(status, 0);
    return image;
  }
};

TEST_F(HdiutilToolTest, DefaultMountPointInfoAndDetachByDevice) {
  const std::string image = makeZip("Package");
  const ToolRun attach = tool({"attach", image});
  ASSERT_TRUE(attach.started);
  ASSERT_EQ(attach.status, 0);
  const std::string mount = root_ / "/Volumes/Package";
  // The line holds the device, two tabs around an empty column, and the mount point. The device is
  // disk2 because nothing else is attached in this root, and the detach below relies on the same
  // name.
  EXPECT_EQ(attach.output, "/dev/disk2\t\t" + mount + "\n");
  EXPECT_EQ(kpstest::readFile(mount + "/file.txt"), "Package");
  EXPECT_EQ(listedMounts(), std::vector<std::string>{mount});

  EXPECT_EQ(tool({"detach", "/dev/disk2"}).status, 0);
  struct stat info {};
  // Detaching removes the mount folder itself, not just its contents.
  EXPECT_NE(::lstat(mount.c_str(), &info), 0);
  EXPECT_TRUE(listedMounts().empty());
}

TEST_F(HdiutilToolTest, Refusals) {
  const std::string image = makeZip("Refused");
  struct Case {
    const char* label;
    std::vector<std::string> args;
  };
  // A refusal is exit status 1 in each row, whether the arguments are wrong or the image or mount
  // doesn't exist.
  const Case cases[] = {
      {"no verb", {}},
      {"unknown verb", {"format", image}},
      {"attach without image", {"attach", "-quiet"}},
      {"missing image", {"attach", root_ / "/images/none.zip"}},
      {"detach unknown", {"detach", root_ / "/Volumes/none"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ToolRun run = tool(c.args);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.status, 1);
  }
}

// Every parallel attach keeps its record: none is lost to another writer of the records.
TEST_F(HdiutilToolTest, ParallelAttachesAllStayRecorded) {
  std::vector<std::string> images;
  for (int i = 0; i < kParallelImages; ++i) images.push_back(makeZip("img" + std::to_string(i)));
  // Sized before the threads start, so each one writes to its own element and the vector never
  // reallocates under them.
  std::vector<ToolRun> runs(images.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. The vectors
    // are captured by reference and must stay alive until the joins.
    threads.emplace_back([&, i] {
      runs[i] = tool(
          {"attach", images[i], "-mountpoint", root_ / ("/tmp/m" + std::to_string(i)), "-quiet"});
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const ToolRun& run : runs) EXPECT_EQ(run.status, 0);
  // Only the number is compared, since the order of the records depends on which attach finished
  // first.
  EXPECT_EQ(listedMounts().size(), images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    // Detaching by mount point works as well as by device, and each success shows that this
    // image's own record was kept.
    EXPECT_EQ(tool({"detach", root_ / ("/tmp/m" + std::to_string(i))}).status, 0);
  }
  EXPECT_TRUE(listedMounts().empty());
}

}  // namespace
