// Library references through the internal interface: creation on the folder kinds, journal
// repair, corrupt and busy databases, the free rules and the live-reference check.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "api/kps.h"
#include "core/KpsLog.h"
#include "install/InstallUtils.h"
#include "libref/KPSLibraryRef.h"
#include "model/ApplicationInstallationInfo.h"
#include "model/MergeLocationInfo.h"
#include "model/PackageSetInstallationInfo.h"
#include "platform/Root.h"
#include "tests/support/LibraryLogAtRoot.h"
#include "tests/database/SqliteTestUtil.h"
#include "tests/support/StatusAssertions.h"
#include "tests/support/TestRoot.h"

namespace kps {
namespace {

namespace fs = std::filesystem;
using kpstest::RawDb;

class LibraryRefTest : public kpstest::RootTest {
 protected:
  // Constructed with the fixture, so it is in place before SetUp and before a test opens a
  // database.
  kpstest::ShortSqliteWaits shortWaits_;

  void SetUp() override {
    kpstest::pointLibraryLogAtRoot();
    // Only the path is set here. Tests that need the folder beforehand call makeInstalledFolder or
    // makeFolders; the others leave its creation to the code under test.
    folder_ = root_ / "/refs/a/b";
  }

  // A folder with a kps.db holding the current schema and one package.
  void makeInstalledFolder() {
    kpstest::makeFolders(folder_);
    // A zero-length file is a valid empty database to SQLite, so the open below can build the
    // schema in it.
    kpstest::writeFile(db(), "");
    KPSSqlite sqlite;
    // A failing ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(sqlite.initWithDBPath(db().c_str(), false, "5.0"));
    ASSERT_TRUE(sqlite.insertRecordWithMapIntoTable(
        {{"packageid", "id-a"}, {"version", "1.0"}, {"name", "A"}, {"target_location", "/a"}},
        "package_installation_info"));
    // Closed before the test starts, so this connection holds no lock when the folder is opened
    // again.
    ASSERT_TRUE(sqlite.closeDB());
  }
  std::string db() const { return folder_ + "/kps.db"; }
  std::string journal() const { return folder_ + "/kps.db-journal"; }

  std::string folder_;
};

TEST_F(LibraryRefTest, NewFolderIsCreatedAndLeavesNoDatabaseWhenUnused) {
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder_.c_str(), false, "2.0"));
  ASSERT_NE(nullptr, ref);
  EXPECT_TRUE(isValidLibraryRef(ref));
  EXPECT_EQ(KPS_PATH_TYPE_CUSTOM, ref->pathType);
  EXPECT_TRUE(ref->installedPackages.empty());
  // Read before the free below, which deletes the database because no package was installed.
  EXPECT_EQ(kpstest::expectedTables(), kpstest::schemaNames(db(), "table"));
  EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
  EXPECT_EQ(nullptr, ref);
  EXPECT_TRUE(fs::is_directory(folder_));
  EXPECT_FALSE(fs::exists(db()));
}

TEST_F(LibraryRefTest, InstalledPackagesAreLoaded) {
  makeInstalledFolder();
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder_.c_str(), false, ""));
  // The map is keyed by the package's name, not its id: the row with packageid "id-a" and name "A"
  // is found under "A".
  ASSERT_EQ(1u, ref->installedPackages.count("A"));
  const PackageInfo& a = ref->installedPackages.at("A");
  EXPECT_EQ("id-a", a.packageId);
  EXPECT_EQ("1.0", a.version);
  EXPECT_EQ("/a", a.targetLocation);
  EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
  // Counterpart of the unused folder above: with a package row in it, the database outlives the
  // reference.
  EXPECT_TRUE(fs::exists(db()));
}

