// File utilities on real files in a fresh root: path texts, tests and reads, atomic writes,
// listing, folder creation with owners, deletion and copies (links never followed).

#include "framework/util/FileUtils.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <functional>

#include <string>
#include <vector>

#include "platform/FileOps.h"
#include "platform/PathSyntax.h"
#include "platform/Users.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"

namespace {

namespace FileUtils = ruxe::FileUtils;
using kps::platform::LinkRule;
using kps::platform::pathExists;
using kpstest::RecordingLogger;
using kpstest::runInChild;

// Account that stands for "somebody else" when the tests run as root. The tests assert that the
// lookup succeeds, so the machine must have this account.
constexpr const char* kOtherUser = "nobody";
// Marker put into an out parameter before a call. Finding it afterwards proves that the call wrote
// nothing, so it must not equal a text that a call under test could rightly give.
constexpr const char* kUntouched = "untouched";

// Hidden names are returned too, so a leftover temporary file would show up. The names come in the
// order readdir gives them, which is not sorted, so a caller expecting more than one has to sort
// first. A folder that cannot be opened gives the same empty list as an empty folder.
std::vector<std::string> entriesOf(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  return names;
}

// ---- Path texts ----

TEST(FileUtilsPathTest, AppendPathComponent) {
  struct Case {
    const char* base;
    const char* name;
    bool result;
    const char* expected;
  };
  // Slashes at the joint shrink to one: "/a" + "//b" and "/a/" + "b" both give "/a/b". A name that
  // is only a slash still succeeds and leaves "/a/". An empty base or an empty name is refused,
  // and the base then stays as it was.
  const Case cases[] = {
      {"/a", "b", true, "/a/b"},   {"/a/", "b", true, "/a/b"}, {"/a", "//b", true, "/a/b"},
      {"/a", "/", true, "/a/"},    {"", "b", false, ""},       {"/a", "", false, "/a"},
      {"a", "b/c", true, "a/b/c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.name);
    std::string base = c.base;
    EXPECT_EQ(FileUtils::appendPathComponent(base, c.name), c.result);
    EXPECT_EQ(base, c.expected);
  }
}

// The three functions are checked on the same paths because they treat a trailing slash
// differently: for "/a/b/" the last component is the empty text after the slash, while the parent
// is "/a", just as for "/a/b".
TEST(FileUtilsPathTest, LastComponentParentAndTrailingSlashes) {
  struct Case {
    const char* path;
    const char* last;  // kUntouched when out stays
    bool parentResult;
    const char* parent;
    bool trimResult;
    const char* trimmed;
  };
  // Two rows are easy to get wrong. "/" trims down to an empty text and still reports success,
  // while its parent stays "/". The parent of a bare "a" is ".", so the result remains usable as a
  // folder.
  const Case cases[] = {
      {"/a/b", "b", true, "/a", true, "/a/b"}, {"/a/b/", "", true, "/a", true, "/a/b"},
      {"a", kUntouched, true, ".", true, "a"}, {"/a", "a", true, "/", true, "/a"},
      {"/a//", "", true, "/", true, "/a"},     {"/", "", true, "/", true, ""},
      {"", kUntouched, false, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string last = kUntouched;
    // The result is true in every row, even for "a" and "", where nothing is written to the out
    // text. A caller therefore cannot tell from the result whether it received a component; the
    // marker shows it here.
    EXPECT_TRUE(FileUtils::getLastPathComponent(c.path, last));
    EXPECT_EQ(last, c.last);
    // The parent and trim functions edit their argument in place, so each gets a fresh copy of the
    // path.
    std::string parent = c.path;
    EXPECT_EQ(FileUtils::getParentPath(parent), c.parentResult);
    EXPECT_EQ(parent, c.parent);
    std::string trimmed = c.path;
    EXPECT_EQ(FileUtils::removeTrailingSlashes(trimmed), c.trimResult);
    EXPECT_EQ(trimmed, c.trimmed);
  }
}

TEST(FileUtilsPathTest, ReplaceExtensionChangesOnlyTheLastComponent) {
  struct Case {
    const char* path;
    const char* suffix;
    const char* expected;
  };
  // The text from the last "." of the last component is replaced, so "pkg.tar.gz" loses just
  // ".gz". A name without a dot gets the suffix appended. In ".hidden" the leading dot counts as
  // the start of the extension, so the whole name is replaced and ".sig" remains.
  const Case cases[] = {
      {"/x/pkg.zip", ".sig", "/x/pkg.sig"},
      {"/x.y/pkg", ".sig", "/x.y/pkg.sig"},  // the folder's "." is not an extension
      {"/x/pkg.tar.gz", ".sig", "/x/pkg.tar.sig"},
      {"pkg", ".sig", "pkg.sig"},
      {"/x/.hidden", ".sig", "/x/.sig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(FileUtils::replaceExtension(c.path, c.suffix), c.expected);
  }
}

// Normalization expands a leading "~" to a home folder, so these tests need the simulated root to
// have a predictable one.
class FileUtilsNormalizeTest : public kpstest::RootTest {};

TEST_F(FileUtilsNormalizeTest, NormalizePathStandardizes) {
  const std::string home = root_ / ("/Users/" + root_.userName());
  struct Case {
    std::string path;
    std::string expected;
  };
  // Going up from "/" is dropped, so "/../a" gives "/a", but a relative path may climb above its
  // start: in "a/../../b" the first ".." cancels "a" and the second is kept, giving "../b".
  // Backslashes count as separators, and the doubled one in the sixth row collapses like a doubled
  // slash.
  const Case cases[] = {
      {"C:\\dir\\file", "C:/dir/file"},
      {"/a//b/./c/", "/a/b/c"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"a/../../b", "../b"},
      {"\\\\a\\b", "/a/b"},
      {"~/Library", home + "/Library"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string path = c.path;
    EXPECT_TRUE(FileUtils::normalizePath(path));
    EXPECT_EQ(path, c.expected);
  }
}

// One rule for path components: a text the plain-name check accepts stays exactly one
// component under normalization, and every text it refuses is one that normalization would split
// or resolve.
TEST_F(FileUtilsNormalizeTest, PlainComponentsStayOneComponent) {
  // The list mixes harmless lookalikes such as "..." and "a.." with texts that change the path.
  // For example, "/base/" with "..\..\Library" normalizes to "/Library", whose parent is "/" and
  // not "/base", so the check has to refuse it.
  const char* const texts[] = {
      "Library", "a.b", "..a", "a..",  "...", ".hidden", "~user",
      "a b",     "..",  ".",   "",     "a/b", "a\\b",    "..\\..\\Library",
      "\\",      "/",   "x\\", "\\..",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    std::string path = std::string("/base/") + text;
    ASSERT_TRUE(FileUtils::normalizePath(path));
    // The parent function overwrites its argument, and the full path is still needed for the last
    // component and for the failure message.
    std::string parent = path;
    std::string last;
    ASSERT_TRUE(FileUtils::getParentPath(parent));
    ASSERT_TRUE(FileUtils::getLastPathComponent(path, last));
    // Looking at the parent alone is not enough: "x\" normalizes to "/base/x", whose parent is
    // "/base", but the last component "x" is no longer the text that was given.
    const bool oneComponent = parent == "/base" && last == text;
    EXPECT_EQ(kps::platform::isPlainPathComponent(text), oneComponent) << path;
  }
}

// ---- Tests and reads ----

class FileUtilsTest : public kpstest::RootTest {
 protected:
  // Places a name in the "work" folder of the fresh root. With an empty name the result is the
  // folder itself with a trailing slash, which some tests below use on purpose to get a doubled
  // slash.
  std::string path(const std::string& relative) const { return root_ / ("/work/" + relative); }
};

TEST_F(FileUtilsTest, ExistsTypesAndEmptiness) {
  kpstest::writeFile(path("file"), "x");
  kpstest::makeFolders(path("empty"));
  // A folder holding nothing but ".DS_Store" counts as empty. A second entry beside it ends that,
  // and so does a different spelling such as ".ds_store", because the name is matched exactly.
  kpstest::writeFile(path("dsstore/.DS_Store"), "");
  kpstest::writeFile(path("dsplus/.DS_Store"), "");
  kpstest::writeFile(path("dsplus/other"), "");
  kpstest::writeFile(path("DSSTORE/.ds_store"), "");
  ASSERT_EQ(::symlink(path("empty").c_str(), path("linkToFolder").c_str()), 0);
  ASSERT_EQ(::symlink(path("missing").c_str(), path("dangling").c_str()), 0);
  struct Case {
    const char* name;
    bool exists;
    bool isFolder;
    bool empty;
  };
  // Links are followed here: one to an empty folder exists, is a folder and is empty, while a
  // dangling one does not exist. A plain file or a missing path is not an empty folder, so a false
  // result does not mean that there is content.
  const Case cases[] = {
      {"file", true, false, false},      {"empty", true, true, true},
      {"dsstore", true, true, true},     {"dsplus", true, true, false},
      {"DSSTORE", true, true, false},    {"linkToFolder", true, true, true},
      {"dangling", false, false, false}, {"missing", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileUtils::exists(path(c.name)), c.exists);
    // Starts as the opposite of the expected value, so the row passes only if the call writes the
    // flag. This covers missing paths too, where the call returns false and still has to set the
    // flag to false.
    bool isFolder = !c.isFolder;
    EXPECT_EQ(FileUtils::existsWithType(path(c.name), &isFolder), c.exists);
    EXPECT_EQ(isFolder, c.isFolder);
    EXPECT_EQ(FileUtils::isFolderEmpty(path(c.name)), c.empty);
  }
  EXPECT_FALSE(FileUtils::isFolderEmpty(""));
  // Starts at a value that neither call should give, and the second call reuses the 1 from the
  // first. The final 0 therefore shows that a missing file resets the size and does not leave an
  // old one behind.
  std::uint64_t size = 99;
  FileUtils::getFileSize(path("file"), &size);
  EXPECT_EQ(size, 1u);
  FileUtils::getFileSize(path("missing"), &size);
  EXPECT_EQ(size, 0u);
}

TEST_F(FileUtilsTest, ReadTextFileDecodesUtf8AndMarkedUtf16) {
  struct Case {
    const char* label;
    std::string bytes;
    bool result;
    std::string text;
  };
  // The UTF-16 texts contain zero bytes, so they need an explicit length or the string would end
  // early. The little-endian literal is split after "\xfe" because a following "a" would be read
  // as another hex digit. In the pair row, the units D83D and DE00 combine to U+1F600, which is F0
  // 9F 98 80 in UTF-8. The Latin-1 row has an even length but no byte order mark, so it must not
  // be taken for UTF-16.
  const Case cases[] = {
      {"utf-8", "gr\xc3\xbc\xc3\x9f", true, "gr\xc3\xbc\xc3\x9f"},
      {"empty", "", true, ""},
      {"utf-16le",
       std::string("\xff\xfe"
                   "a\0\xfc\0",
                   6),
       true, "a\xc3\xbc"},
      {"utf-16be", std::string("\xfe\xff\0a\0\xfc", 6), true, "a\xc3\xbc"},
      {"utf-16le pair", std::string("\xff\xfe\x3d\xd8\x00\xde", 6), true, "\xf0\x9f\x98\x80"},
      {"latin-1 even length", "gr\xfc\xdf", false, ""},
      {"unpaired surrogate", std::string("\xff\xfe\x3d\xd8", 4), false, ""},
      {"overlong utf-8", "\xc0\xaf", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kpstest::writeFile(path("text"), c.bytes);
    // A successful read of an empty file has to replace the marker with an empty text, while a
    // failed decode must leave it alone and not hand over a partly decoded text.
    std::string out = kUntouched;
    EXPECT_EQ(FileUtils::readTextFile(path("text"), &out), c.result);
    EXPECT_EQ(out, c.result ? c.text : std::string(kUntouched));
  }
  std::string out = kUntouched;
  EXPECT_FALSE(FileUtils::readTextFile(path("missing"), &out));
  EXPECT_EQ(out, kUntouched);
}

TEST_F(FileUtilsTest, WriteFileReplacesWholeAndKeepsTheMode) {
  // The folder has to exist first, since writeFile does not create missing parents; the failure
  // further down relies on that too.
  kpstest::makeFolders(path(""));
  const std::string file = path("data.bin");
  // The explicit length keeps the zero byte inside the data, which shows that the content is
  // written by size and not as a C string.
  const std::string binary("a\0b\nc", 5);
  ASSERT_TRUE(FileUtils::writeFile(file, "first, longer content"));
  // The mode is narrowed between the two writes. A replacement put in place as a new file would
  // get a default mode unless the old one is carried over, and private data would become readable
  // by others.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  ASSERT_TRUE(FileUtils::writeFile(file, binary));
  EXPECT_EQ(kpstest::readFile(file), binary);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(entriesOf(path("")), std::vector<std::string>{"data.bin"});  // no temporary left

  // Both failures are reported by the result alone: a logger is passed, yet no line is expected,
  // so a caller that wants a message has to log it itself.
  RecordingLogger logger;
  EXPECT_FALSE(FileUtils::writeFile("", "x", &logger));
  EXPECT_FALSE(FileUtils::writeFile(path("no/such/folder/file"), "x", &logger));
  EXPECT_TRUE(logger.lines().empty());
}

TEST_F(FileUtilsTest, ListFilesWithExtension) {
  // The tree holds the doubtful cases: a name that is nothing but the extension, a folder that
  // carries the extension, and a link to a folder with a matching file. The last must not be
  // entered, or "link/d.vqlref" would appear in the recursive list.
  kpstest::writeFile(path("list/a.vqlref"), "");
  kpstest::writeFile(path("list/b.txt"), "");
  kpstest::writeFile(path("list/.vqlref"), "");
  kpstest::writeFile(path("list/sub/c.vqlref"), "");
  kpstest::makeFolders(path("list/dir.vqlref"));
  kpstest::writeFile(path("elsewhere/d.vqlref"), "");
  ASSERT_EQ(::symlink(path("elsewhere").c_str(), path("list/link").c_str()), 0);
  struct Case {
    const char* extension;
    bool recursive;
    std::vector<std::string> expected;
  };
  // The extension may be given with or without its dot. The folder "dir.vqlref" is listed in the
  // recursive run but not in the flat one, so a caller of the recursive form must not assume that
  // each result is a regular file.
  const Case cases[] = {
      {"vqlref", false, {"a.vqlref"}},
      {".vqlref", false, {"a.vqlref"}},
      {"vqlref", true, {"a.vqlref", "dir.vqlref", "sub/c.vqlref"}},
      {"txt", true, {"b.txt"}},
      {"zip", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + (c.recursive ? " recursive" : ""));
    // Results are added behind what the vector already holds. The comparison is exact and
    // unsorted, so the order of the listing is part of what is tested.
    std::vector<std::string> out = {"kept"};
    EXPECT_TRUE(FileUtils::listFilesWithExtension(path("list"), c.extension, &out, c.recursive));
    std::vector<std::string> expected = {"kept"};
    for (const std::string& name : c.expected) expected.push_back(path("list/" + name));
    EXPECT_EQ(out, expected);
  }
  std::vector<std::string> out;
  // A missing folder is a success with no entries, not an error.
  EXPECT_TRUE(FileUtils::listFilesWithExtension(path("missing"), "vqlref", &out, true));
  EXPECT_TRUE(out.empty());
}

TEST_F(FileUtilsTest, BundleShortVersion) {
  const std::string plistHead =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  struct Case {
    const char* label;
    std::string content;  // empty: no Info.plist
    bool result;
    const char* version;
  };
  // A result needs a dictionary at the root and a string under the short version key.
  // CFBundleVersion does not serve as a substitute, and an integer value is not converted. The
  // "missing" row writes no plist at all.
  const Case cases[] = {
      {"version",
       plistHead + "<dict><key>CFBundleShortVersionString</key><string>4.3.1</string>"
                   "</dict></plist>",
       true, "4.3.1"},
      {"no key", plistHead + "<dict><key>CFBundleVersion</key><string>1</string></dict></plist>",
       false, kUntouched},
      {"not a string",
       plistHead + "<dict><key>CFBundleShortVersionString</key><integer>4"
                   "</integer></dict></plist>",
       false, kUntouched},
      {"array root", plistHead + "<array/></plist>", false, kUntouched},
      {"broken", "<plist><dict>", false, kUntouched},
      {"missing", "", false, kUntouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label names the bundle, so each row has a folder of its own and cannot read a plist left
    // by an earlier row.
    const std::string bundle = path(std::string(c.label) + ".app");
    kpstest::makeFolders(bundle + "/Contents");
    if (!c.content.empty()) kpstest::writeFile(bundle + "/Contents/Info.plist", c.content);
    std::string version = kUntouched;
    EXPECT_EQ(FileUtils::getBundleShortVersion(bundle, &version), c.result);
    EXPECT_EQ(version, c.version);
  }
}

// ---- Folder creation ----

TEST_F(FileUtilsTest, CreateFolderMakesParentsAndAcceptsExisting) {
  RecordingLogger logger;
  EXPECT_TRUE(FileUtils::createFolder(path("a/b/c"), false, &logger));
  // The same call again has to succeed, so callers need not check first whether the folder is
  // there.
  EXPECT_TRUE(FileUtils::createFolder(path("a/b/c"), false, &logger));
  bool isFolder = false;
  EXPECT_TRUE(FileUtils::existsWithType(path("a/b/c"), &isFolder));
  EXPECT_TRUE(isFolder);
  // A regular file in the place of a parent makes creation impossible even for root, which gives a
  // dependable failure on any machine.
  kpstest::writeFile(path("file"), "x");
  EXPECT_FALSE(FileUtils::createFolder(path("file/sub"), false, &logger));
  EXPECT_TRUE(logger.has(ruxe::kLogLevelError, "Failed to create directory at path ex"));
  EXPECT_FALSE(FileUtils::createFolderWithAttributes("", &logger, false));
}

TEST_F(FileUtilsTest, InheritOwnerGivesEveryNewFolderTheAncestorsOwnerAndMode0775) {
  kpstest::makeFolders(path("base"));
  // Without root a process cannot give folders away, so the expected owner is the process itself.
  // As root, the base is handed to another account; folders left with root as their owner would
  // then fail the check.
  uid_t owner = ::geteuid();
  gid_t group = ::getegid();
  if (kpstest::runningAsRoot()) {
    kps::platform::UserInfo other;
    ASSERT_TRUE(kps::platform::lookupUser(kOtherUser, other));
    owner = other.uid;
    group = other.gid;
    ASSERT_EQ(::chown(path("base").c_str(), owner, group), 0);
  }
  RecordingLogger logger;
  ASSERT_TRUE(FileUtils::createFolderWithAttributes(path("base/x/y/z"), &logger, true));
  EXPECT_TRUE(logger.has(ruxe::kLogLevelInfo, "parent folder found  =  " + path("base")));
  // Each new level is checked because fixing the owner of the deepest folder alone would leave "x"
  // and "x/y" with the creator. The mode has to be exactly 0775 with no special bits; a plain
  // mkdir under the common umask 022 would give 0755.
  for (const char* folder : {"base/x", "base/x/y", "base/x/y/z"}) {
    SCOPED_TRACE(folder);
    struct stat info {};
    ASSERT_EQ(::stat(path(folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(info.st_mode & 07777, 0775u);
  }
}

TEST_F(FileUtilsTest, FolderInsideAUsersHomeIsTheirsAndNeverMadeThroughALink) {
  kps::platform::UserInfo user;
  const bool root = kpstest::runningAsRoot();
  // Root takes the part of another user, so that ownership really has to change; otherwise the
  // process's own user is used.
  ASSERT_TRUE(kps::platform::lookupUser(root ? kOtherUser : root_.userName(), user));
  const std::string home = root_ / ("/Users/" + user.name);
  kpstest::makeFolders(home);
  if (root) {
    // The home was just made by root, so it has to be handed over before it can pass for the
    // user's own.
    ASSERT_EQ(::chown(home.c_str(), user.uid, user.gid), 0);
  }

  ASSERT_TRUE(FileUtils::createFolder(home + "/Library/Logs/Cirrova", false));
  for (const char* folder : {"/Library", "/Library/Logs", "/Library/Logs/Cirrova"}) {
    SCOPED_TRACE(folder);
    struct stat info {};
    ASSERT_EQ(::stat((home + folder).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, user.uid);
  }

  // "Trap" is a link inside the home that leads out of it. Creating a folder below it has to fail,
  // and the target must stay empty: a privileged process that followed the link would create
  // folders wherever the user pointed it.
  const std::string outside = path("outside");
  kpstest::makeFolders(outside);
  ASSERT_EQ(::symlink(outside.c_str(), (home + "/Trap").c_str()), 0);
  EXPECT_FALSE(FileUtils::createFolder(home + "/Trap/planted", false));
  EXPECT_TRUE(entriesOf(outside).empty());
}

// ---- Deletion ----

TEST_F(FileUtilsTest, DeleteNeverFollowsLinksOutOfTheTree) {
  kpstest::writeFile(path("outside/keep.txt"), "precious");
  kpstest::writeFile(path("tree/a/file"), "x");
  // One link to a folder and one to a file, both leading out of the tree. A recursive delete that
  // followed the first would empty "outside" and take keep.txt with it.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/a/linkToFolder").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside/keep.txt").c_str(), path("tree/linkToFile").c_str()), 0);
  RecordingLogger logger;
  ASSERT_TRUE(FileUtils::deleteFolder(path("tree"), true, true, &logger, true));
  // The check must not follow links. A followed link to a missing target looks absent although the
  // link is still there, and one to an existing target looks present for the wrong reason.
  EXPECT_FALSE(pathExists(path("tree"), LinkRule::kNoFollow));
  EXPECT_EQ(kpstest::readFile(path("outside/keep.txt")), "precious");
  EXPECT_TRUE(logger.has(ruxe::kLogLevelInfo, "Successfully deleted directory from path: " +
                                                  path("tree") + ". Recursive: 1"));

  // A link given as the path itself is removed, not the folder it names.
  ASSERT_EQ(::symlink(path("outside").c_str(), path("topLink").c_str()), 0);
  ASSERT_TRUE(FileUtils::deleteFolder(path("topLink"), true));
  EXPECT_FALSE(pathExists(path("topLink"), LinkRule::kNoFollow));
  EXPECT_EQ(kpstest::readFile(path("outside/keep.txt")), "precious");
}

TEST_F(FileUtilsTest, DeleteFolderRecursiveOrOnlyWhenEmpty) {
  struct Case {
    const char* label;
    bool makeFile;  // folder holds a file
    bool recursive;
    bool result;
    bool gone;
  };
  // Without the recursive flag the folder goes only if it is empty; a refused delete must leave
  // the file inside intact.
  const Case cases[] = {
      {"not recursive, holds a file", true, false, false, false},
      {"not recursive, empty", false, false, true, true},
      {"recursive, holds a file", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    kpstest::makeFolders(path("victim"));
    if (c.makeFile) kpstest::writeFile(path("victim/file"), "x");
    RecordingLogger logger;
    EXPECT_EQ(FileUtils::deleteFolder(path("victim"), c.recursive, true, &logger, false), c.result);
    EXPECT_EQ(!pathExists(path("victim"), LinkRule::kNoFollow), c.gone);
    if (c.makeFile && !c.gone) {
      EXPECT_EQ(kpstest::readFile(path("victim/file")), "x");
    }
    // The last argument is false here, so a success writes no line, and neither does the refusal
    // of a folder that still holds a file. The missing folder below is different: it fails with a
    // warning under the same flag.
    EXPECT_TRUE(logger.lines().empty());
    (void)FileUtils::deleteFolder(path("victim"), true);
  }
  RecordingLogger logger;
  EXPECT_FALSE(FileUtils::deleteFolder(path("missing"), true, true, &logger, false));
  EXPECT_TRUE(logger.has(ruxe::kLogLevelWarn, "Failed to remove file. Error: "));
  EXPECT_FALSE(FileUtils::deleteFolder("", true));
}

TEST_F(FileUtilsTest, DeleteFolderExceptKeepsTheExclusions) {
  // The folder and its exclusions in every spelling a caller may use; relative paths are taken
  // from the working folder, which is the root's "work" folder here.
  kpstest::makeFolders(path(""));
  // This folder is here so that "a/../tree" can also be resolved by the file system, which needs
  // "a" to exist.
  kpstest::makeFolders(path("a"));
  // The link points back at the folder that contains it, so "linked/tree" and "tree" are the same
  // folder under two names. Comparing path texts alone would miss exclusions given by the other
  // name.
  ASSERT_EQ(::symlink(path("").c_str(), path("linked").c_str()), 0);
  // The working folder belongs to the whole process, so it is remembered here and put back at the
  // end; other tests would otherwise resolve relative paths from inside this root.
  char previous[PATH_MAX];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(path("").c_str()), 0);
  struct Case {
    const char* label;
    std::string folder;
    std::vector<std::string> exclusions;
  };
  // Each row names the same folder and the same two exclusions, the folder "keep" and the file
  // "deep/er/kept.db", in a different spelling. Relative exclusions such as "keep" are taken from
  // the folder being deleted, so they must not be looked up in the working folder.
  const Case cases[] = {
      {"plain", path("tree"), {"keep", path("tree/deep/er/kept.db")}},
      {"dot first", "./tree", {"keep", "deep/er/kept.db"}},
      {"doubled slash", path("") + "/tree", {"./keep/", path("tree//deep/er/kept.db")}},
      {"up and down again", "a/../tree", {"keep", path("a/../tree/deep/./er/kept.db")}},
      {"trailing slash", "tree/", {"keep", "deep//er/kept.db"}},
      {"through a linked folder", path("linked/tree"), {"keep", path("tree/deep/er/kept.db")}},
      {"exclusion through a linked folder",
       path("tree"),
       {path("linked/tree/keep"), "./deep/er/../er/kept.db"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The tree is filled again for each row because the previous one removed the two "gone" files.
    kpstest::writeFile(path("tree/keep/inner.txt"), "k");
    kpstest::writeFile(path("tree/deep/er/kept.db"), "d");
    kpstest::writeFile(path("tree/deep/gone.txt"), "g");
    kpstest::writeFile(path("tree/gone.txt"), "g");
    EXPECT_TRUE(FileUtils::deleteFolderExcept(c.folder, c.exclusions, true, true, nullptr, false));
    EXPECT_EQ(kpstest::readFile(path("tree/keep/inner.txt")), "k");
    // Keeping this file means that "deep" and "deep/er" have to stay as well, although "deep" is
    // not excluded itself and its other file is removed.
    EXPECT_EQ(kpstest::readFile(path("tree/deep/er/kept.db")), "d");
    EXPECT_FALSE(pathExists(path("tree/deep/gone.txt"), LinkRule::kNoFollow));
    EXPECT_FALSE(pathExists(path("tree/gone.txt"), LinkRule::kNoFollow));
    // Deleting by way of the link must leave the link alone, since it lies outside the tree.
    EXPECT_TRUE(pathExists(path("linked"), LinkRule::kNoFollow));
  }
  ASSERT_EQ(::chdir(previous), 0);
}

TEST_F(FileUtilsTest, DeleteFileRemovesFilesLinksAndEmptyFolders) {
  kpstest::writeFile(path("target"), "t");
  ASSERT_EQ(::symlink(path("target").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::symlink(path("none").c_str(), path("dangling").c_str()), 0);
  kpstest::makeFolders(path("emptyFolder"));
  kpstest::writeFile(path("fullFolder/x"), "x");
  struct Case {
    const char* name;
    bool result;
    bool gone;
  };
  // The order matters: "link" goes first and its target is read afterwards, so "target" has to
  // come last. A missing path counts as success because the wanted state is already reached, while
  // a folder with content is refused and kept.
  const Case cases[] = {{"link", true, true},        {"dangling", true, true},
                        {"emptyFolder", true, true}, {"fullFolder", false, false},
                        {"missing", true, true},     {"target", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileUtils::deleteFile(path(c.name)), c.result);
    // Without following links, "dangling" is seen as present until the link itself is removed; a
    // following check would call it gone even if the delete had done nothing.
    EXPECT_EQ(!pathExists(path(c.name), LinkRule::kNoFollow), c.gone);
    if (std::string(c.name) == "link") {
      EXPECT_EQ(kpstest::readFile(path("target")), "t");
    }
  }
}

// ---- Copies and renames ----

TEST_F(FileUtilsTest, CopyFileRules) {
  struct Case {
    const char* label;
    bool srcIsFolder;
    bool dstExists;
    bool overwrite;
    bool result;
    const char* dstContent;  // content of dst/file or dst afterwards
  };
  // Overwriting applies to files. A folder is not merged into or put over an existing folder even
  // with the flag set, and the old content has to survive the refusal.
  const Case cases[] = {
      {"file onto nothing", false, false, false, true, "new"},
      {"file onto file", false, true, false, false, "old"},
      {"file onto file, overwrite", false, true, true, true, "new"},
      {"folder onto nothing", true, false, false, true, "new"},
      {"folder onto folder, overwrite", true, true, true, false, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)FileUtils::deleteFolder(path("copy"), true);
    const std::string src = path("copy/src");
    // In the rows where the destination does not exist, "copy/out" does not exist either, so a
    // success also shows that the copy creates missing parent folders.
    const std::string dst = path("copy/out/dst");
    if (c.srcIsFolder) {
      kpstest::writeFile(src + "/file", "new");
      if (c.dstExists) kpstest::writeFile(dst + "/file", "old");
    } else {
      kpstest::writeFile(src, "new");
      if (c.dstExists) kpstest::writeFile(dst, "old");
    }
    RecordingLogger logger;
    EXPECT_EQ(FileUtils::copyFile(src, dst, c.overwrite, false, false, &logger), c.result);
    EXPECT_EQ(kpstest::readFile(c.srcIsFolder ? dst + "/file" : dst), c.dstContent);
    // The error line has to appear exactly when the copy fails, so the refusal to overwrite is
    // logged too and a success stays silent.
    EXPECT_EQ(logger.has(ruxe::kLogLevelError,
                         "Error Failed to copy src file '" + src + "' to dst file '" + dst + "'."),
              !c.result);
  }
}

TEST_F(FileUtilsTest, CopyWithOverwriteNeverLosesTheDestination) {
  // Onto itself, in every spelling: the file stays as it was.
  kpstest::writeFile(path("self/file.txt"), "mine");
  // These spellings differ as texts but name one file. A copy that cleared the destination first
  // would destroy its own source, so sameness has to be found by more than comparing the two
  // texts.
  for (const std::string& dst :
       {path("self/file.txt"), path("self//file.txt"), path("self/./file.txt")}) {
    SCOPED_TRACE(dst);
    EXPECT_TRUE(FileUtils::copyFile(path("self/file.txt"), dst, true, false, false));
    EXPECT_EQ(kpstest::readFile(path("self/file.txt")), "mine");
  }
  EXPECT_EQ(entriesOf(path("self")), std::vector<std::string>{"file.txt"});
  // A destination whose name is as long as a name may be is replaced too.
  const std::string longName(255, 'l');
  kpstest::writeFile(path("long/" + longName), "old");
  kpstest::writeFile(path("long/src"), "new");
  EXPECT_TRUE(FileUtils::copyFile(path("long/src"), path("long/" + longName), true, false, false));
  EXPECT_EQ(kpstest::readFile(path("long/" + longName)), "new");

  // A copy that fails half-way (a file-size limit stands in for a full disk) keeps the old
  // destination whole and leaves no temporary copy beside it.
  const std::string big(4 * 1024 * 1024, 'n');
  kpstest::writeFile(path("half/src.bin"), big);
  kpstest::writeFile(path("half/dst.bin"), "old destination");
  // This runs in a child because both the ignored signal and the lowered limit apply to a whole
  // process, and a lowered hard limit cannot be raised again without privileges. With SIGXFSZ
  // ignored, the write past the limit returns an error and does not kill the child. Code 0 means
  // the copy failed as wanted, 2 that the limit could not be set, and 3 that the copy wrongly
  // succeeded.
  const int code = runInChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 1024 * 1024;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return FileUtils::copyFile(path("half/src.bin"), path("half/dst.bin"), true, false, false) ? 3
                                                                                               : 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(kpstest::readFile(path("half/dst.bin")), "old destination");
  std::vector<std::string> left = entriesOf(path("half"));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dst.bin", "src.bin"}));

  // A reader holding the old destination open keeps reading the old content; the name shows
  // the whole new one.
  const int reader = ::open(path("half/dst.bin").c_str(), O_RDONLY);
  ASSERT_NE(reader, -1);
  ASSERT_TRUE(FileUtils::copyFile(path("half/src.bin"), path("half/dst.bin"), true, false, false));
  // Exactly the 15 characters of "old destination", with no room for a terminating zero, which is
  // why the text is built with an explicit length below.
  char head[15] = {};
  EXPECT_EQ(::read(reader, head, sizeof head), static_cast<ssize_t>(sizeof head));
  EXPECT_EQ(std::string(head, sizeof head), "old destination");
  ::close(reader);
  EXPECT_EQ(kpstest::readFile(path("half/dst.bin")), big);
}

TEST_F(FileUtilsTest, CopyKeepsLinksAsLinksAndModes) {
  kpstest::writeFile(path("outside/secret"), "s");
  kpstest::writeFile(path("src/bin/tool"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(path("src/bin/tool").c_str(), 0755), 0);
  // A relative target and, on the next line, an absolute one that leads out of the tree. Both have
  // to be copied as links with their target text unchanged.
  ASSERT_EQ(::symlink("bin/tool", path("src/relative").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside").c_str(), path("src/out").c_str()), 0);
  // The source keeps its own name inside the destination folder, so the copy is found at
  // "dest/src". The folder "dest" does not exist before the call.
  ASSERT_TRUE(FileUtils::copyFileToFolder(path("src"), path("dest"), false));
  // readlink adds no terminating zero. The zeroed buffer and the size less one guarantee that
  // there is one for the text comparison.
  char target[256] = {};
  ASSERT_GT(::readlink(path("dest/src/relative").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "bin/tool");
  struct stat info {};
  // lstat looks at the link itself; stat would report the folder behind it and hide whether a link
  // or a tree was copied.
  ASSERT_EQ(::lstat(path("dest/src/out").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));  // the outside tree was not copied in
  ASSERT_EQ(::stat(path("dest/src/bin/tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  EXPECT_FALSE(FileUtils::copyFileToFolder("noslash", path("dest"), false));
}

TEST_F(FileUtilsTest, FailedCopyLeavesNoHalfTree) {
  // The ordinary file can be copied and the pipe cannot. The pipe's name sorts last, so a walk in
  // name order has already copied a.txt when it fails, and that part has to be removed again.
  kpstest::writeFile(path("src/a.txt"), "a");
  ASSERT_EQ(::mkfifo(path("src/zz-pipe").c_str(), 0600), 0);  // cannot be copied
  EXPECT_FALSE(FileUtils::copyFile(path("src"), path("dst"), false));
  EXPECT_FALSE(pathExists(path("dst"), LinkRule::kNoFollow));
}

TEST_F(FileUtilsTest, RenamePathLogsFailures) {
  kpstest::writeFile(path("from"), "f");
  RecordingLogger logger;
  EXPECT_TRUE(FileUtils::renamePath(path("from"), path("to"), true, &logger));
  EXPECT_EQ(kpstest::readFile(path("to")), "f");
  // The first rename took the source away, so this one fails because the path does not exist,
  // which is error 2 in the expected line.
  EXPECT_FALSE(FileUtils::renamePath(path("from"), path("to2"), true, &logger));
  EXPECT_TRUE(logger.has(ruxe::kLogLevelError, "Failed to rename Error code (2:"));
  EXPECT_TRUE(logger.has(ruxe::kLogLevelError, "the directory from " + path("from")));
}

TEST_F(FileUtilsTest, FindExistingAncestor) {
  kpstest::makeFolders(path("a/b"));
  // The search goes up until something exists: "a/b/c/d" and "a/b/c" are missing, so "a/b" is the
  // answer. A path that exists is its own answer. A relative path with no existing part ends at
  // ".", and an empty path stays empty.
  EXPECT_EQ(FileUtils::findExistingAncestor(path("a/b/c/d")), path("a/b"));
  EXPECT_EQ(FileUtils::findExistingAncestor(path("a")), path("a"));
  EXPECT_EQ(FileUtils::findExistingAncestor("kps-no-such/x"), ".");
  EXPECT_EQ(FileUtils::findExistingAncestor(""), "");
}

}  // namespace
