#pragma once
// UnzipHandler: extracts a zip archive into a folder through minizip. Unix modes recorded in the
// archive are kept (without set-user-ID, set-group-ID and sticky bits), symbolic links are created
// after every other entry, AppleDouble members of "__MACOSX/" become extended attributes ("user."
// namespace) of the files they describe, and a progress callback can skip an entry or abort.
//
// Archives come from the network and are extracted before their signature is checked, so an
// archive never writes outside its destination: entries whose names are absolute or climb out
// are refused, links whose target leaves the destination are refused (the rules of
// AssetRules.h, which disk-image assets follow too), nothing is written
// through a link that already exists in the destination, and a CRC error or a damaged archive
// fails the extraction. Every entry's data is counted against its declared size and its CRC
// checked here (minizip checks the CRC only when the declared size was reached), entries that
// share data fail the archive, and nothing beyond the sum of the declared sizes is written.
// extractAll holds one descriptor of the destination; every entry is opened below it in one call
// that refuses any link on the way, and a file is created exclusively or else truncated only when
// a regular file is there (a FIFO or device at its name fails the entry without blocking).
//
// Used by the installation engine (packages, with a progress callback) and the package download
// manager (assets, default callback).
//
// Threads: one thread uses a handler at a time; the callback runs on that thread. Several
// handlers may extract at once, also in different processes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/UniqueFd.h"

namespace kps::platform {
class Env;
}

namespace ruxe {

class AbstractLogger;
struct ArchiveSource;

// Report states.
inline constexpr std::uint32_t kUnzipStateEntryStart = 1;  // a file entry is about to be written
inline constexpr std::uint32_t kUnzipStateChunk = 2;       // a chunk of data was just written
// A folder was created, an entry's data is finished, or a link was created.
inline constexpr std::uint32_t kUnzipStateEntryDone = 3;

// Callback answers.
inline constexpr int kUnzipAnswerContinue = 0;
inline constexpr int kUnzipAnswerAbort = 1;
inline constexpr int kUnzipAnswerSkip = 2;

// The record every report hands to the callback (one per handler, reused).
struct UnzipProgress {
  std::uint32_t state = 0;
  std::uint64_t bytes = 0;     // size of the chunk just written (state 2), else 0
  void* context = nullptr;     // as given to setProgressCallback
  const char* name = nullptr;  // entry name as used for the destination; null in state 2
  const char* path = nullptr;  // destination (an AppleDouble member: its temporary file)
  bool isFolder = false;       // set by every entry start, cleared by every link report
};
// name and path are valid only during the call.
using UnzipProgressCallback = int (*)(UnzipProgress* progress);

inline constexpr std::size_t kUnzipNameBytes = 1025;  // 1024 bytes and the terminating zero
inline constexpr std::size_t kUnzipCommentBytes = 256;

// One entry's information (all zero before filling).
struct UnzipEntryInfo {
  char name[kUnzipNameBytes] = {};  // backslashes replaced by "/"
  char comment[kUnzipCommentBytes] = {};
  std::uint64_t version = 0;
  std::uint64_t versionNeeded = 0;
  std::uint64_t flag = 0;
  std::uint64_t compressionMethod = 0;
  std::uint64_t dosDate = 0;
  std::uint64_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t internalAttributes = 0;
  std::uint64_t mode = 0;    // external attributes >> 16: the Unix mode, type bits included
  bool isFolder = false;     // the name ends with "/"
  bool nameTooLong = false;  // the archive's name did not fit and was cut
};

// A link found during extraction, created after every other entry.
struct DeferredSymlink {
  std::string path;    // full destination path (the key)
  std::string target;  // as recorded in the entry's data
  std::string name;    // entry name as used for the destination
  std::int64_t mode = 0;
  bool operator<(const DeferredSymlink& other) const { return path < other.path; }
};

class UnzipHandler {
 public:
  // zipPath null: no archive opened (the library's callers pass null).
  explicit UnzipHandler(const char* zipPath = nullptr);
  virtual ~UnzipHandler();

  UnzipHandler(const UnzipHandler&) = delete;
  UnzipHandler& operator=(const UnzipHandler&) = delete;

  // Answers 0 to every report.
  static int defaultProgressCallback(UnzipProgress* progress);

  // A non-null fn replaces the callback (null keeps the current one); context is always stored.
  void setProgressCallback(UnzipProgressCallback fn, void* context);
  // Optional; not owned; null (the default) logs nothing.
  void setLogger(AbstractLogger* logger);
  // Optional password every entry is opened with; null (the default) opens without one.
  void setPassword(const char* password);
  // The file operations that create folders and files and write their data (the default Env
  // unless a test hands in another); not owned.
  void setEnv(kps::platform::Env& env);

  // Empties the deferred links and closes the entry and the archive.
  void close();
  [[nodiscard]] bool openArchive(const char* zipPath);