TEST_F(LibraryRefTest, FreeRefusesWhatIsNotALiveReference) {
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder_.c_str(), false, ""));
  // Freeing clears only the pointer it is given, so this copy keeps the old address and serves as
  // the stale case below.
  KPSLibraryRef* stale = ref;
  // The returned text is deliberately not kept, so the reference is freed while a string it handed
  // out is still outstanding.
  ASSERT_NE(nullptr, handOutString(ref, "text"));
  ASSERT_STATUS(KPS_STATUS_SUCCESS, kps_freeLiraryRef(&ref));
  EXPECT_EQ(nullptr, ref);

  KPSLibraryRef notCreated;  // self pointer never set
  KPSLibraryRef* notCreatedPointer = &notCreated;
  KPSLibraryRef* null = nullptr;
  struct Case {
    const char* label;
    KPSLibraryRef** argument;
  };
  // By now ref is null, so "second free" and "null reference" both pass the address of a null
  // pointer. The last two cases pass non-null pointers, which have to be refused because they are
  // not live references.
  const Case kCases[] = {
      {"second free", &ref},
      {"null argument", nullptr},
      {"null reference", &null},
      {"never created", &notCreatedPointer},
      {"stale copy of a freed reference", &stale},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // A successful free nulls the caller's pointer, but a refused one must leave it as it was, so
    // the value is saved for comparison. The null check keeps the "null argument" case from being
    // dereferenced here.
    KPSLibraryRef* before = c.argument != nullptr ? *c.argument : nullptr;
    EXPECT_STATUS(KPS_STATUS_INVALID_LIBRARY_REF, kps_freeLibraryRef(c.argument));
    EXPECT_STATUS(KPS_STATUS_INVALID_LIBRARY_REF, kps_freeLiraryRef(c.argument));
    if (c.argument != nullptr) {
      EXPECT_EQ(before, *c.argument);
    }
  }
}

TEST_F(LibraryRefTest, FreeStringReleasesAndClears) {
  // Both a null argument and a pointer to null are accepted without effect, unlike the reference
  // functions, which answer the same input with an error status.
  kps_freeString(nullptr);
  char* none = nullptr;
  kps_freeString(&none);
  EXPECT_EQ(nullptr, none);
  char* text = copyForClient("abc");
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ("abc", text);
  kps_freeString(&text);
  EXPECT_EQ(nullptr, text);
}

TEST_F(LibraryRefTest, FreeArrayDetachesAndReleases) {
  // The trailing () zeroes the slots: two hold references and the third stays null to end the
  // array, since freeLibraryRefArray is given no count. The array comes from new[] and is handed
  // over to that call, which also nulls the variable.
  auto** array = new KPSLibraryRef*[3]();
  ASSERT_STATUS(KPS_STATUS_SUCCESS, createKPSInstance(&array[0], folder_.c_str(), false, ""));
  ASSERT_STATUS(KPS_STATUS_SUCCESS,
                createKPSInstance(&array[1], (root_ / "/other").c_str(), false, ""));
  EXPECT_STATUS(KPS_STATUS_SUCCESS, freeLibraryRefArray(array));
  EXPECT_EQ(nullptr, array);

  // An array holding nothing but its terminator.
  auto** empty = new KPSLibraryRef*[1]();
  EXPECT_STATUS(KPS_STATUS_SUCCESS, freeLibraryRefArray(empty));
  EXPECT_EQ(nullptr, empty);
  // No array at all counts as success, whereas kps_freeLibraryRef refuses a null argument.
  KPSLibraryRef** none = nullptr;
  EXPECT_STATUS(KPS_STATUS_SUCCESS, freeLibraryRefArray(none));
}

