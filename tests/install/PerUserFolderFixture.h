#pragma once
// A temporary root with the console user's per-user package folder filled by the library's own
// install, and the common-files folder it is synced into. Each package's install modifier records
// the owner and mode of its payload's program; its payload holds a set-user-ID program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "framework/util/FileUtils.h"
#include "tests/install/InstallTestSupport.h"

namespace kpstest {

inline std::string folderOf(ruxe::FolderId id) {
  std::string folder;
  EXPECT_TRUE(ruxe::FileUtils::getFolderPath(id, folder));
  (void)ruxe::FileUtils::removeTrailingSlashes(folder);
  return folder;
}

class PerUserFolderTest : public RootTest {
 protected:
  void SetUp() override {
    logAtInfo();
    mrb_ = folderOf(ruxe::kConsoleUserTKAppFolder);
    sfz_ = folderOf(ruxe::kQuilletUtilitiesFolder);
    log_ = root_ / "/modifier.log";
  }
  // "<name> <owner> <mode>" of bin/tool, appended to the log by the install modifier.
  PackageDescription describe(const std::string& name) {
    PackageDescription d = simplePackage(name, "1.0", name + " payload");
    d.files.push_back({PackageEntry::Kind::kFile, "bin/tool", "#!/bin/sh\n", 0104755});
    d.files.push_back({PackageEntry::Kind::kFile, "hooks/install.sh",
                       "#!/bin/sh\nd=\"$(dirname \"$0\")/..\"\necho \"" + name +
                           " $(stat -c '%u %a' \"$d/bin/tool\")\" >> '" + log_ + "'\n",
                       0100755});
    d.installModifier.executablePath = "hooks/install.sh";
    return d;
  }
  // What an attacker puts in place of a package's files: a payload and modifier of its own.
  std::vector<PackageEntry> evilFiles() const {
    return {{PackageEntry::Kind::kFile, "payload.txt", "evil", 0},
            {PackageEntry::Kind::kFile, "hooks/install.sh",
             "#!/bin/sh\necho \"EVIL $(id -u)\" >> '" + log_ + "'\n", 0100755}};
  }
  // Installs the packages into the per-user folder through the install workflow; the log is
  // emptied afterwards. kpsxFileNames: a package's installation file named otherwise than
  // "<name>.kpsx" when it is built (and signed).
  void fillPerUserFolder(const std::vector<std::string>& names,
                         const std::map<std::string, std::string>& kpsxFileNames = {}) {
    {
      SetUnderTest set(mrb_);
      for (const std::string& name : names) {
        PackageDescription d = describe(name);
        const auto named = kpsxFileNames.find(name);
        if (named != kpsxFileNames.end()) d.kpsxFileName = named->second;
        BuiltPackage built;
        ASSERT_TRUE(PackageBuilder::write(d, root_ / ("/pkgs/" + name), built));
        set.add(built);
      }
      ASSERT_EQ(kps::KPS_STATUS_SUCCESS, install({&set}));
    }
    ::unlink(log_.c_str());
  }
  std::string packageFolder(const std::string& name) const { return mrb_ + "/Contents/" + name; }
  // The asset the install kept beside the package in the per-user folder.
  std::string keptAsset(const std::string& name) const {
    return packageFolder(name) + "/" + name + ".kpsa";
  }
  std::vector<std::string> sfzPackages() {
    struct stat info {};
    if (::stat((sfz_ + "/kps.db").c_str(), &info) != 0) return {};
    return dbColumn(sfz_, "SELECT name FROM package_installation_info ORDER BY 1");
  }
  // The per-user folder belongs to its user, as on a real system.
  void giveToOtherUser() {
    ASSERT_EQ(0, ::system(("chown -R " + otherUserName() + " '" + mrb_ + "'").c_str()));
  }

  std::string mrb_, sfz_, log_;
};

}  // namespace kpstest
