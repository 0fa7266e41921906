/*
 * Builds ZIP archives, extracts them through UnzipHandler into a test's own root folder, and
 * compares what landed on disk, what was reported and what was logged. Well-formed archives come
 * from ZipBuilder; rawZip writes those whose headers must disagree with their data or share it.
 * The fixture shortens the handler's retries, provides one archive path, one destination and an
 * outside folder that must stay untouched, and restores the default timings afterwards. Tests that
 * extract repeatedly mostly switch destinations, so that leftovers of one run cannot satisfy the
 * checks of the next. A Recorder passed as callback context keeps the progress reports and
 * supplies the answers that steer an extraction.
 */
#include "framework/unzip/UnzipHandler.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/unzip/AppleDouble.h"
#include "framework/unzip/UnzipTimings.h"
#include "platform/FileOps.h"
#include "platform/Xattr.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/TestRoot.h"
#include "tests/support/ZipBuilder.h"

#include <zlib.h>

namespace {

using kps::platform::LinkRule;
using kps::platform::pathExists;
using kpstest::RecordingLogger;
using kpstest::ZipBuilder;
using ruxe::UnzipHandler;
using ruxe::UnzipProgress;

// lstat describes a link itself, not what it points to. The mask 07777 keeps the set-user-ID,
// set-group-ID and sticky bits, so a test notices when one of them survives. For a missing path a
// test failure is recorded and the zeroed info yields 0.
mode_t permissionsOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// readlink writes no terminating zero, so the string is built from the returned length. A missing
// path or one that is not a link gives an empty string; a target longer than 4096 bytes would come
// back cut.
std::string linkTarget(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<std::size_t>(n));
}