// The set attached to a reference belongs to the application description: every way of freeing
// the reference leaves it whole (closing its merge connection when still attached), and
// destroying the application afterwards destroys it exactly once; AddressSanitizer reports a
// second delete or a use after it. Two references sharing one set are the worst case.
TEST_F(LibraryRefTest, AttachedSetIsFreedOnlyWithItsApplication) {
  using Free = std::function<KPSStatus(std::vector<KPSLibraryRef*>&)>;
  struct Case {
    const char* label;
    int references;
    Free free;
    bool closesMergeConnection;  // the set is still attached when the reference goes
  };
  // Even positions go through kps_freeLibraryRef and odd ones through kps_freeLiraryRef, so two
  // references use each name once. The loop does not stop at a failure, and the last failing
  // status is the one returned.
  const Free eachByName = [](std::vector<KPSLibraryRef*>& refs) {
    KPSStatus result = KPS_STATUS_SUCCESS;
    for (std::size_t i = 0; i < refs.size(); ++i) {
      const KPSStatus status =
          i % 2 == 0 ? kps_freeLibraryRef(&refs[i]) : kps_freeLiraryRef(&refs[i]);
      if (status != KPS_STATUS_SUCCESS) result = status;
    }
    return result;
  };
  // Builds the null-ended array that freeLibraryRefArray expects: two references need three slots.
  // The vector's entries are nulled here because that call clears only the array variable, and the
  // check after the free expects null in both styles.
  const Free asArray = [](std::vector<KPSLibraryRef*>& refs) {
    auto** array = new KPSLibraryRef*[refs.size() + 1]();
    std::copy(refs.begin(), refs.end(), array);
    std::fill(refs.begin(), refs.end(), nullptr);
    return freeLibraryRefArray(array);
  };
  // Freeing by name meets a set that is still attached and closes its merge connection. The array
  // form detaches the sets first, so there the connection stays open.
  const Case cases[] = {
      {"one reference, kps_freeLibraryRef", 1, eachByName, true},
      {"two references on one set, both export names", 2, eachByName, true},
      {"two references on one set, freeLibraryRefArray", 2, asArray, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string staged = root_ / "/staged";
    kpstest::makeFolders(staged);
    auto application = std::make_unique<ApplicationInstallationInfo>();
    application->packageSets.push_back(application->createPackageSetInfo());
    // A borrowed pointer: packageSets keeps ownership, so set is valid only until
    // application.reset() at the end of the case.
    auto* set = dynamic_cast<PackageSetInstallationInfo*>(application->packageSets[0].get());
    ASSERT_NE(set, nullptr);
    set->name = "Set";
    set->stagedTargetPath = staged;
    set->mergeLocation = std::make_unique<MergeLocationInfo>();
    set->mergeLocation->db = std::make_unique<KPSSqlite>();
    // The connection is really opened, so that isOpen() below can tell a closed connection from an
    // untouched one.
    ASSERT_TRUE(set->mergeLocation->db->initWithDBPath((staged + "/kps.db").c_str(), false, "1.0"));

    std::vector<KPSLibraryRef*> refs;
    for (int i = 0; i < c.references; ++i) {
      KPSLibraryRef* ref = nullptr;
      // Each reference gets its own folder, such as folder_/0 and folder_/1, so the package set is
      // the only thing they share.
      const std::string folder = folder_ + "/" + std::to_string(i);
      ASSERT_STATUS(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder.c_str(), false, ""));
      // Stored as a plain pointer with no transfer of ownership; with two references both point at
      // the same set.
      ref->packageSet = set;
      refs.push_back(ref);
    }
    EXPECT_STATUS(KPS_STATUS_SUCCESS, c.free(refs));
    for (KPSLibraryRef* ref : refs) EXPECT_EQ(ref, nullptr);

    // Still the application's and whole.
    EXPECT_EQ(set->name, "Set");
    ASSERT_NE(set->mergeLocation, nullptr);
    EXPECT_EQ(set->mergeLocation->db->isOpen(), !c.closesMergeConnection);
    // Done inside the loop and after the references are gone, so a second delete of the set is
    // reported while this case's trace is active.
    application.reset();
  }
}

TEST_F(LibraryRefTest, LeftoverJournalIsRemovedOnlyAfterSqliteHadItsTurn) {
  makeInstalledFolder();
  // An empty journal is not hot: SQLite leaves it, and the repair removes it after the open.
  kpstest::writeFile(journal(), "");
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(KPS_STATUS_SUCCESS, createKPSInstance(&ref, folder_.c_str(), false, ""));
  EXPECT_FALSE(fs::exists(journal()));
  // The row written by makeInstalledFolder is still there, so the repair took away the journal and
  // kept the database.
  EXPECT_EQ(1u, ref->installedPackages.size());
  EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
}

