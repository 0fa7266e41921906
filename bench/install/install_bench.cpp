// Installs N small packages (default 100) into one package set and prints, per package, the
// time of the whole installation and the time of its database statements, beside the same
// statements run by the sqlite3 tool on a copy of a fresh kps.db:
//   "install_ms_per_package <t>", "library_sql_ms_per_package <t>", "sqlite3_ms_per_package <t>"
// Usage: kps_install_bench [packages]. Works in a temporary root of its own, removed at the end.
// Used by scripts/bench-install.sh; not part of the test suite.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "libref/KPSLibraryRef.h"
#include "install/InstallWorkflow.h"
#include "install/PackageRecords.h"
#include "model/PackageSetInstallationInfo.h"
#include "platform/Process.h"
#include "tests/support/PackageBuilder.h"
#include "tests/support/TestRoot.h"
#include "libref/Journal.h"

namespace {

constexpr int kDefaultPackages = 100;
constexpr const char* kSqlite3 = "/usr/bin/sqlite3";
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start, int count) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / count;
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultPackages;
  std::string base = std::filesystem::temp_directory_path().string() + "/kps-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) return 1;
  ::setenv("KPS_ROOT", base.c_str(), 1);

  // The packages, built and signed as the tests build them.
  std::vector<kpstest::BuiltPackage> built(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const kpstest::PackageDescription d =
        kpstest::simplePackage("P" + std::to_string(i), "1.0", "payload " + std::to_string(i));
    if (!kpstest::PackageBuilder::write(d, base + "/pkgs/" + d.name, built[i])) return 1;
  }

  // The whole installation.
  KPSLibraryRef* ref = nullptr;
  if (kps::createKPSInstance(&ref, (base + "/set").c_str(), false, "") != 0) return 1;
  kps::PackageSetInstallationInfo set;
  set.installPath = ref->folder;
  for (const kpstest::BuiltPackage& b : built) {
    auto package = std::make_unique<kps::PackageInstallationInfo>();
    package->kpsxPath = b.kpsxPath;
    if (package->parseKpsxFile() != 0) return 1;
    set.packages.push_back(std::move(package));
  }
  ref->packageSet = &set;
  KPSLibraryRef* refs[] = {ref, nullptr};
  std::uint64_t required = 0;
  const Clock::time_point installStart = Clock::now();
  const int status = kps::installPackages(refs, nullptr, &required, nullptr);
  const double installMs = msSince(installStart, count);
  ref->packageSet = nullptr;
  (void)kps::freeLibraryRef(&ref);
  if (status != 0) {
    std::fprintf(stderr, "installation failed: %d\n", status);
    return 1;
  }

  // The statements of one package, through the library, on a fresh database.
  KPSLibraryRef* sqlRef = nullptr;
  if (kps::createKPSInstance(&sqlRef, (base + "/sql").c_str(), false, "") != 0) return 1;
  std::filesystem::copy_file(base + "/sql/kps.db", base + "/fresh.db");
  const Clock::time_point sqlStart = Clock::now();
  for (auto& entry : set.packages) {
    auto* p = static_cast<kps::PackageInstallationInfo*>(entry.get());
    kps::JournalRecord journal(p->name, p->packageId, kps::InstallMode::NewInstall, "", p->version);
    (void)journal.commit(&sqlRef->db, kps::kJournalStatusTry);
    if (!sqlRef->db.beginTransaction(kps::kInstallPackageTransaction) ||
        kps::deletePackageRecords(sqlRef->db, "") != 0 || kps::InsertRecords(sqlRef->db, *p) != 0 ||
        !sqlRef->db.endTransaction(kps::kInstallPackageTransaction)) {
      return 1;
    }
    (void)journal.commit(&sqlRef->db, kps::kJournalStatusSuccess);
  }
  const double libraryMs = msSince(sqlStart, count);
  (void)kps::freeLibraryRef(&sqlRef);

  // The same statements through the sqlite3 tool, one script, one process.
  std::string script;
  for (int i = 0; i < count; ++i) {
    const std::string name = "P" + std::to_string(i);
    const std::string uid = quoted("uid-" + std::to_string(i));
    const std::string journal =
        "INSERT OR REPLACE INTO journal (pkg_name, pkg_id, action, pkg_type, info, uid, "
        "time_action, current_status) VALUES (" +
        quoted(name) + ", " + quoted(name + "-1.0-id") + ", 'NewInstall', '', '1.0', " + uid +
        ", 'now', ";
    script += journal +
              "'try');\nBEGIN TRANSACTION \"installpackage\";\n"
              "INSERT INTO package_installation_info (name, packageid, target_location, version) "
              "VALUES (" +
              quoted(name) + ", " + quoted(name + "-1.0-id") + ", " + quoted("Contents/" + name) +
              ", '1.0');\nEND TRANSACTION \"installpackage\";\n" + journal + "'success');\n";
  }
  const std::string scriptPath = base + "/statements.sql";
  FILE* file = std::fopen(scriptPath.c_str(), "w");
  if (file == nullptr) return 1;
  std::fputs(script.c_str(), file);
  std::fclose(file);
  std::int64_t toolStatus = -1;
  kps::platform::StartResult started;
  const Clock::time_point toolStart = Clock::now();
  const bool ran = kps::platform::runProcess(kSqlite3, {base + "/fresh.db", ".read " + scriptPath},
                                             toolStatus, nullptr, started);
  const double toolMs = msSince(toolStart, count);

  std::printf("packages %d\n", count);
  std::printf("install_ms_per_package %.3f\n", installMs);
  std::printf("library_sql_ms_per_package %.3f\n", libraryMs);
  if (ran && toolStatus == 0) {
    std::printf("sqlite3_ms_per_package %.3f\n", toolMs);
  } else {
    std::printf("sqlite3_ms_per_package unavailable (%s)\n", kSqlite3);
  }
  std::error_code ec;
  std::filesystem::remove_all(base, ec);
  return 0;
}
