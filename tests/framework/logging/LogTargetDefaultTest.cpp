// The file log target: the line layout, level filter, token rule, credential masking, level
// markers, file and folder creation without following links, and the log component functions.

#include "framework/logging/LogTargetDefault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/logging/LogFunctions.h"
#include "framework/logging/LogManager.h"
#include "platform/Users.h"
#include "tests/framework/logging/LogTestSupport.h"
#include "tests/support/TestRoot.h"

namespace {

namespace fs = std::filesystem;
using kpstest::ParsedLine;
using ruxe::LogTargetDefault;

// The format attribute goes on a declaration of its own because GCC does not accept it on a
// function definition. The format string is parameter 3 and its arguments start at 4, so the
// compiler checks each call as it checks printf.
bool logFormatted(LogTargetDefault& target, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
bool logFormatted(LogTargetDefault& target, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The six fields get different values so that a test can tell if two columns of the line were
  // swapped. The argument list is passed by pointer. The tests that have no arguments pass null
  // there instead.
  const bool ok = target.log(level, "f1", "f2", "f3", "f4", "f5", "f6", format, &args, true);
  va_end(args);
  return ok;
}

class LogTargetDefaultTest : public kpstest::RootTest {
 protected:
  // The sets are found again through ftok(), which needs the log file to exist, so they are
  // removed here while the test root still stands. removeAll() also clears its lists, so its
  // second run from the destructor of sets_ does nothing.
  void TearDown() override { sets_.removeAll(); }

  // An explicit log folder, apart from the console user's default one, so tests that only need a
  // file do not touch the default folders.
  std::string folder() {
    const std::string path = root_ / "/logs";
    kpstest::makeFolders(path);
    return path;
  }

  // A started target at level on folder()/name.
  std::unique_ptr<LogTargetDefault> startTarget(const std::string& name, int level) {
    auto target = std::make_unique<LogTargetDefault>("T");
    // EXPECT is used because the fatal ASSERT macros only compile in a function that returns void,
    // and this one returns the target.
    EXPECT_TRUE(target->setLogFile(name.c_str(), folder().c_str()));
    target->setLevel(level);
    EXPECT_TRUE(target->start());
    // Only the path is recorded here. The semaphore set is looked up from it later, when the test
    // ends.
    sets_.addPath(target->getPath(), ruxe::kLogFileSemaphoreProjectId);
    return target;
  }

  kpstest::SemaphoreSets sets_;
};

TEST_F(LogTargetDefaultTest, LineLayoutLevelFilterAndTokenRule) {
  const char* const kContext[6] = {"", "ZQU", "KPS", "KPS", "", ""};
  const char* const kNulls[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  const char* const kFull[6] = {"a", "b", "c", "d", "Class::method", "detail"};
  const std::string kToken = "Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln";
  // levelName and shown are compared only when written is true, so the rows for dropped lines
  // leave them empty.
  struct Row {
    const char* label;
    int targetLevel;
    int lineLevel;
    const char* const* fields;
    std::string message;
    bool written;
    const char* levelName;
    std::string shown;
  };
  // A line is written when its level is at least the target's: 35 passes 30 and fails 40. A level
  // without a name of its own is shown as ALL. The filter looks at the level the caller gave: a
  // token at 20 is dropped by a target at 30, although a token line that passes is shown as WARN,
  // which is 40.
  const Row rows[] = {
      {"info at info", 30, 30, kContext, "hello", true, "INFO", "hello"},
      {"unnamed level 35 passes 30", 30, 35, kContext, "mid", true, "ALL", "mid"},
      {"unnamed level 35 dropped at 40", 40, 35, kContext, "mid", false, "", ""},
      {"debug dropped at info", 30, 20, kContext, "dbg", false, "", ""},
      {"trace at trace", 10, 10, kFull, "t", true, "TRACE", "t"},
      {"fatal", 10, 60, kFull, "f", true, "FATAL", "f"},
      {"none", 30, 70, kFull, "n", true, "NONE", "n"},
      {"null fields are empty", 30, 50, kNulls, "e", true, "ERROR", "e"},
      {"token at info shown as warn", 30, 30, kContext, kToken, true, "WARN",
       ruxe::kLogTokenMessage},
      {"token at debug dropped", 30, 20, kContext, kToken, false, "", ""},
      {"text is not a format", 30, 30, kContext, "100% %s %n", true, "INFO", "100% %s %n"},
      {"password masked", 30, 40, kContext, "login <password>pw</password> done", true, "WARN",
       "login <password>****</password> done"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new file for each row keeps earlier lines out of the count below.
    auto target = startTarget("row" + std::to_string(index++) + ".log", row.targetLevel);
    // log() returns true for a line dropped by the filter too, so its result does not tell whether
    // anything was written. With a null argument list the message is taken as finished text, which
    // is why "100% %s %n" must come out unchanged.
    EXPECT_TRUE(target->log(row.lineLevel, row.fields[0], row.fields[1], row.fields[2],
                            row.fields[3], row.fields[4], row.fields[5], row.message.c_str(),
                            nullptr, true));
    // The file is read before stop(), so the line has to be in it as soon as log() returns.
    const std::vector<std::string> lines = kpstest::readLines(target->getPath());
    target->stop();
    if (!row.written) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // The fatal form is needed because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine parsed;
    ASSERT_TRUE(kpstest::parseLine(lines[0], parsed)) << lines[0];
    EXPECT_EQ(parsed.level, row.levelName);
    // A null field must appear as an empty column. It is turned into "" here because building a
    // std::string from a null pointer is undefined.
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(parsed.fields[static_cast<std::size_t>(i)],
                row.fields[i] != nullptr ? row.fields[i] : "");
    }
    // The line carries the kernel's thread id, which is not the value of pthread_self() or
    // std::thread::id.
    EXPECT_EQ(parsed.threadId, std::to_string(static_cast<long>(::syscall(SYS_gettid))));
    EXPECT_EQ(parsed.message, row.shown);
  }
}

TEST_F(LogTargetDefaultTest, FormatsArgumentsAndCutsLongMessages) {
  auto target = startTarget("format.log", 30);
  logFormatted(*target, 30, "value %d of %s", 7, "seven");
  // The expected text is exactly kLogMaxMessageChars long, so a cut one character early or late
  // fails the test.
  const std::string longText(5000, 'x');
  logFormatted(*target, 30, "%s", longText.c_str());
  // The cut happens after masking, so a value at the cut is still masked.
  const std::string secret = "<password>" + std::string(5000, 's') + "</password>";
  // Cutting first would lose the closing tag, and an element without one is left as it is, so part
  // of the value would reach the file.
  logFormatted(*target, 30, "%s", secret.c_str());
  const std::vector<std::string> lines = kpstest::readLines(target->getPath());
  ASSERT_EQ(lines.size(), 3u);
  ParsedLine parsed;
  ASSERT_TRUE(kpstest::parseLine(lines[0], parsed));
  EXPECT_EQ(parsed.message, "value 7 of seven");
  EXPECT_EQ(parsed.fields, (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5", "f6"}));
  ASSERT_TRUE(kpstest::parseLine(lines[1], parsed));
  EXPECT_EQ(parsed.message, std::string(ruxe::kLogMaxMessageChars, 'x'));
  ASSERT_TRUE(kpstest::parseLine(lines[2], parsed));
  EXPECT_EQ(parsed.message, "<password>****</password>");
}

TEST_F(LogTargetDefaultTest, ThreadIdHiddenOnSystemsUpTo10_5) {
  struct Row {
    const char* version;
    bool shown;
  };
  // The parts of the version are compared as numbers: 9.4 comes before 10.5, although as text "9"
  // sorts after "1". A third part does not lift 10.5.8 above the limit.
  const Row rows[] = {{"10.5", false}, {"10.5.8", false}, {"9.4", false},
                      {"10.6", true},  {"11.0", true},    {"14.2.1", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    ::setenv("KPS_OS_VERSION", row.version, 1);
    // The variable is set only while the target is being built and the checks come after it is
    // unset, so the version has to be taken in by the end of construction.
    auto target = std::make_unique<LogTargetDefault>("T");
    ::unsetenv("KPS_OS_VERSION");
    EXPECT_EQ(target->showsThreadId(), row.shown);
    ASSERT_TRUE(target->setLogFile((std::string(row.version) + ".log").c_str(), folder().c_str()));
    ASSERT_TRUE(target->start());
    sets_.addPath(target->getPath(), ruxe::kLogFileSemaphoreProjectId);
    target->log(30, "", "", "", "", "", "", "m", nullptr, true);
    const std::vector<std::string> lines = kpstest::readLines(target->getPath());
    ASSERT_EQ(lines.size(), 1u);
    ParsedLine parsed;
    ASSERT_TRUE(kpstest::parseLine(lines[0], parsed)) << lines[0];
    // A hidden thread id leaves its column empty but keeps the separators. parseLine() still needs
    // all seven of them, so the layout is the same on each system.
    EXPECT_EQ(parsed.threadId.empty(), !row.shown);
    EXPECT_EQ(parsed.message, "m");
  }
}

TEST(LogMaskCredentials, MasksEveryKeyInAnyCase) {
  struct Row {
    const char* label;
    const char* in;
    const char* out;
  };
  // The mask is four asterisks whatever the length of the value, so "a" and "bb" look alike
  // afterwards. The tags keep the case they were written in. An empty element gets no mask, and
  // the search goes on past it to a later element of the same key.
  const Row rows[] = {
      {"two passwords, one in capitals", "<password>a</password> and <PASSWORD>b</PASSWORD>",
       "<password>****</password> and <PASSWORD>****</PASSWORD>"},
      {"empty element unchanged", "<password></password>", "<password></password>"},
      {"closing tag before opening tag", "</user> then <user>bob", "</user> then <user>bob"},
      {"user does not match username", "<user>bob</user><username>bobby</username>",
       "<user>****</user><username>****</username>"},
      {"mixed case key", "<Proxy-Password>p</proxy-PASSWORD>",
       "<Proxy-Password>****</proxy-PASSWORD>"},
      {"attributes do not match", "<password a='1'>x</password>", "<password a='1'>x</password>"},
      {"repeated elements", "<password>a</password><password>bb</password>",
       "<password>****</password><password>****</password>"},
      {"every key",
       "<proxyusername>1</proxyusername><proxy-user>2</proxy-user><proxyuser>3</proxyuser>"
       "<user>4</user><username>5</username><proxy-password>6</proxy-password>"
       "<proxypassword>7</proxypassword><password>8</password>",
       "<proxyusername>****</proxyusername><proxy-user>****</proxy-user>"
       "<proxyuser>****</proxyuser><user>****</user><username>****</username>"
       "<proxy-password>****</proxy-password><proxypassword>****</proxypassword>"
       "<password>****</password>"},
      {"no credentials", "plain <other>x</other>", "plain <other>x</other>"},
      {"empty then filled", "<user></user><user>x</user>", "<user></user><user>****</user>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(ruxe::logMaskCredentials(row.in), row.out);
  }
}

TEST(LogAccessToken, NeedsEyJThenDotEyJ) {
  struct Row {
    const char* text;
    bool token;
  };
  // The text needs "eyJ" and, somewhere after it, ".eyJ"; other characters may stand between them.
  // In ".eyJ then eyJ" the part with the dot comes first, so the order is wrong and the text is no
  // token.
  const Row rows[] = {{"eyJa.eyJb.c", true}, {"x eyJ y .eyJ z", true}, {"eyJ only", false},
                      {"abc.eyJ", false},    {".eyJ then eyJ", false}, {"", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ruxe::logHasAccessToken(row.text), row.token);
  }
}

TEST_F(LogTargetDefaultTest, LevelMarkersOfTheConsoleUsersLogFolder) {
  // asked is the level given to setLevel() and level is what getLevel() must then return.
  struct Row {
    const char* label;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    int asked;
    int level;
  };
  // A marker can only lower the number: a debug marker turns 30 into 20 but leaves 10 alone. The
  // log's own marker is taken before zqu.trace, so with both present 30 becomes 20, while
  // zqu.trace by itself takes 50 down to 10.
  const Row rows[] = {
      {"no marker", {}, {}, 40, 40},
      {"own trace marker", {"VCA.trace"}, {}, 60, 10},
      {"own debug marker wins over zqu.trace", {"VCA.debug", "zqu.trace"}, {}, 30, 20},
      {"own debug marker never raises the level", {"VCA.debug", "zqu.trace"}, {}, 10, 10},
      {"zqu.debug never raises the level", {"zqu.debug"}, {}, 10, 10},
      {"zqu.debug lowers info", {"zqu.debug"}, {}, 30, 20},
      {"zqu.trace", {"zqu.trace"}, {}, 50, 10},
      {"other file's marker", {"TRW.trace"}, {}, 30, 30},
      {"a folder is no marker", {}, {"VCA.trace"}, 30, 30},
  };
  const std::string logs = kpstest::logsFolder(root_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::error_code ec;
    // Markers of the previous row would change this row's level, so the whole folder is made anew.
    fs::remove_all(logs, ec);
    kpstest::makeFolders(logs);
    // The marker is an empty file, so its name and its being a regular file are what count.
    for (const std::string& name : row.files) kpstest::writeFile(logs + "/" + name, "");
    for (const std::string& name : row.folders) kpstest::makeFolders(logs + "/" + name);
    LogTargetDefault target("T");
    // The log lies in folder() while the markers lie in the console user's log folder. The log's
    // name picks the marker, VCA.log giving VCA.trace, but its folder does not say where to look.
    ASSERT_TRUE(target.setLogFile("VCA.log", folder().c_str()));
    target.setLevel(row.asked);
    EXPECT_EQ(target.getLevel(), row.level);
  }
}

TEST_F(LogTargetDefaultTest, FileNameWithFolderPartDisablesTheTarget) {
  LogTargetDefault target("T");
  // A name with a slash is refused even though its folder is valid. The refusal lasts: start() and
  // registerTarget() fail on the same target afterwards.
  EXPECT_FALSE(target.setLogFile("a/b.log", folder().c_str()));
  EXPECT_FALSE(target.start());
  EXPECT_FALSE(ruxe::LogManager::getInstance()->registerTarget(&target));
  // The target lives on the stack, so an entry left in the manager after the failed registration
  // would point to a dead object.
  EXPECT_TRUE(ruxe::LogManager::getInstance()->targetsOf("T").empty());
  EXPECT_FALSE(fs::exists(folder() + "/a"));
}

TEST_F(LogTargetDefaultTest, DefaultFolderBelongsToTheConsoleUserAndIsNotWorldWritable) {
  LogTargetDefault target("T");
  // An empty folder argument selects the default folder. Folders and file must exist after this
  // call alone, since the target is never started here.
  ASSERT_TRUE(target.setLogFile("VCA.log", ""));
  const std::string expected = kpstest::defaultLogFolder(root_) + "/VCA.log";
  EXPECT_EQ(target.getPath(), expected);
  struct Row {
    std::string path;
    mode_t mode;
  };
  const std::string logs = kpstest::logsFolder(root_);
  // The modes are compared exactly, so the process's umask must not show in them: under a umask of
  // 022 a plain create with 0666 would give 0644.
  const Row rows[] = {
      {logs, 0700}, {logs + "/Cirrova", 0755}, {logs + "/Cirrova/VCA", 0755}, {expected, 0666}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    struct stat info {};
    // lstat() looks at the entry itself, so a link in its place would not pass as a folder or
    // file. The mask 07777 drops the file type and keeps the permission, set-id and sticky bits.
    ASSERT_EQ(::lstat(row.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, row.mode);
    EXPECT_EQ(info.st_uid, ::geteuid());
  }
}

TEST_F(LogTargetDefaultTest, FoldersCreatedAsRootAreGivenToTheConsoleUser) {
  if (!kpstest::runningAsRoot()) GTEST_SKIP() << "giving folders to another user needs root";
  kps::platform::UserInfo nobody;
  if (!kps::platform::lookupUser("nobody", nobody)) GTEST_SKIP() << "no user nobody";
  ::setenv("KPS_CONSOLE_USER", "nobody", 1);
  LogTargetDefault target("T");
  // The result is kept and checked only after the console user is put back. A failed ASSERT
  // returns at once and would leave later tests running for "nobody".
  const bool set = target.setLogFile("VCA.log", "");
  ::setenv("KPS_CONSOLE_USER", root_.userName().c_str(), 1);
  ASSERT_TRUE(set);
  const std::string logs = root_ / "/Users/nobody/Library/Logs";
  // Each folder created on the way is checked, since giving away only the last one would leave its
  // parents owned by root.
  for (const std::string& path : {logs, logs + "/Cirrova", logs + "/Cirrova/VCA"}) {
    SCOPED_TRACE(path);
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, nobody.uid);
    EXPECT_EQ(info.st_mode & 0002, 0u);
  }
}

TEST_F(LogTargetDefaultTest, LinksAreNeverFollowed) {
  const std::string victim = root_ / "/victim.txt";
  kpstest::writeFile(victim, "precious");
  const std::string logs = kpstest::logsFolder(root_);
  kpstest::makeFolders(logs);
  const std::string victimFolder = root_ / "/elsewhere";
  kpstest::makeFolders(victimFolder);

  // A link planted at the log's own name.
  const std::string linked = folder() + "/linked.log";
  ASSERT_EQ(::symlink(victim.c_str(), linked.c_str()), 0);
  LogTargetDefault byFile("T");
  // The link leads to an existing, writable file, so an ordinary open would succeed. The refusal
  // has to come from the check for links.
  EXPECT_FALSE(byFile.setLogFile("linked.log", folder().c_str()));
  EXPECT_FALSE(byFile.start());

  // A link planted in place of the default folder.
  ASSERT_EQ(::symlink(victimFolder.c_str(), (logs + "/Cirrova").c_str()), 0);
  LogTargetDefault byFolder("T");
  EXPECT_FALSE(byFolder.setLogFile("VCA.log", ""));
  // Following the link would have created the VCA folder in here.
  EXPECT_TRUE(fs::is_empty(victimFolder));

  // A link planted at a backup's name.
  kpstest::writeFile(folder() + "/source.log", "data");
  const std::string backup = folder() + "/backup.log";
  ASSERT_EQ(::symlink(victim.c_str(), backup.c_str()), 0);
  // The link stands at the destination, where a plain copy would overwrite the file it points to.
  EXPECT_FALSE(ruxe::logCopyFile(folder() + "/source.log", backup));
  // This one check covers both the link at the log's name and the link at the backup's name, as
  // both lead to this file.
  EXPECT_EQ(kpstest::readFile(victim), "precious");
}

TEST_F(LogTargetDefaultTest, AFolderSwappedForALinkLaterIsNotFollowed) {
  // Another folder with a large file of the log's name, which a rotation would copy and empty.
  const std::string victimFolder = root_ / "/elsewhere";
  kpstest::makeFolders(victimFolder);
  kpstest::writeFile(victimFolder + "/VCA.log", "precious");
  // truncate() lengthens the file to 10485760 bytes. The new part reads as zeros and the word at
  // the start stays, so the checks at the end can see both a lost size and changed content.
  ASSERT_EQ(::truncate((victimFolder + "/VCA.log").c_str(), 10 * 1024 * 1024), 0);

  struct Row {
    const char* label;
    bool startFirst;
  };
  const Row rows[] = {{"swapped before the start", false},
                      {"swapped while started, then reopened", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LogTargetDefault target("T");
    // This succeeds on a real folder, so a check made only here would miss the later swap. start()
    // has to look at the folders again.
    ASSERT_TRUE(target.setLogFile("VCA.log", ""));
    sets_.addPath(target.getPath(), ruxe::kLogFileSemaphoreProjectId);
    if (row.startFirst) {
      ASSERT_TRUE(target.start());
    }
    // The console user replaces the product folder with a link.
    const std::string product = kpstest::defaultLogFolder(root_);
    fs::remove_all(product);
    ASSERT_EQ(::symlink(victimFolder.c_str(), product.c_str()), 0);
    // In the second row the target is already started, and this call must fail as well instead of
    // reopening the log through the link.
    EXPECT_FALSE(target.start());
    // The call is made although the start failed, to show that a line logged in that state does
    // not land in the other folder.
    target.log(30, "", "", "", "", "", "", "nothing reaches the other folder", nullptr, true);
    target.stop();
    // remove() deletes the link and not the folder behind it, which clears the place for the next
    // row's real folder.
    fs::remove(product);
  }
  EXPECT_EQ(fs::file_size(victimFolder + "/VCA.log"), 10u * 1024 * 1024);
  EXPECT_EQ(kpstest::readFile(victimFolder + "/VCA.log").substr(0, 8), "precious");
  // The single entry is the large file itself, so no backup was made beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(victimFolder), fs::directory_iterator()), 1);
}

TEST(LogFunctions, PathPieces) {
  struct Row {
    const char* path;
    const char* extension;
    const char* withoutExtension;
    const char* replacedByTrace;
    const char* baseName;
    const char* parent;
  };
  // Only a dot in the last part of the path counts, so "/a.b/VCA" has no extension, and only the
  // last one is taken: "x.tar.gz" gives "gz". The parent of a file directly under the root is "/",
  // while a bare name has an empty parent.
  const Row rows[] = {
      {"/a/VCA.log", "log", "/a/VCA", "/a/VCA.trace", "VCA.log", "/a"},
      {"/a.b/VCA", "", "/a.b/VCA", "/a.b/VCA.trace", "VCA", "/a.b"},
      {"x.tar.gz", "gz", "x.tar", "x.tar.trace", "x.tar.gz", ""},
      {"/VCA.log", "log", "/VCA", "/VCA.trace", "VCA.log", "/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string extension;
    ruxe::logGetPathExtension(row.path, extension);
    EXPECT_EQ(extension, row.extension);
    std::string path = row.path;
    ASSERT_TRUE(ruxe::logDeletePathExtension(path));
    EXPECT_EQ(path, row.withoutExtension);
    // The functions change the string in place, so each one starts from the row's path again.
    path = row.path;
    // Without an extension to replace, the new one is added: "/a.b/VCA" becomes "/a.b/VCA.trace".
    ASSERT_TRUE(ruxe::logReplacePathExtension(path, "trace"));
    EXPECT_EQ(path, row.replacedByTrace);
    std::string base;
    ASSERT_TRUE(ruxe::logGetBaseName(row.path, base));
    EXPECT_EQ(base, row.baseName);
    path = row.path;
    ASSERT_TRUE(ruxe::logDeleteLastPathComponent(path));
    EXPECT_EQ(path, row.parent);
  }
  EXPECT_TRUE(ruxe::logIsPlainFileName("VCA.log"));
  EXPECT_FALSE(ruxe::logIsPlainFileName("a/VCA.log"));
  EXPECT_FALSE(ruxe::logIsPlainFileName(""));
}

TEST(LogFunctions, FormatMessageKeepsRoomForTheTerminator) {
  char buffer[8];
  va_list* none = nullptr;
  // A null argument list yields length 0 even though the format has text.
  EXPECT_EQ(ruxe::logFormatMessage(buffer, sizeof buffer, "abc", none), 0);
  // A va_list can only be made inside a variadic function, and C++ has no nested functions, so a
  // static member of a local struct does the job.
  struct Helper {
    static int format(char* out, std::size_t size, const char* fmt, ...) {
      va_list args;
      va_start(args, fmt);
      const int n = ruxe::logFormatMessage(out, size, fmt, &args);
      va_end(args);
      return n;
    }
  };
  // The return value is the length stored, not the length wanted as with snprintf(). Of the 8
  // bytes, 6 hold text and the terminator follows at index 6.
  EXPECT_EQ(Helper::format(buffer, sizeof buffer, "%s", "0123456789"), 6);
  EXPECT_STREQ(buffer, "012345");
}

}  // namespace