TEST_F(LibraryRefTest, JournalOfALiveWriterIsBusyNotCorrupt) {
  // The writer below holds an open transaction, and its uncommitted journal looks like a leftover.
  // Opening must tell the two apart: a current schema can be read beside the writer, while schema
  // "2" needs an upgrade that cannot get the write lock.
  struct Case {
    const char* label;
    const char* schemaVersion;  // of the database the writer holds
    bool readOnly;
    KPSStatus status;
  };
  static const Case kCases[] = {
      {"current schema, read-write: reads the committed state", "4", false, KPS_STATUS_SUCCESS},
      {"current schema, read-only", "4", true, KPS_STATUS_SUCCESS},
      {"old schema: the upgrade must write and is busy", "2", false, KPS_STATUS_DATABASE_UNUSABLE},
  };
  log::setExportVerbosity();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // The previous case committed row W and may have changed the schema version, so each case
    // starts from a new folder with one row.
    fs::remove_all(folder_);
    makeInstalledFolder();
    {
      // Scoped so that this connection is closed before the writer opens its own.
      RawDb setup(db());
      setup.mustExec(std::string("UPDATE kps_meta SET value='") + c.schemaVersion +
                     "' WHERE key='schema_version'");
    }
    const std::string logFile =
        root_ / ("/Users/" + root_.userName() + "/Library/Logs/Cirrova/VCA/VCA.log");
    // The log file keeps growing across the cases; its length at this point lets the checks look
    // only at text added by the current one.
    const std::string logBefore = kpstest::readFile(logFile);
    RawDb writer(db());
    // IMMEDIATE takes SQLite's reserved lock, which shuts out other writers but still admits
    // readers. That is why the two current-schema cases succeed.
    writer.mustExec("BEGIN IMMEDIATE");
    // The first change inside the transaction is what puts the journal file on disk.
    writer.mustExec("INSERT INTO package_installation_info(packageid, name) VALUES('id-w', 'W')");
    ASSERT_TRUE(fs::exists(journal()));

    KPSLibraryRef* ref = nullptr;
    EXPECT_EQ(c.status, createKPSInstance(&ref, folder_.c_str(), c.readOnly, "8.0"));
    EXPECT_TRUE(fs::exists(journal())) << "the writer's journal was taken away";
    if (c.status == KPS_STATUS_SUCCESS) {
      ASSERT_NE(nullptr, ref);
      EXPECT_EQ(1u, ref->installedPackages.size()) << "only the committed row is seen";
      EXPECT_EQ(1u, ref->installedPackages.count("A"));
      EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
    } else {
      EXPECT_EQ(nullptr, ref);
    }
    // Flushed first so that the messages of this open are in the file when it is read.
    log::flush();
    const std::string logged = kpstest::readFile(logFile).substr(logBefore.size());
    EXPECT_EQ(std::string::npos, logged.find("corrupted")) << logged;
    if (c.status != KPS_STATUS_SUCCESS) {
      EXPECT_NE(std::string::npos, logged.find("busy")) << logged;
    }
    // The commit and the checks after it show that the open disturbed nothing: the writer
    // finishes, rows A and W make 2, and the schema version is the one the case set, so a refused
    // upgrade left "2" in place.
    writer.mustExec("COMMIT");
    RawDb check(db(), SQLITE_OPEN_READONLY);
    EXPECT_EQ("ok", check.scalar("PRAGMA integrity_check"));
    EXPECT_EQ("2", check.scalar("SELECT count(*) FROM package_installation_info"));
    EXPECT_EQ(c.schemaVersion,
              check.scalar("SELECT value FROM kps_meta WHERE key='schema_version'"));
  }
}

TEST_F(LibraryRefTest, JournalThatCannotBeDeletedFailsWith64) {
  if (kpstest::runningAsRoot()) {
    GTEST_SKIP() << "root can delete from a read-only folder";
  }
  makeInstalledFolder();
  kpstest::writeFile(journal(), "");
  // Deleting a file needs write permission on its folder, not on the file, so 0555 blocks removal
  // of the journal while kps.db itself stays writable.
  ASSERT_EQ(0, ::chmod(folder_.c_str(), 0555));
  // A non-null starting value, never dereferenced, proves that a failing creation sets the result
  // to null rather than leaving it alone.
  KPSLibraryRef* ref = reinterpret_cast<KPSLibraryRef*>(this);
  EXPECT_STATUS(KPS_STATUS_CORRUPT_DATABASE, createKPSInstance(&ref, folder_.c_str(), false, ""));
  EXPECT_EQ(nullptr, ref);
  // Write permission is given back so that the folder's contents can be deleted again.
  ASSERT_EQ(0, ::chmod(folder_.c_str(), 0755));
  EXPECT_TRUE(fs::exists(db()));
}