// Every path below folder (relative), sorted.
void listTree(const std::string& folder, const std::string& prefix, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  // A folder that does not exist lists as empty, so an expected empty tree also holds when the
  // destination was never created.
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(prefix + name);
    struct stat info {};
    // With lstat a link to a folder is listed but not entered, so nothing behind a link shows up
    // in the tree and a link loop cannot recurse forever.
    if (::lstat((folder + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      listTree(folder + "/" + name, prefix + name + "/", out);
    }
  }
  ::closedir(dir);
  // Each level sorts the whole list gathered so far; the outermost call sorts last and fixes the
  // final order. It is byte order, so "__MACOSX" comes before "dir", and "dir" before
  // "dir/file.txt".
  std::sort(out.begin(), out.end());
}
std::vector<std::string> tree(const std::string& folder) {
  std::vector<std::string> out;
  listTree(folder, "", out);
  return out;
}

// The mask can only be read by setting it, so it is 0 for a moment and then put back. A file
// created by another thread in between would get unmasked permissions.
mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Records every report; answers from a script keyed by state and name.
struct Recorder {
  // Holds the name as its own string, so reports can be examined after the extraction has
  // returned.
  struct Report {
    std::uint32_t state;
    std::string name;
    bool isFolder;
  };
  std::vector<Report> reports;
  // Answers 0, go on, until a test replaces it.
  std::function<int(const UnzipProgress&)> answer = [](const UnzipProgress&) { return 0; };

  // A plain function pointer carries no object, so the Recorder travels as the context given to
  // setProgressCallback and must live as long as the handler may report. The report is stored
  // before the answer is computed, so one that is answered with an abort is recorded too. A null
  // name is recorded as an empty string.
  static int callback(UnzipProgress* p) {
    auto* self = static_cast<Recorder*>(p->context);
    self->reports.push_back({p->state, p->name != nullptr ? p->name : "", p->isFolder});
    return self->answer(*p);
  }
};

// Hostile archives written byte by byte: the central directory may declare sizes and CRCs other
// than the data holds, and several central entries may point at one local entry.
struct RawLocal {
  std::string name;
  std::string compressed;  // the data as stored
  bool deflated = true;
  // Written into both headers as given and not compared with the data, which lets a test declare
  // the checksum of other content.
  std::uint32_t crc = 0;
  std::uint32_t declaredSize = 0;  // uncompressed size written into both headers
};
struct RawCentral {
  std::string name;  // must have the local entry's name length (minizip compares them)
  // Index into the list of local entries. Several central entries may hold the same index and then
  // share one piece of data.
  std::size_t local = 0;
};

// ZIP numbers are little-endian, so the low byte goes first; bits above the lowest 16 are dropped.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}
// Low half first, then high half: 0x04034b50 becomes the bytes 50 4b 03 04, which is "PK" followed
// by 3 and 4.
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

std::string rawDeflate(const std::string& data) {
  z_stream stream{};
  // Negative window bits make zlib emit a bare deflate stream without its own header and trailer,
  // the form ZIP method 8 holds.
  EXPECT_EQ(
      deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can reach
  // Z_STREAM_END without a loop for more output. The string is cut to the bytes really produced
  // afterwards.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::uint32_t crcOf(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Writes the local entries, the central directory and the end record in that order, because each
// later part needs offsets of the earlier ones. Nothing is validated: declared size and CRC go out
// as given, while the compressed size is always the real one. Each central entry's index must lie
// within locals.
std::string rawZip(const std::vector<RawLocal>& locals, const std::vector<RawCentral>& centrals) {
  std::string out;
  std::vector<std::uint32_t> offsets;
  for (const RawLocal& l : locals) {
    // Taken before the header is written, since the central directory must point at the signature
    // of the local header.
    offsets.push_back(static_cast<std::uint32_t>(out.size()));
    put32(out, 0x04034b50);
    put16(out, 20);
    // No flags set: sizes and CRC stand in this header, with no data descriptor following the
    // data.
    put16(out, 0);
    put16(out, l.deflated ? 8 : 0);
    put16(out, 0);
    // A DOS date of 1 January 1980: year 0, month 1 shifted left by 5, day 1, which makes 0x21.
    put16(out, 0x21);
    put32(out, l.crc);
    put32(out, static_cast<std::uint32_t>(l.compressed.size()));
    put32(out, l.declaredSize);
    put16(out, static_cast<std::uint32_t>(l.name.size()));
    put16(out, 0);
    out += l.name + l.compressed;
  }
  const std::uint32_t directory = static_cast<std::uint32_t>(out.size());
  for (const RawCentral& c : centrals) {
    const RawLocal& l = locals[c.local];
    put32(out, 0x02014b50);
    // The high byte 3 marks the entry as made on Unix, which gives the upper half of the external
    // attributes its meaning as a file mode.
    put16(out, (3u << 8) | 20u);
    put16(out, 20);
    put16(out, 0);
    put16(out, l.deflated ? 8 : 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, l.crc);
    put32(out, static_cast<std::uint32_t>(l.compressed.size()));
    put32(out, l.declaredSize);
    put16(out, static_cast<std::uint32_t>(c.name.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0);
    // The Unix mode occupies the upper 16 bits of the external attributes.
    put32(out, static_cast<std::uint32_t>(kpstest::kZipFileMode) << 16);
    // Central entries with the same index get the same offset here; this is how one local entry
    // comes to be listed sixteen times.
    put32(out, offsets[c.local]);
    out += c.name;
  }
  // Measured before the end record is appended, so it covers the central entries alone.
  const std::uint32_t directoryBytes = static_cast<std::uint32_t>(out.size()) - directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count appears twice, for this disk and for the whole archive; both are 16 bits wide,
  // so an archive built here can list at most 65535 entries.
  put16(out, static_cast<std::uint32_t>(centrals.size()));
  put16(out, static_cast<std::uint32_t>(centrals.size()));
  put32(out, directoryBytes);
  put32(out, directory);
  put16(out, 0);
  return out;
}

class UnzipHandlerTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    ruxe::UnzipTimings fast;
    // Three attempts without a pause keep failing opens quick. UnopenableFilesAreRetriedThenFail
    // counts its log lines against this number, so the two must change together.
    fast.createAttempts = 3;
    fast.retryPauseMs = 0;
    ruxe::setUnzipTimingsForTesting(fast);
    zip_ = root_ / "/work/package.zip";
    dest_ = root_ / "/work/dest";
    outside_ = root_ / "/work/outside";
    kpstest::makeFolders(root_ / "/work");
    kpstest::makeFolders(outside_);
    handler_.setLogger(&logger_);
  }
  // The timings are set through a free function and not held by the fixture, so the defaults are
  // put back for whatever test runs next.
  void TearDown() override { ruxe::setUnzipTimingsForTesting(ruxe::UnzipTimings()); }

  // Overwrites zip_ and extracts it into the current dest_. Mode -1 leaves each entry its own
  // mode. Mode precedes flatten here, while UnzipHandler::extract takes them the other way round.
  // A failed write is checked with EXPECT because ASSERT cannot be used in a function that returns
  // a value.
  bool extract(const ZipBuilder& zip, std::int64_t mode = -1, bool flatten = false) {
    EXPECT_TRUE(zip.write(zip_));
    return handler_.extract(zip_.c_str(), dest_.c_str(), flatten, mode);
  }

  std::string zip_, dest_, outside_;
  // Declared before handler_ and so destroyed after it: the handler holds a pointer to this
  // logger.
  RecordingLogger logger_;
  UnzipHandler handler_;
};

TEST_F(UnzipHandlerTest, ModesAreKeptWithoutPrivilegeBits) {
  // Entries without a recorded mode keep what creation gives them, which depends on the process's
  // mask, so the expectations are computed from it.
  const mode_t mask = currentUmask();
  ZipBuilder zip;
  zip.folder("bin/", 040700)
      .file("bin/tool", "#!/bin/sh\n", 0104755)
      .file("bin/group", "g", 0102750)
      .file("shared/sticky", "s", 0101777)
      .file("plain.txt", "p", 0100640)
      .file("nomode.txt", "n", 0)
      .folder("open/", 040755)
      .folder("nomode/", 0);
  ASSERT_TRUE(extract(zip));
  struct Case {
    const char* path;
    mode_t expected;
  };
  // With a mask of 022, "nomode.txt" is expected as 0644 and "nomode" as 0755. "shared" has no
  // entry of its own; it exists only as the parent of "shared/sticky" and therefore gets the
  // folder creation mode, not one from the archive.
  const Case cases[] = {
      {"bin", 0700},
      {"bin/tool", 0755},   // set-user-ID dropped
      {"bin/group", 0750},  // set-group-ID dropped
      {"shared/sticky", 0777},
      {"plain.txt", 0640},
      {"nomode.txt", static_cast<mode_t>(0666 & ~mask)},  // no mode recorded: creation mode
      {"open", 0755},
      {"nomode", static_cast<mode_t>(0775 & ~mask)},
      {"shared", static_cast<mode_t>(0775 & ~mask)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(permissionsOf(dest_ + "/" + c.path), c.expected);
  }
  EXPECT_EQ(kpstest::readFile(dest_ + "/bin/tool"), "#!/bin/sh\n");

  // An explicit mode replaces every entry's own, folders' included.
  UnzipHandler other;
  // From 0104750 the file type and the set-user-ID bit must be dropped, leaving 0750. It applies
  // to "nomode.txt" as well, which has no mode to replace.
  ASSERT_TRUE(other.extract(zip_.c_str(), (root_ / "/work/override").c_str(), false, 0104750));
  EXPECT_EQ(permissionsOf(root_ / "/work/override/bin"), 0750u);
  EXPECT_EQ(permissionsOf(root_ / "/work/override/bin/tool"), 0750u);
  EXPECT_EQ(permissionsOf(root_ / "/work/override/nomode.txt"), 0750u);
}

TEST_F(UnzipHandlerTest, LinksAreCreatedLastInPathOrder) {
  ZipBuilder zip;
  // "b-link" comes first in the archive although its target is written later, so archive order and
  // the expected creation order differ.
  zip.link("b-link", "lib/real.txt")
      .link("a/deep/up", "../../lib")
      .file("lib/real.txt", "real")
      .link("a/current", "deep");
  Recorder recorder;
  handler_.setProgressCallback(&Recorder::callback, &recorder);
  ASSERT_TRUE(extract(zip));
  EXPECT_EQ(kpstest::readFile(dest_ + "/b-link"), "real");
  EXPECT_EQ(linkTarget(dest_ + "/a/deep/up"), "../../lib");
  // Reads through the link: "../../lib" counts from "a/deep", climbs to the destination and enters
  // "lib".
  EXPECT_EQ(kpstest::readFile(dest_ + "/a/deep/up/real.txt"), "real");
  EXPECT_EQ(linkTarget(dest_ + "/a/current"), "deep");
  std::vector<std::string> linkReports;
  for (const auto& r : recorder.reports) {
    // "lib/real.txt" is the only regular file, so leaving it out keeps just the links, in the
    // order they were finished.
    if (r.state == ruxe::kUnzipStateEntryDone && r.name != "lib/real.txt") {
      linkReports.push_back(r.name);
    }
  }
  EXPECT_EQ(linkReports, (std::vector<std::string>{"a/current", "a/deep/up", "b-link"}));

  // Answer 1 to the first link report: later links are not created, the result stays true.
  recorder.answer = [](const UnzipProgress& p) {
    // The answer comes with the report that the link is done, so "a/current" itself exists and
    // only the links sorted after it are missing.
    return p.state == ruxe::kUnzipStateEntryDone && std::string(p.name) == "a/current" ? 1 : 0;
  };
  // A fresh destination, as the links of the first run would make the absence checks below fail.
  dest_ = root_ / "/work/dest2";
  ASSERT_TRUE(handler_.extract(zip_.c_str(), dest_.c_str(), false, -1));
  EXPECT_TRUE(pathExists(dest_ + "/a/current", LinkRule::kNoFollow));
  EXPECT_FALSE(pathExists(dest_ + "/a/deep/up", LinkRule::kNoFollow));
  EXPECT_FALSE(pathExists(dest_ + "/b-link", LinkRule::kNoFollow));
}

TEST_F(UnzipHandlerTest, MaliciousArchivesWriteNothingOutside) {
  struct Case {
    const char* label;
    // Receives both paths so that a case can name the outside folder in an entry or place a link
    // in the destination before the extraction begins.
    std::function<void(ZipBuilder&, const std::string& dest, const std::string& outside)> build;
    bool refused = true;  // false: harmless in this form, only nothing may land outside
  };
  const Case cases[] = {
      {"parent at the start", [](ZipBuilder& z, auto&, auto&) { z.file("../outside/x.txt", "x"); }},
      {"parent in the middle",
       [](ZipBuilder& z, auto&, auto&) { z.file("a/../../outside/x.txt", "x"); }},
      {"parent at the end", [](ZipBuilder& z, auto&, auto&) { z.folder("a/..", 040755); }},
      {"backslash parents", [](ZipBuilder& z, auto&, auto&) { z.file("..\\outside\\x.txt", "x"); }},
      {"absolute name",
       [](ZipBuilder& z, auto&, const std::string& outside) { z.file(outside + "/x.txt", "x"); }},
      {"absolute link target",
       [](ZipBuilder& z, auto&, const std::string& outside) { z.link("evil", outside); }},
      {"link climbing out", [](ZipBuilder& z, auto&, auto&) { z.link("a/evil", "../../outside"); }},
      {"link climbing after descending",
       [](ZipBuilder& z, auto&, auto&) { z.link("evil", "a/../../outside"); }},
      {"link through a link",
       [](ZipBuilder& z, auto&, auto&) { z.link("x", "sub").link("x/y", "file"); }, false},
      {"file through a link already in the destination",
       [](ZipBuilder& z, const std::string& dest, const std::string& outside) {
         kpstest::makeFolders(dest);
         // ASSERT returns from this lambda only; the test itself would go on to extract.
         ASSERT_EQ(::symlink(outside.c_str(), (dest + "/pre").c_str()), 0);
         z.file("pre/x.txt", "x");
       }},
      {"file onto a link already in the destination",
       [](ZipBuilder& z, const std::string& dest, const std::string& outside) {
         kpstest::makeFolders(dest);
         // The link dangles, as the outside file does not exist. An open that followed it with
         // permission to create would make the file outside, and the listing of outside_ would
         // show it.
         ASSERT_EQ(::symlink((outside + "/x.txt").c_str(), (dest + "/x.txt").c_str()), 0);
         z.file("x.txt", "x");
       }},
      {"AppleDouble through a link already in the destination",
       [](ZipBuilder& z, const std::string& dest, const std::string& outside) {
         kpstest::makeFolders(dest);
         ASSERT_EQ(::symlink(outside.c_str(), (dest + "/pre").c_str()), 0);
         z.file("__MACOSX/pre/._x.txt", ZipBuilder::appleDouble({{"k", "v"}}));
       }},
      {"name too long", [](ZipBuilder& z, auto&, auto&) { z.file(std::string(1100, 'n'), "x"); }},
      {"AppleDouble naming the destination's parent",
       [](ZipBuilder& z, auto&, auto&) {
         // Removing the "._" prefix leaves "..", so the attributes would go to the folder above
         // the destination.
         z.file("__MACOSX/._..", ZipBuilder::appleDouble({{"kps.evil", "parent"}}));
       }},
      {"AppleDouble naming the destination itself",
       [](ZipBuilder& z, auto&, auto&) {
         // What remains after the prefix is ".", the destination itself.
         z.file("__MACOSX/._.", ZipBuilder::appleDouble({{"kps.evil", "self"}}));
       }},
      {"AppleDouble in a folder naming that folder's parent",
       [](ZipBuilder& z, auto&, auto&) {
         // This one resolves to "sub/..", which is again the destination, reached from a folder
         // that really exists.
         z.folder("sub/").file("__MACOSX/sub/._..", ZipBuilder::appleDouble({{"kps.evil", "up"}}));
       }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Every destination lies directly in /work, beside outside_, so a name such as
    // "../outside/x.txt" would hit the watched folder if it were followed.
    const std::string dest = root_ / ("/work/malicious" + std::to_string(index++));
    ZipBuilder zip;
    c.build(zip, dest, outside_);
    ASSERT_TRUE(zip.write(zip_));
    UnzipHandler handler;
    const bool extracted = handler.extract(zip_.c_str(), dest.c_str(), false, -1);
    if (c.refused) {
      // The result is checked only for cases marked as refused; the checks for stray files and
      // attributes below apply to all of them.
      EXPECT_FALSE(extracted);
    }
    EXPECT_EQ(tree(outside_), std::vector<std::string>{});
    EXPECT_FALSE(pathExists(root_ / "/work/x.txt", LinkRule::kNoFollow));
    EXPECT_FALSE(pathExists(root_ / "/x.txt", LinkRule::kNoFollow));
    // No attributes land on the destination or on the folders around it.
    for (const std::string& folder : {root_ / "/work", dest, dest + "/sub"}) {
      for (const std::string& attribute : kps::platform::listExtendedAttributes(folder)) {
        // Searches for a part of the name, so an attribute stored under a prefix is caught too.
        EXPECT_EQ(attribute.find("kps.evil"), std::string::npos) << folder << " " << attribute;
      }
    }
  }
}

TEST_F(UnzipHandlerTest, ALinkThatCannotBeCreatedFailsTheExtraction) {
  struct Case {
    const char* label;
    std::function<void(ZipBuilder&)> build;
  };
  // Links are made after the other entries, so the name "x" is already taken by a folder or a file
  // when its link's turn comes, and the link must not replace it.
  const Case cases[] = {
      {"an earlier folder entry of that name",
       [](ZipBuilder& z) { z.folder("x/").file("x/inner.txt", "in").link("x", "target"); }},
      {"an earlier file entry of that name",
       [](ZipBuilder& z) { z.file("x", "file").link("x", "target"); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder zip;
    c.build(zip);
    dest_ = root_ / ("/work/linkfail" + std::to_string(index++));
    logger_.clear();
    EXPECT_FALSE(extract(zip));
    EXPECT_TRUE(logger_.hasFormattedPrefix("50|UnzipHandler|Failed to create the symbolic link " +
                                           dest_ + "/x -> target"));
  }
}

TEST_F(UnzipHandlerTest, BrokenArchivesFail) {
  const std::string payload(5000, 'p');
  struct Case {
    const char* label;
    // Changes the finished archive on disk and returns whether that worked. The archive is written
    // anew for each case, so damages do not add up.
    std::function<bool(const std::string& zip)> damage;
    const char* logged;
  };
  const Case cases[] = {
      {"CRC error", [&](const std::string& z) { return ZipBuilder::corruptData(z, payload); },
       "50|UnzipHandler|CRC error in entry data.bin"},
      {"truncated", [](const std::string& z) { return ZipBuilder::truncate(z, 100); }, nullptr},
      {"not a zip",
       [](const std::string& z) {
         kpstest::writeFile(z, "hello");
         return true;
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ZipBuilder zip;
    // data.bin is stored without compression, so its payload stands in the archive byte for byte
    // where the CRC case can alter it.
    zip.add({"data.bin", payload, kpstest::kZipFileMode, true}).file("z.txt", "z");
    ASSERT_TRUE(zip.write(zip_));
    ASSERT_TRUE(c.damage(zip_));
    logger_.clear();
    EXPECT_FALSE(handler_.extract(zip_.c_str(), dest_.c_str(), false, -1));
    // A null message means that only the failure matters, not which line reports it.
    if (c.logged != nullptr) {
      EXPECT_TRUE(logger_.hasFormattedPrefix(c.logged)) << c.logged;
    }
  }
  logger_.clear();
  // An archive without entries (minizip refuses to open one).
  ASSERT_TRUE(ZipBuilder().write(zip_));
  EXPECT_FALSE(handler_.extract(zip_.c_str(), dest_.c_str(), false, -1));
  EXPECT_FALSE(handler_.extract((root_ / "/missing.zip").c_str(), dest_.c_str(), false, -1));
}

TEST_F(UnzipHandlerTest, DataOtherThanDeclaredFailsTheArchive) {
  // One MiB of zeros deflates to very little; sixteen entries sharing it would unpack to 16 MiB
  // from a single piece of data.
  const std::string zeros(1 << 20, '\0');
  std::vector<RawCentral> sharing;
  for (int i = 0; i < 16; ++i) {
    // Pads to two digits, giving "f00" to "f15": all three characters long like the local entry's
    // name, as the length rule of RawCentral demands.
    sharing.push_back({"f" + std::string(i < 10 ? "0" : "") + std::to_string(i), 0});
  }
  struct Case {
    const char* label;
    std::string archive;
    const char* logged;
  };
  // The first case is wrong in both size and CRC and must be reported for its size: 4 bytes held,
  // 4096 declared. The second declares the right 4 bytes, so only the CRC can give it away. In the
  // last one the harmless "good" precedes the two that share data, and it must not remain either.
  const Case cases[] = {
      {"declares more than it holds, with the CRC of other content",
       rawZip({{"evil.txt", rawDeflate("EVIL"), true, crcOf("GOOD"), 4096}}, {{"evil.txt", 0}}),
       "50|UnzipHandler|Entry evil.txt holds 4 bytes where 4096 were declared"},
      {"declared size reached with the CRC of other content",
       rawZip({{"evil.txt", rawDeflate("EVIL"), true, crcOf("GOOD"), 4}}, {{"evil.txt", 0}}),
       "50|UnzipHandler|CRC error in entry evil.txt"},
      {"stored data shorter than declared",
       rawZip({{"evil.txt", "EVIL", false, crcOf("EVIL"), 8}}, {{"evil.txt", 0}}), nullptr},
      {"sixteen entries sharing one local entry",
       rawZip({{"f00", rawDeflate(zeros), true, crcOf(zeros),
                static_cast<std::uint32_t>(zeros.size())}},
              sharing),
       "50|UnzipHandler|Entries of the archive "},
      {"two entries on one local entry after a good one",
       rawZip({{"good", rawDeflate("good"), true, crcOf("good"), 4},
               {"twice", rawDeflate(zeros), true, crcOf(zeros),
                static_cast<std::uint32_t>(zeros.size())}},
              {{"good", 0}, {"once1", 1}, {"once2", 1}}),
       "50|UnzipHandler|Entries of the archive "},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string dest = root_ / ("/work/declared" + std::to_string(index++));
    kpstest::writeFile(zip_, c.archive);
    logger_.clear();
    EXPECT_FALSE(handler_.extract(zip_.c_str(), dest.c_str(), false, -1));
    if (c.logged != nullptr) {
      EXPECT_TRUE(logger_.hasFormattedPrefix(c.logged)) << c.logged;
    }
    // Nothing that differs from the declared data stays, and shared data is never written.
    EXPECT_EQ(tree(dest), std::vector<std::string>{});
  }

  // The same layouts declared honestly extract.
  const std::string honest = root_ / "/work/honest";
  // The positive counterpart: the same hand-written format with true sizes and checksums must
  // extract, which shows that the refusals above do not come from rawZip's layout.
  kpstest::writeFile(zip_, rawZip({{"good.txt", rawDeflate("GOOD"), true, crcOf("GOOD"), 4},
                                   {"zeros", rawDeflate(zeros), true, crcOf(zeros),
                                    static_cast<std::uint32_t>(zeros.size())}},
                                  {{"good.txt", 0}, {"zeros", 1}}));
  ASSERT_TRUE(handler_.extract(zip_.c_str(), honest.c_str(), false, -1));
  EXPECT_EQ(kpstest::readFile(honest + "/good.txt"), "GOOD");
  EXPECT_EQ(kpstest::readFile(honest + "/zeros"), zeros);
}

TEST_F(UnzipHandlerTest, NamesAndDestinations) {
  ZipBuilder zip;
  zip.file("dir\\sub\\file.txt", "backslash").file("_config", "c").file("a/b/c.txt", "c");
  ASSERT_TRUE(zip.write(zip_));
  // No destination: beside the archive, without its extension.
  ASSERT_TRUE(handler_.extract(zip_.c_str(), nullptr, false, -1));
  // The destination is derived from the archive's path: "package.zip" gives the folder "package".
  // Backslashes in the entry's name have become folder separators.
  EXPECT_EQ(kpstest::readFile(root_ / "/work/package/dir/sub/file.txt"), "backslash");
  EXPECT_EQ(kpstest::readFile(root_ / "/work/package/_config"), "c");

  // Flattened: every file directly in the destination.
  ASSERT_TRUE(handler_.extract(zip_.c_str(), dest_.c_str(), true, -1));
  // Only the last part of each name is left. "_config" sorts first because the underscore precedes
  // lower-case letters in byte order.
  EXPECT_EQ(tree(dest_), (std::vector<std::string>{"_config", "c.txt", "file.txt"}));

  // A destination that is a link to a folder is refused.
  const std::string linked = root_ / "/work/linked";
  ASSERT_EQ(::symlink(outside_.c_str(), linked.c_str()), 0);
  logger_.clear();
  EXPECT_FALSE(handler_.extract(zip_.c_str(), linked.c_str(), false, -1));
  EXPECT_TRUE(logger_.hasFormattedPrefix("50|UnzipHandler|Folder creation failed: " + linked));
  EXPECT_EQ(tree(outside_), std::vector<std::string>{});
}

TEST_F(UnzipHandlerTest, CallbackAnswersSkipAbortOrStop) {
  // At 64 KiB per chunk, 200000 bytes take four chunks, three full ones and a rest of 3392 bytes,
  // so a stop at the second lies well inside the data.
  const std::string big(200000, 'b');
  ZipBuilder zip;
  zip.file("first.txt", "1").file("big.bin", big).file("last.txt", "3").folder("folder/");
  ASSERT_TRUE(zip.write(zip_));
  struct Case {
    const char* label;
    std::function<int(const UnzipProgress&)> answer;
    bool result;
    std::vector<std::string> present;
    std::uint64_t bigBytes;  // size of big.bin afterwards (0: absent)
  };
  auto startOf = [](const UnzipProgress& p, const char* name) {
    // The state is tested first, so the name is read only for an entry's start; reports of other
    // kinds may carry none.
    return p.state == ruxe::kUnzipStateEntryStart && std::string(p.name) == name;
  };
  // Answer 2 leaves out one entry and the extraction still succeeds; 1 at a file's start ends it
  // before that file is created; 3 during data ends it but keeps what was written. The stop case
  // counts one chunk for first.txt and two for big.bin, so 131072 bytes remain, the reported chunk
  // included. The folder comes last in the archive and is present although its report is answered
  // with 1.
  const Case cases[] = {
      {"all go on",
       [](const UnzipProgress&) { return 0; },
       true,
       {"big.bin", "first.txt", "folder", "last.txt"},
       big.size()},
      {"skip a file",
       [&](const UnzipProgress& p) { return startOf(p, "big.bin") ? 2 : 0; },
       true,
       {"first.txt", "folder", "last.txt"},
       0},
      {"abort at a file's start",
       [&](const UnzipProgress& p) { return startOf(p, "big.bin") ? 1 : 0; },
       false,
       {"first.txt"},
       0},
      {"unknown answer goes on",
       [&](const UnzipProgress& p) { return startOf(p, "big.bin") ? 7 : 0; },
       true,
       {"big.bin", "first.txt", "folder", "last.txt"},
       big.size()},
      {"stop during data",
       [chunks = std::make_shared<int>(0)](const UnzipProgress& p) {
         // first.txt has one chunk; stop at big.bin's second.
         return p.state == ruxe::kUnzipStateChunk && ++*chunks == 3 ? 3 : 0;
       },
       false,
       {"big.bin", "first.txt"},
       2 * 65536},
      {"abort at a folder",
       [](const UnzipProgress& p) { return p.isFolder ? 1 : 0; },
       false,
       {"big.bin", "first.txt", "folder", "last.txt"},
       big.size()},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Recorder recorder;
    // Copies the function object. The chunk counter sits behind a shared pointer, so the copy
    // counts on the same number, and a const lambda can still increase it.
    recorder.answer = c.answer;
    UnzipHandler handler;
    handler.setProgressCallback(&Recorder::callback, &recorder);
    const std::string dest = root_ / ("/work/answers" + std::to_string(index++));
    EXPECT_EQ(handler.extract(zip_.c_str(), dest.c_str(), false, -1), c.result);
    EXPECT_EQ(tree(dest), c.present);
    // For a size of 0 the comparison of the trees has already shown that big.bin is absent.
    if (c.bigBytes > 0) {
      EXPECT_EQ(kpstest::readFile(dest + "/big.bin").size(), c.bigBytes);
    }
  }
}

TEST_F(UnzipHandlerTest, AppleDoubleMembersBecomeExtendedAttributes) {
  ZipBuilder zip;
  zip.file("dir/file.txt", "content")
      .file("__MACOSX/dir/._file.txt",
            ZipBuilder::appleDouble({{"com.apple.quarantine", "0081;abc"}, {"kps.tag", "blue"}}))
      .file("__MACOSX/dir/._missing.txt", ZipBuilder::appleDouble({{"kps.tag", "red"}}))
      .file("__MACOSX/notes.txt", "notes");
  Recorder recorder;
  handler_.setProgressCallback(&Recorder::callback, &recorder);
  ASSERT_TRUE(extract(zip));
  // "._" members leave no files of their own: their attributes go to the path without "__MACOSX"
  // and the prefix, and "dir/missing.txt" is created empty to carry them. "notes.txt" lacks the
  // prefix and is not written, though it is still reported and its "__MACOSX" folder exists.
  EXPECT_EQ(tree(dest_),
            (std::vector<std::string>{"__MACOSX", "dir", "dir/file.txt", "dir/missing.txt"}));
  EXPECT_EQ(kpstest::readFile(dest_ + "/dir/file.txt"), "content");
  EXPECT_EQ(kpstest::readFile(dest_ + "/dir/missing.txt"), "");
  // No temporary file stays behind.
  EXPECT_EQ(tree(root_ / "/tmp"), std::vector<std::string>{});
  bool reportedNotes = false;
  for (const auto& r : recorder.reports)
    reportedNotes = reportedNotes || r.name == "__MACOSX/notes.txt";
  EXPECT_TRUE(reportedNotes);

  std::vector<unsigned char> value;
  // Whether attributes can be stored depends on the file system. Files, temporary folder and
  // reports are already checked by now; a skip here leaves out the attribute values and the
  // flattened extraction below.
  if (!kps::platform::getExtendedAttribute(dest_ + "/dir/file.txt", "kps.tag", value)) {
    GTEST_SKIP() << "the test folder's file system holds no user extended attributes";
  }
  EXPECT_EQ(std::string(value.begin(), value.end()), "blue");
  ASSERT_TRUE(
      kps::platform::getExtendedAttribute(dest_ + "/dir/file.txt", "com.apple.quarantine", value));
  EXPECT_EQ(std::string(value.begin(), value.end()), "0081;abc");
  ASSERT_TRUE(kps::platform::getExtendedAttribute(dest_ + "/dir/missing.txt", "kps.tag", value));
  EXPECT_EQ(std::string(value.begin(), value.end()), "red");

  // Flattened, the members are ordinary "._" files.
  const std::string flat = root_ / "/work/flat";
  ASSERT_TRUE(handler_.extract(zip_.c_str(), flat.c_str(), true, -1));
  EXPECT_EQ(tree(flat),
            (std::vector<std::string>{"._file.txt", "._missing.txt", "file.txt", "notes.txt"}));
}

TEST_F(UnzipHandlerTest, MalformedAppleDoubleFailsTheEntry) {
  struct Case {
    const char* label;
    std::string data;
  };
  // The second case cuts a valid container at 130 bytes, so that its attribute entry refers to
  // data past the end.
  const Case cases[] = {
      {"wrong magic", "not an AppleDouble file at all"},
      {"attribute outside the data", ZipBuilder::appleDouble({{"k", "v"}}).substr(0, 130)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ruxe::AppleDoubleAttribute> attributes;
    // Checks the parser directly first, then the same bytes as an archive member, where the
    // rejection must fail the whole extraction.
    EXPECT_FALSE(ruxe::parseAppleDouble(std::vector<std::uint8_t>(c.data.begin(), c.data.end()),
                                        attributes));
    ZipBuilder zip;
    zip.file("__MACOSX/._f", c.data);
    EXPECT_FALSE(extract(zip));
  }
}

TEST_F(UnzipHandlerTest, UnopenableFilesAreRetriedThenFail) {
  // A folder cannot be opened for writing, so every attempt fails in the same way until the
  // attempts run out.
  kpstest::makeFolders(dest_ + "/busy.txt");  // a folder where the file should go
  ZipBuilder zip;
  zip.file("busy.txt", "x");
  EXPECT_FALSE(extract(zip));
  int retries = 0;
  for (const std::string& line : logger_.formatted()) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this a prefix test.
    if (line.rfind("10|UnzipHandler|Failed to open file : " + dest_ + "/busy.txt with code ", 0) ==
        0) {
      ++retries;
    }
  }
  // With three attempts, two failures are logged at level 10 as retries; giving up is reported by
  // the separate line at level 40.
  EXPECT_EQ(retries, 2);
  EXPECT_TRUE(logger_.hasFormattedPrefix("40|UnzipHandler|Cannot open file '" + dest_ +
                                         "/busy.txt' after all retries for writing: "));
}

TEST_F(UnzipHandlerTest, CreateFilePathRules) {
  const std::string file = root_ / "/work/file";
  kpstest::writeFile(file, "x");
  const std::string link = root_ / "/work/link";
  ASSERT_EQ(::symlink(outside_.c_str(), link.c_str()), 0);
  struct Case {
    const char* label;
    std::string path;
    bool expected;
  };
  // An existing folder counts as success, but a link is refused even when it leads to a folder,
  // both as the last part of the path and further up.
  const Case cases[] = {
      {"new nested folders", root_ / "/work/n1/n2/n3", true},
      {"existing folder", outside_, true},
      {"a file in the way", file, false},
      {"below a file", file + "/sub", false},
      {"a link to a folder", link, false},
      {"below a link", link + "/sub", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(UnzipHandler::CreateFilePath(c.path.c_str()), c.expected);
  }
  EXPECT_FALSE(UnzipHandler::CreateFilePath(nullptr));
  // Had the path below the link been followed, a folder "sub" would now stand in outside_.
  EXPECT_EQ(tree(outside_), std::vector<std::string>{});
}

}  // namespace