  // Extracts zipPath into dest (null: the archive's path without its extension). flatten puts
  // every file directly into dest. mode -1 keeps each entry's own mode; any other value replaces
  // it. True when every entry was extracted.
  [[nodiscard]] bool extract(const char* zipPath, const char* dest, bool flatten,
                             std::int64_t mode);
  // Every entry of the open archive, then the deferred links.
  [[nodiscard]] bool extractAll(const char* dest, bool flatten, std::int64_t mode);
  // The archive's current entry (a link is only recorded; extractAll creates it).
  [[nodiscard]] bool extractCurrentFile(const char* dest, bool flatten, std::int64_t mode);
  [[nodiscard]] bool getCurrentFileInfo(UnzipEntryInfo* out);

  // Creates a folder and its missing parents. False when something that is not a folder (a
  // symbolic link included) is in the way.
  [[nodiscard]] static bool CreateFilePath(const char* path);

 private:
  void closeArchive();
  int openFolderBelow(int destFd, const std::vector<std::string>& parts,
                      const std::string& shownPath, std::string& error);
  // Opens relPath (below the destination) for writing, creating its missing folders, never
  // through a link and never onto anything but a regular file, with the retries. created := the
  // file was made by this call with createMode.
  int openOutput(int destFd, const std::string& relPath,
                 const std::vector<std::string>& folderParts, const std::string& shownPath,
                 mode_t createMode, bool& created);
  // The destination's descriptor: the one extractAll holds, else dest opened now into owned.
  int destinationFd(const std::string& dest, kps::platform::UniqueFd& owned);
  // Writes the current entry's data: inflated here for stored and deflated entries without
  // encryption, else read through minizip. Counts, reports and writes every chunk; false on a
  // read, inflate, write or callback failure. The entry is opened and closed by the caller.
  bool copyEntryData(int fd, const std::string& name);
  bool copyEntryDataDirect(int fd, const std::string& name, int method);
  bool writeChunk(int fd, const std::string& name, const char* data, std::size_t size);
  // Reports an entry start or end for name at path (no bytes) and returns the callback's answer.
  int reportEntry(std::uint32_t state, const std::string& name, const std::string& path,
                  bool isFolder);
  bool writeEntryData(int fd, const std::string& name, const std::string& path, std::int64_t mode,
                      bool applyEntryMode);
  bool extractAppleDouble(int destFd, const std::string& name, const std::string& leaf,
                          const std::vector<std::string>& parts, const std::string& fullPath);
  bool extractLink(int destFd, const std::string& name, const std::string& fullPath,
                   std::int64_t mode);
  bool createDeferredLinks(const std::string& dest, std::int64_t mode);
  // Reads where every entry's data lies before anything is written; false (logged) when two
  // entries share data or an entry's data lies outside the archive. budget = the sum of the
  // declared sizes, which bounds everything the extraction writes.
  bool checkArchiveLayout(std::uint64_t& budget);
  // Counts a read chunk of the open entry against its declared size, the CRC and the archive's
  // budget; false (logged) when it holds more than was declared.
  bool countEntryBytes(const std::string& name, const char* data, std::size_t size);
  // After the entry's last read: false (logged) when its size or CRC differ from the declared.
  bool entryMatchesDeclared(const std::string& name);
  void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  void* archive_ = nullptr;  // minizip handle; null while no archive is open
  // The archive's descriptor and read windows behind minizip's file functions.
  std::unique_ptr<ArchiveSource> source_;
  kps::platform::Env* env_;
  // Held by extractAll for the whole extraction, so entries do not reopen it.
  kps::platform::UniqueFd destFd_;
  std::string destPath_;
  // The process's file-creation mask, read when extractAll starts; -1 unknown.
  int umask_ = -1;
  // The open entry read raw (its method: 0 stored, 8 deflated; -1 through minizip) and its
  // compressed size; buffers kept from entry to entry.
  int directMethod_ = -1;
  std::uint64_t directLeft_ = 0;
  std::unique_ptr<char[]> inputBuffer_;
  std::unique_ptr<char[]> outputBuffer_;
  bool entryOpen_ = false;
  UnzipProgress progress_;
  UnzipProgressCallback callback_ = &UnzipHandler::defaultProgressCallback;
  std::string basePath_;  // the open archive's path without its extension
  std::string password_;
  bool hasPassword_ = false;
  AbstractLogger* logger_ = nullptr;
  std::set<DeferredSymlink> deferredLinks_;
  std::string archivePath_;
  // What the extraction may still write (the declared sizes of the entries not yet written).
  std::uint64_t budget_ = 0;
  // The current entry: its declared size and CRC, and what its data held so far.
  std::uint64_t entryDeclaredSize_ = 0;
  std::uint32_t entryDeclaredCrc_ = 0;
  std::uint64_t entryBytes_ = 0;
  std::uint32_t entryCrc_ = 0;
  // Set when the entry's data differed from its declaration; such a file is removed again.
  bool entryMismatch_ = false;
  // True while extractAll runs with budget_ in force.
  bool budgeted_ = false;
};

}  // namespace ruxe