TEST_F(LibraryRefTest, OnlyACorruptDatabaseIsReplaced) {
  struct Case {
    const char* label;
    bool garbage;
    const char* journal;  // a leftover journal beside it, or null
    bool readOnly;
    KPSStatus status;
  };
  static const Case kCases[] = {
      {"garbage, read-write: replaced", true, nullptr, false, KPS_STATUS_SUCCESS},
      {"garbage, read-only: refused and kept", true, nullptr, true, KPS_STATUS_DATABASE_UNUSABLE},
      {"garbage beside an empty journal: replaced", true, "", false, KPS_STATUS_SUCCESS},
      {"garbage beside a garbage journal: replaced", true, "not a journal", false,
       KPS_STATUS_SUCCESS},
  };
  // 4096 bytes without the header that starts a SQLite file, so opening it reports something that
  // is not a database.
  const std::string garbage(4096, 'x');
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    kpstest::makeFolders(folder_);
    // Written again for each case, because a successful case replaces the garbage and then frees a
    // reference without packages.
    kpstest::writeFile(db(), garbage);
    if (c.journal != nullptr) kpstest::writeFile(journal(), c.journal);
    KPSLibraryRef* ref = nullptr;
    ASSERT_EQ(c.status, createKPSInstance(&ref, folder_.c_str(), c.readOnly, "9.9"));
    // Both journal cases are read-write, and in both the journal must be gone, whether it was
    // empty or held garbage.
    if (c.journal != nullptr) {
      EXPECT_FALSE(fs::exists(journal()));
    }
    if (c.status == KPS_STATUS_SUCCESS) {
      // The replacement has the current schema and an empty application_version, although "9.9"
      // was passed: creating a reference does not record the version.
      EXPECT_EQ((std::vector<std::string>{"application_version=", "schema_compatibility_version=1",
                                          "schema_version=4"}),
                kpstest::metaRows(db()));
      EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
    } else {
      EXPECT_EQ(nullptr, ref);
      // The refused read-only open left the file unchanged, byte for byte.
      EXPECT_EQ(garbage, kpstest::readFile(db()));
    }
  }
}

TEST_F(LibraryRefTest, BusyDatabaseIsRefusedAndKept) {
  makeInstalledFolder();
  RawDb holder(db());
  // EXCLUSIVE shuts out readers as well, unlike the IMMEDIATE writer above, so even a database
  // with the current schema cannot be read. The refusal must not lead to the replacement that a
  // corrupt file gets.
  holder.mustExec("BEGIN EXCLUSIVE");
  KPSLibraryRef* ref = nullptr;
  EXPECT_STATUS(KPS_STATUS_DATABASE_UNUSABLE, createKPSInstance(&ref, folder_.c_str(), false, ""));
  EXPECT_EQ(nullptr, ref);
  // The lock has to go before the check connection can read the row.
  holder.mustExec("ROLLBACK");
  RawDb check(db(), SQLITE_OPEN_READONLY);
  EXPECT_EQ("A", check.scalar("SELECT name FROM package_installation_info"));
}

TEST_F(LibraryRefTest, TypedCreationChecksItsArguments) {
  struct Case {
    const char* label;
    // Kept as a plain integer so the table can hold values outside the enumeration; the cast
    // happens at the call. Type 4 comes with a path, so it is the type that is refused there, not
    // a missing path.
    std::uint32_t type;
    const char* path;
    KPSStatus status;
  };
  static const Case kCases[] = {
      {"custom without a path", KPS_PATH_TYPE_CUSTOM, nullptr, KPS_STATUS_INVALID_ARGUMENTS},
      {"type 4", 4, "/x", KPS_STATUS_INVALID_ARGUMENTS},
      {"type 99", 99, nullptr, KPS_STATUS_INVALID_ARGUMENTS},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    KPSLibraryRef* ref = reinterpret_cast<KPSLibraryRef*>(this);
    EXPECT_EQ(c.status,
              kps_createLibraryRefWithType(&ref, static_cast<KPSPathType>(c.type), c.path, ""));
    EXPECT_EQ(nullptr, ref);
  }
}

TEST_F(LibraryRefTest, CustomFolderContentIsReplaced) {
  makeInstalledFolder();
  kpstest::writeFile(folder_ + "/old/file.txt", "old");
  KPSLibraryRef* ref = nullptr;
  // Typed creation of a custom folder starts from nothing: the subfolder and the package row from
  // makeInstalledFolder both disappear. createKPSInstance on the same folder would load package A
  // instead.
  ASSERT_STATUS(KPS_STATUS_SUCCESS,
                kps_createLibraryRefWithType(&ref, KPS_PATH_TYPE_CUSTOM, folder_.c_str(), "3.0"));
  EXPECT_EQ(KPS_PATH_TYPE_CUSTOM, ref->pathType);
  EXPECT_FALSE(fs::exists(folder_ + "/old"));
  EXPECT_TRUE(ref->installedPackages.empty());
  EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
}

