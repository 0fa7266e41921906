#pragma once
// Helpers shared by the installation engine's suites: the library's log of the test's root,
// a package set folder with its kps.db opened through a library reference, and raw reads of
// kps.db. logAtInfo, which each suite's SetUp calls, also points the process-wide log at the
// test's root, so a suite binary run whole in one process reads each test's own log.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "libref/KPSLibraryRef.h"
#include "framework/logging/Logger.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/LibraryLogAtRoot.h"
#include "tests/support/TestRoot.h"

namespace kpstest {

inline constexpr int kInfoVerbosity = 4;

// Every line of the library's log in the root so far.
inline std::string libraryLog(const TestRoot& root) {
  return readFile(root / ("/Users/" + root.userName() + "/Library/Logs/Cirrova/VCA/VCA.log"));
}

inline void logAtInfo() {
  pointLibraryLogAtRoot();
  Logger::getInstance()->setVerbosity(kInfoVerbosity, "KPS", nullptr);
}

// The first column of sql run on the kps.db in folder.
inline std::vector<std::string> dbColumn(const std::string& folder, const std::string& sql) {
  RawDb raw(folder + "/kps.db", SQLITE_OPEN_READONLY);
  return raw.column(sql);
}

}  // namespace kpstest

#include <memory>
#include <sys/stat.h>

#include "install/InstallWorkflow.h"
#include "model/PackageSetInstallationInfo.h"
#include "tests/support/InstallStateCheck.h"
#include "tests/support/PackageBuilder.h"

namespace kpstest {

// One package set to install: a library reference on a folder with a set attached, whose
// packages the test builds with PackageBuilder. The set is the test's; it is detached before
// the reference is freed.
class SetUnderTest {
 public:
  // A reference of path type 3 on folder (created when missing).
  explicit SetUnderTest(const std::string& folder) {
    EXPECT_EQ(kps::KPS_STATUS_SUCCESS, kps::createKPSInstance(&ref_, folder.c_str(), false, ""));
    attach();
  }
  // A reference on the folder of a path type (0, 1 or 2).
  explicit SetUnderTest(kps::KPSPathType type) {
    EXPECT_EQ(kps::KPS_STATUS_SUCCESS, kps::kps_createLibraryRefWithType(&ref_, type, nullptr, ""));
    attach();
  }
  ~SetUnderTest() {
    if (ref_ == nullptr) return;
    ref_->packageSet = nullptr;
    (void)kps::freeLibraryRef(&ref_);
  }
  SetUnderTest(const SetUnderTest&) = delete;
  SetUnderTest& operator=(const SetUnderTest&) = delete;

  // Adds a package read from its installation file; the returned object stays with the set.
  kps::PackageInstallationInfo* add(const BuiltPackage& built) {
    auto package = std::make_unique<kps::PackageInstallationInfo>();
    package->kpsxPath = built.kpsxPath;
    EXPECT_EQ(kps::KPS_STATUS_SUCCESS, package->parseKpsxFile()) << built.kpsxPath;
    kps::PackageInstallationInfo* raw = package.get();
    set_.packages.push_back(std::move(package));
    return raw;
  }
  // Adds a package object as it is (for models no reader would make).
  kps::PackageInstallationInfo* addRaw(std::unique_ptr<kps::PackageInstallationInfo> package) {
    kps::PackageInstallationInfo* raw = package.get();
    set_.packages.push_back(std::move(package));
    return raw;
  }

  KPSLibraryRef* ref() const { return ref_; }
  kps::PackageSetInstallationInfo& set() { return set_; }
  const std::string& folder() const { return ref_->folder; }

 private:
  void attach() {
    if (ref_ == nullptr) return;
    set_.installPath = ref_->folder;
    set_.pathType = ref_->pathType;
    ref_->packageSet = &set_;
  }

  KPSLibraryRef* ref_ = nullptr;
  kps::PackageSetInstallationInfo set_;
};

// Runs the workflow on the given sets; *required := the counter afterwards.
inline kps::KPSStatus install(const std::vector<SetUnderTest*>& sets,
                              KPSProgressCallback callback = nullptr,
                              std::uint64_t* required = nullptr,
                              std::vector<kps::InstallLockEntry>* locks = nullptr) {
  std::vector<KPSLibraryRef*> refs;
  for (SetUnderTest* s : sets) refs.push_back(s->ref());
  refs.push_back(nullptr);
  std::uint64_t counter = 0;
  const kps::KPSStatus status = kps::installPackages(refs.data(), callback, &counter, locks);
  if (required != nullptr) *required = counter;
  return status;
}

// A payload script that appends "<tag> <arguments>" to log and exits with exitCode.
inline PackageEntry recordingScript(const std::string& path, const std::string& log,
                                    const std::string& tag, int exitCode = 0) {
  return {PackageEntry::Kind::kFile, path,
          "#!/bin/sh\necho \"" + tag + " $*\" >> '" + log + "'\nexit " + std::to_string(exitCode) +
              "\n",
          0100755};
}

// Gives d an install and an uninstall modifier: payload scripts that append
// "<name><version> in" and "<name><version> un" (with their arguments) to log.
inline void addRecordingModifiers(PackageDescription& d, const std::string& log) {
  d.files.push_back(recordingScript("hooks/install.sh", log, d.name + d.version + " in"));
  d.files.push_back(recordingScript("hooks/uninstall.sh", log, d.name + d.version + " un"));
  d.installModifier.executablePath = "hooks/install.sh";
  d.uninstallModifier.executablePath = "hooks/uninstall.sh";
}

// A package whose tree a half-done placement would leave mixed: the payload "<name> <version>",
// a tool, a file a level deeper named for the version, a link to it, and recording modifiers.
inline PackageDescription layeredPackage(const std::string& name, const std::string& version,
                                         const std::string& log) {
  PackageDescription d = simplePackage(name, version, name + " " + version);
  d.files.push_back({PackageEntry::Kind::kFile, "bin/tool", "#!/bin/sh\n", 0100755});
  d.files.push_back({PackageEntry::Kind::kFile, "lib/deep/" + version, version, 0100644});
  d.files.push_back({PackageEntry::Kind::kLink, "lib/current", version, 0});
  addRecordingModifiers(d, log);
  return d;
}

}  // namespace kpstest
