// The cleaner-tool and relocation exports through libkps.so loaded with dlopen, the way a
// cleaner tool calls them, in a temporary root: results, the out argument (NULL accepted), the
// log category, and the removal tool started as a real child process.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "api/kps.h"
#include "platform/Root.h"
#include "platform/SysVSemaphore.h"
#include "tests/support/TestRoot.h"
#include "tests/support/WaitFor.h"

namespace {

class CleanerExportsTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    // NODELETE: the platform's process-wide default objects live until exit by design, and an
    // unmapped library would make them look leaked.
    handle_ = dlopen(KPS_LIBKPS_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    ASSERT_NE(handle_, nullptr) << dlerror();
    load(vqlRemoval_, "kps_uninstallVQLFromVQLCleanerTool");
    load(vcaRemoval_, "kps_uninstallVCACFromVCACCleanerTool");
    load(vhtRemoval_, "kps_uninstallVHTUsingVHTCleanerTool");
    load(removalTool_, "kps_uninstallVQLUsingVQLCleanerTool");
    load(relocation_, "kps_moveVQLFromOldLocationToAppUtilitiesIfRequired");
  }
  void TearDown() override {
    if (handle_ != nullptr) dlclose(handle_);
    // Sets of the family's locks that the removals opened under this root's keys.
    for (int id : {67445457, 8744545, 19791198, 8766697, 36875944, 2097308744, 77445459}) {
      key_t key = 0;
      if (!kps::platform::semaphoreKeyForPath(kps::platform::semaphoreKeyFolder(), id, key)) {
        continue;
      }
      const int set = ::semget(key, 0, 0);
      if (set != -1) ::semctl(set, 0, IPC_RMID);
    }
  }
  template <typename F>
  void load(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(handle_, name));
    ASSERT_NE(function, nullptr) << "missing export " << name;
  }
  std::string log() const {
    return kpstest::readFile(root_ /
                             ("/Users/" + root_.userName() + "/Library/Logs/Cirrova/VCA/VCA.log"));
  }

  void* handle_ = nullptr;
  decltype(&kps_uninstallVQLFromVQLCleanerTool) vqlRemoval_ = nullptr;
  decltype(&kps_uninstallVCACFromVCACCleanerTool) vcaRemoval_ = nullptr;
  decltype(&kps_uninstallVHTUsingVHTCleanerTool) vhtRemoval_ = nullptr;
  decltype(&kps_uninstallVQLUsingVQLCleanerTool) removalTool_ = nullptr;
  decltype(&kps_moveVQLFromOldLocationToAppUtilitiesIfRequired) relocation_ = nullptr;
};

TEST_F(CleanerExportsTest, RelocationThenRemovalToolThenRemovals) {
  const std::string velmo = root_ / "/Library/Application Support/Velmo";
  const std::string vql = root_ / "/Applications/Utilities/Velmo Quillet";
  // An installation in the old place is moved and linked; the second call has nothing to do.
  kpstest::writeFile(velmo + "/RUXE/TKApp/core/RemoveVQL",
                     "#!/bin/sh\necho \"$@\" > '" + (root_ / "/tool.record") + "'\n");
  ASSERT_EQ(relocation_(), 0);
  EXPECT_TRUE(std::filesystem::is_symlink(velmo + "/RUXE/TKApp"));
  EXPECT_EQ(relocation_(), 0);
  // The tool, now in the new place, is started once it and its folder are only ours to change.
  ASSERT_EQ(::chmod((vql + "/core/RemoveVQL").c_str(), 0775), 0);
  EXPECT_EQ(removalTool_(), -6);
  ASSERT_EQ(::chmod((vql + "/core/RemoveVQL").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((vql + "/core").c_str(), 0755), 0);
  EXPECT_EQ(removalTool_(), 0);
  EXPECT_TRUE(kpstest::waitFor(
      [&] { return kpstest::readFile(root_ / "/tool.record") == "uninstallVQL\n"; }));
  // A marker of a product that still uses the shared components keeps them.
  kpstest::makeFolders(velmo + "/VHTRefs/Product.vhtref");
  kpstest::writeFile(velmo + "/Velmo Hearth/file", "hearth");
  int out = 8;
  EXPECT_EQ(vhtRemoval_(&out), 1);
  EXPECT_EQ(out, 8);
  std::filesystem::remove_all(velmo + "/VHTRefs/Product.vhtref");
  EXPECT_EQ(vhtRemoval_(nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(velmo + "/Velmo Hearth"));
  kpstest::writeFile(root_ / "/Applications/Utilities/Velmo Cirrova/file", "cirrova");
  EXPECT_EQ(vcaRemoval_(&out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / "/Applications/Utilities/Velmo Cirrova"));
  out = 8;
  EXPECT_EQ(vqlRemoval_(&out), 0);
  EXPECT_EQ(out, 0);
  EXPECT_FALSE(std::filesystem::exists(vql));
  EXPECT_FALSE(std::filesystem::exists(velmo + "/RUXE"));
  EXPECT_EQ(vqlRemoval_(nullptr), 0);
  EXPECT_NE(log().find("| KPS-Uninstall |"), std::string::npos);
  // A fresh system, the application only at its new place: nothing is made at the old one.
  kpstest::writeFile(vql + "/core/app", "application");
  EXPECT_EQ(relocation_(), 0);
  EXPECT_FALSE(std::filesystem::exists(velmo + "/RUXE"));
}

}  // namespace