// A custom folder named by a description climbs at most to the simulated root, however its
// parent components are written.
TEST_F(LibraryRefTest, CustomFoldersFromMacPathsStayUnderTheRoot) {
  struct Case {
    const char* mac;
    const char* expected;  // under the root
  };
  // Backslashes separate components too, and a parent step at the root stays there. In the third
  // path the first ".." cancels "refs", the other three stop at the root, and "refs/z" is then
  // entered, with the trailing slash dropped.
  static const Case kCases[] = {
      {"/../../refs/x", "/refs/x"},
      {"/..\\..\\refs\\y", "/refs/y"},
      {"/refs/../../../..\\refs/z/", "/refs/z"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mac);
    KPSLibraryRef* ref = nullptr;
    ASSERT_STATUS(KPS_STATUS_SUCCESS,
                  kps_createLibraryRefWithType(&ref, KPS_PATH_TYPE_CUSTOM,
                                               platform::hostPath(c.mac).c_str(), "1.0"));
    EXPECT_EQ(root_ / c.expected, ref->folder);
    // Checked while the reference is live, since freeing one without packages removes the
    // database.
    EXPECT_TRUE(fs::exists(root_ / (std::string(c.expected) + "/kps.db")));
    EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
  }
}

TEST_F(LibraryRefTest, ProductFoldersResolveUnderTheRoot) {
  struct Case {
    const char* label;
    KPSPathType type;
    const char* macFolder;
  };
  static const Case kCases[] = {
      {"desktop application", KPS_PATH_TYPE_VCA, "/Applications/Utilities/Velmo Cirrova"},
      {"shared components", KPS_PATH_TYPE_VHT, "/Library/Application Support/Velmo/Velmo Hearth"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    KPSLibraryRef* ref = nullptr;
    // For these types the folder follows from the type, so a null path is accepted, while the
    // custom type refuses it.
    ASSERT_STATUS(KPS_STATUS_SUCCESS, kps_createLibraryRefWithType(&ref, c.type, nullptr, "1.0"));
    EXPECT_EQ(c.type, ref->pathType);
    EXPECT_TRUE(fs::is_directory(root_ / c.macFolder));
    EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
  }
}

TEST_F(LibraryRefTest, InstallerFolderWithMarkerResetsFolderModes) {
  if (!kpstest::runningAsRoot()) {
    GTEST_SKIP() << "the common folder gets owner root and group 80, which needs root";
  }
  const std::string common = root_ / "/Library/Application Support/Velmo";
  const std::string installer = root_ / "/Applications/Utilities/Velmo Quillet";
  for (const std::string& folder : {installer, common + "/RUXE", common + "/RUXE/TKApp"}) {
    kpstest::makeFolders(folder);
    // 0700 differs from the expected 0755, so the check below fails if the modes were not reset.
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0700));
  }
  // The file has to exist before the reference is created; it is empty, so its presence is all
  // this test supplies.
  kpstest::writeFile(root_ / "/tmp/zquap.txt", "");
  KPSLibraryRef* ref = nullptr;
  ASSERT_STATUS(KPS_STATUS_SUCCESS,
                kps_createLibraryRefWithType(&ref, KPS_PATH_TYPE_VQL, nullptr, ""));
  EXPECT_EQ(KPS_PATH_TYPE_VQL, ref->pathType);
  for (const std::string& folder : {installer, common + "/RUXE", common + "/RUXE/TKApp"}) {
    SCOPED_TRACE(folder);
    struct stat info {};
    ASSERT_EQ(0, ::stat(folder.c_str(), &info));
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so one of those
    // left set would fail as well.
    EXPECT_EQ(0755u, info.st_mode & 07777);
  }
  struct stat info {};
  // The parent folder is checked for owner and group only; its mode is not part of this test.
  ASSERT_EQ(0, ::stat(common.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
  EXPECT_EQ(kCommonFolderGroup, info.st_gid);
  EXPECT_STATUS(KPS_STATUS_SUCCESS, kps_freeLibraryRef(&ref));
}

}  // namespace
}  // namespace kps
