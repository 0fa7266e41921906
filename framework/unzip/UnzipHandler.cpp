#include "framework/unzip/UnzipHandler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/ioapi.h>
#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "framework/logging/AbstractLogger.h"
#include "framework/logging/LogLevel.h"
#include "framework/unzip/AppleDouble.h"
#include "framework/unzip/AssetRules.h"
#include "framework/unzip/UnzipTimings.h"
#include "framework/util/StringUtils.h"
#include "framework/util/TimingRecord.h"
#include "platform/Env.h"
#include "platform/Root.h"
#include "platform/UniqueFd.h"

namespace ruxe {

namespace {

using kps::platform::UniqueFd;

constexpr std::size_t kMaxNameBytes = kUnzipNameBytes - 1;  // 1024
constexpr std::size_t kMaxCommentBytes = kUnzipCommentBytes - 1;
constexpr std::size_t kDataChunkBytes = 65536;
constexpr std::size_t kLinkChunkBytes = 65535;
constexpr std::size_t kDirectInputBytes = 256 * 1024;
constexpr unsigned kModeShift = 16;
constexpr std::int64_t kModeOwn = -1;
constexpr std::uint64_t kTypeMask = 0xF000;
constexpr std::uint64_t kTypeLink = 0xA000;
constexpr std::int64_t kPermissionBits = kAssetModeBits;  // the asset rules' mode bits
constexpr mode_t kFolderCreateMode = 0775;
constexpr mode_t kFileCreateMode = 0666;
constexpr const char* kMacOsxFolder = "__MACOSX/";
constexpr const char* kAppleDoublePrefix = "._";
constexpr std::size_t kAppleDoubleMinBaseBytes = 3;
constexpr const char* kTempTemplate = "/tmp/vlmzip.temp.XXXXXX";

TimingRecord<UnzipTimings>& timingRecord() {
  static TimingRecord<UnzipTimings> record;
  return record;
}

unzFile asArchive(void* handle) { return static_cast<unzFile>(handle); }

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::string part =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

bool hasDotDotComponent(const std::string& name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t slash = name.find('/', start);
    const std::size_t end = slash == std::string::npos ? name.size() : slash;
    if (end - start == 2 && name.compare(start, 2, "..") == 0) return true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return false;
}

// The file-creation mask from /proc (umask(2) cannot read it without changing it for every
// thread); -1 when it cannot be read.
int readUmask() {
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return -1;
  char text[4096];
  const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
  if (got <= 0) return -1;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (line == nullptr) return -1;
  unsigned value = 0;
  return std::sscanf(line + 1, "Umask: %o", &value) == 1 ? static_cast<int>(value & 0777) : -1;
}

// Errors of opening a folder that say something other than a folder is there (a link, a file)
// or that the path leaves the destination: retrying cannot help.
bool blockedByItem(int error) { return error == ELOOP || error == ENOTDIR || error == EXDEV; }

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Applies the permission bits of mode to an open file or folder. Set-user-ID, set-group-ID and
// sticky bits from an archive are never applied: archives are extracted before their signature is
// checked, often as root.
void applyMode(int fd, std::int64_t mode) {
  (void)::fchmod(fd, static_cast<mode_t>(mode & kPermissionBits));
}

}  // namespace

// The archive behind minizip's file functions: positioned reads (pread) on one descriptor
// through a few read windows, so the central directory, the local entries and the data of small
// entries come from memory; a read as large as a window goes to the file directly. minizip moves
// between the central directory and the entries' data, hence more than one window.
struct ArchiveSource {
  static constexpr std::size_t kWindowBytes = 256 * 1024;
  static constexpr int kWindows = 3;
  struct Window {
    std::unique_ptr<char[]> bytes;
    std::uint64_t start = 0;
    std::size_t length = 0;
    std::uint64_t used = 0;  // when it last served a read
  };

  kps::platform::UniqueFd fd;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t clock = 0;
  int error = 0;
  Window windows[kWindows];

  // Reads up to count bytes at at; short only at the end of the file or on an error.
  std::size_t readAt(std::uint64_t at, char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count && at + done < size) {
      const std::uint64_t pos = at + done;
      const std::size_t want = count - done;
      Window* hit = nullptr;
      for (Window& window : windows) {
        if (window.length > 0 && pos >= window.start && pos < window.start + window.length) {
          hit = &window;
          break;
        }
      }
      if (hit == nullptr && want >= kWindowBytes / 4) {
        const ssize_t got = preadFull(pos, out + done, want);
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
        continue;
      }
      if (hit == nullptr) {
        hit = &windows[0];
        for (Window& window : windows) {
          if (window.used < hit->used) hit = &window;
        }
        if (!hit->bytes) hit->bytes.reset(new char[kWindowBytes]);
        hit->length = 0;
        const ssize_t got = preadFull(pos, hit->bytes.get(), kWindowBytes);
        if (got <= 0) break;
        hit->start = pos;
        hit->length = static_cast<std::size_t>(got);
      }
      hit->used = ++clock;
      const std::size_t from = static_cast<std::size_t>(pos - hit->start);
      const std::size_t take = std::min(want, hit->length - from);
      std::memcpy(out + done, hit->bytes.get() + from, take);
      done += take;
    }
    return done;
  }

 private:
  ssize_t preadFull(std::uint64_t pos, char* out, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
      const ssize_t got =
          ::pread(fd.get(), out + done, count - done, static_cast<off_t>(pos + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        error = errno;
        return done > 0 ? static_cast<ssize_t>(done) : -1;
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
  }
};

namespace {

ArchiveSource* sourceOf(voidpf stream) { return static_cast<ArchiveSource*>(stream); }

// The source is opened by the handler; minizip's open hands it back as the stream.
voidpf ZCALLBACK sourceOpen(voidpf opaque, const void* /*filename*/, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_WRITE) != 0) return nullptr;
  return opaque;
}

uLong ZCALLBACK sourceRead(voidpf /*opaque*/, voidpf stream, void* buf, uLong size) {
  ArchiveSource* source = sourceOf(stream);
  const std::size_t got = source->readAt(source->offset, static_cast<char*>(buf), size);
  source->offset += got;
  return static_cast<uLong>(got);
}

uLong ZCALLBACK sourceWrite(voidpf, voidpf, const void*, uLong) { return 0; }

ZPOS64_T ZCALLBACK sourceTell(voidpf /*opaque*/, voidpf stream) { return sourceOf(stream)->offset; }

long ZCALLBACK sourceSeek(voidpf /*opaque*/, voidpf stream, ZPOS64_T offset, int origin) {
  ArchiveSource* source = sourceOf(stream);
  std::uint64_t base = 0;
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET: base = 0; break;
    case ZLIB_FILEFUNC_SEEK_CUR: base = source->offset; break;
    case ZLIB_FILEFUNC_SEEK_END: base = source->size; break;
    default: return -1;
  }
  source->offset = base + offset;  // minizip's offsets wrap for a step back from the end
  return 0;
}

// The handler closes the descriptor.
int ZCALLBACK sourceClose(voidpf, voidpf) { return 0; }

int ZCALLBACK sourceError(voidpf /*opaque*/, voidpf stream) { return sourceOf(stream)->error; }

}  // namespace

UnzipTimings unzipTimings() { return timingRecord().get(); }

void setUnzipTimingsForTesting(const UnzipTimings& timings) { timingRecord().set(timings); }

UnzipHandler::UnzipHandler(const char* zipPath) : env_(&kps::platform::defaultEnv()) {
  if (zipPath != nullptr) (void)openArchive(zipPath);  // the caller checks with getCurrentFileInfo
}

UnzipHandler::~UnzipHandler() { close(); }

int UnzipHandler::defaultProgressCallback(UnzipProgress*) { return kUnzipAnswerContinue; }

void UnzipHandler::setProgressCallback(UnzipProgressCallback fn, void* context) {
  if (fn != nullptr) callback_ = fn;
  progress_.context = context;
}

void UnzipHandler::setLogger(AbstractLogger* logger) { logger_ = logger; }

void UnzipHandler::setEnv(kps::platform::Env& env) { env_ = &env; }

void UnzipHandler::setPassword(const char* password) {
  hasPassword_ = password != nullptr;
  password_ = password != nullptr ? password : "";
}

void UnzipHandler::log(int level, const char* format, ...) {
  if (logger_ == nullptr) return;
  va_list args;
  va_start(args, format);
  logger_->vlog(level, "", kLogDetailUnzipHandler, format, args);
  va_end(args);
}

void UnzipHandler::closeArchive() {
  if (archive_ == nullptr) return;
  if (entryOpen_) (void)unzCloseCurrentFile(asArchive(archive_));  // closing after a failure
  entryOpen_ = false;
  (void)unzClose(asArchive(archive_));
  archive_ = nullptr;
  source_.reset();
}

void UnzipHandler::close() {
  deferredLinks_.clear();
  closeArchive();
}

bool UnzipHandler::openArchive(const char* zipPath) {
  closeArchive();
  if (zipPath == nullptr) return false;
  auto source = std::make_unique<ArchiveSource>();
  // Non-blocking: a FIFO at the archive's path is refused below instead of waiting for a writer.
  source->fd.reset(::open(zipPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (!source->fd.valid() || ::fstat(source->fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }
  source->size = static_cast<std::uint64_t>(info.st_size);
  zlib_filefunc64_def functions{};
  functions.zopen64_file = &sourceOpen;
  functions.zread_file = &sourceRead;
  functions.zwrite_file = &sourceWrite;
  functions.ztell64_file = &sourceTell;
  functions.zseek64_file = &sourceSeek;
  functions.zclose_file = &sourceClose;
  functions.zerror_file = &sourceError;
  functions.opaque = source.get();
  unzFile archive = unzOpen2_64(zipPath, &functions);
  if (archive == nullptr) return false;
  source_ = std::move(source);
  archive_ = archive;
  archivePath_ = zipPath;
  std::string base = zipPath;
  const std::size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.erase(dot);
  if (base.size() > kMaxNameBytes) base.resize(kMaxNameBytes);
  basePath_ = base;
  return true;
}

bool UnzipHandler::extract(const char* zipPath, const char* dest, bool flatten, std::int64_t mode) {
  closeArchive();
  if (!openArchive(zipPath)) return false;
  const std::string target = dest != nullptr ? std::string(dest) : basePath_;
  const bool result = extractAll(target.c_str(), flatten, mode);
  closeArchive();
  return result;
}

bool UnzipHandler::extractAll(const char* dest, bool flatten, std::int64_t mode) {
  if (archive_ == nullptr) return false;
  if (dest == nullptr || !CreateFilePath(dest)) {
    log(kLogLevelError, "Folder creation failed: %s", dest != nullptr ? dest : "(null)");
    return false;
  }
  unz_global_info global{};
  if (unzGetGlobalInfo(asArchive(archive_), &global) != UNZ_OK || global.number_entry == 0) {
    log(kLogLevelError, "Failed to get file count.");
    return false;
  }
  if (unzGoToFirstFile(asArchive(archive_)) != UNZ_OK) {
    log(kLogLevelError, "Failed to go to First File.");
    return false;
  }
  if (!checkArchiveLayout(budget_)) return false;
  if (unzGoToFirstFile(asArchive(archive_)) != UNZ_OK) {
    log(kLogLevelError, "Failed to go to First File.");
    return false;
  }
  deferredLinks_.clear();
  // The destination is opened once; every entry is created below this descriptor.
  destFd_.reset(::open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!destFd_.valid()) {
    log(kLogLevelError, "Failed to create destinationFolder '%s'.  %s", dest,
        StringUtils::getErrorText(-1).c_str());
    return false;
  }
  destPath_ = dest;
  umask_ = readUmask();
  budgeted_ = true;
  bool ok = true;
  for (;;) {
    if (!extractCurrentFile(dest, flatten, mode)) {
      ok = false;
      break;
    }
    const int next = unzGoToNextFile(asArchive(archive_));
    if (next == UNZ_END_OF_LIST_OF_FILE) break;
    // A damaged central directory must not pass as a complete extraction.
    if (next != UNZ_OK) {
      log(kLogLevelError, "Failed to go to the next entry of the archive (%d).", next);
      ok = false;
      break;
    }
  }
  budgeted_ = false;
  destFd_.reset();
  destPath_.clear();
  umask_ = -1;
  if (!ok) return false;
  const bool linked = createDeferredLinks(dest, mode);
  deferredLinks_.clear();
  return linked;
}

bool UnzipHandler::checkArchiveLayout(std::uint64_t& budget) {
  const std::uint64_t archiveBytes = source_->size;
  // Data start and compressed size of every entry, from its own local entry.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  std::uint64_t declared = 0;
  int step = unzGoToFirstFile(asArchive(archive_));
  for (; step == UNZ_OK; step = unzGoToNextFile(asArchive(archive_))) {
    unz_file_info64 info{};
    char name[kUnzipNameBytes] = {};
    if (unzGetCurrentFileInfo64(asArchive(archive_), &info, name, kMaxNameBytes, nullptr, 0,
                                nullptr, 0) != UNZ_OK) {
      log(kLogLevelError, "Failed to read the entry information of the archive.");
      return false;
    }
    int method = 0;
    int level = 0;
    // Opened raw: nothing is inflated, minizip only checks the local entry against the
    // central directory and finds where the data starts.
    if (unzOpenCurrentFile2(asArchive(archive_), &method, &level, 1) != UNZ_OK) {
      log(kLogLevelError, "Failed to read the local entry of %s", name);
      return false;
    }
    const std::uint64_t start = unzGetCurrentFileZStreamPos64(asArchive(archive_));
    (void)unzCloseCurrentFile(asArchive(archive_));  // nothing was read, so nothing to check
    if (start > archiveBytes || info.compressed_size > archiveBytes - start) {
      log(kLogLevelError, "Entry %s declares data beyond the end of the archive", name);
      return false;
    }
    if (info.uncompressed_size > UINT64_MAX - declared) {
      log(kLogLevelError, "Entry %s declares an impossible size", name);
      return false;
    }
    declared += info.uncompressed_size;
    spans.emplace_back(start, info.compressed_size);
  }
  if (step != UNZ_END_OF_LIST_OF_FILE) {
    log(kLogLevelError, "Failed to go to the next entry of the archive (%d).", step);
    return false;
  }
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i) {
    // Entries that share data (several entries on one local entry) multiply the output of
    // an archive far beyond its size.
    if (spans[i].first < spans[i - 1].first + spans[i - 1].second ||
        spans[i].first == spans[i - 1].first) {
      log(kLogLevelError, "Entries of the archive %s overlap; refused", archivePath_.c_str());
      return false;
    }
  }
  budget = declared;
  return true;
}

bool UnzipHandler::countEntryBytes(const std::string& name, const char* data, std::size_t size) {
  if (size > entryDeclaredSize_ - entryBytes_ || (budgeted_ && size > budget_)) {
    entryMismatch_ = true;
    log(kLogLevelError, "Entry %s holds more data than its declared %llu bytes", name.c_str(),
        static_cast<unsigned long long>(entryDeclaredSize_));
    return false;
  }
  entryBytes_ += size;
  if (budgeted_) budget_ -= size;
  entryCrc_ = static_cast<std::uint32_t>(
      crc32(entryCrc_, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
  return true;
}

bool UnzipHandler::entryMatchesDeclared(const std::string& name) {
  if (entryBytes_ != entryDeclaredSize_ || entryCrc_ != entryDeclaredCrc_) entryMismatch_ = true;
  if (entryBytes_ != entryDeclaredSize_) {
    log(kLogLevelError, "Entry %s holds %llu bytes where %llu were declared", name.c_str(),
        static_cast<unsigned long long>(entryBytes_),
        static_cast<unsigned long long>(entryDeclaredSize_));
    return false;
  }
  if (entryCrc_ != entryDeclaredCrc_) {
    log(kLogLevelError, "CRC error in entry %s", name.c_str());
    return false;
  }
  return true;
}

bool UnzipHandler::getCurrentFileInfo(UnzipEntryInfo* out) {
  if (archive_ == nullptr || out == nullptr) return false;
  *out = UnzipEntryInfo();
  unz_file_info info{};
  if (unzGetCurrentFileInfo(asArchive(archive_), &info, out->name, kMaxNameBytes, nullptr, 0,
                            out->comment, kMaxCommentBytes) != UNZ_OK) {
    return false;
  }
  out->name[kMaxNameBytes] = '\0';
  out->comment[kMaxCommentBytes] = '\0';
  out->nameTooLong = info.size_filename > kMaxNameBytes;
  out->version = info.version;
  out->versionNeeded = info.version_needed;
  out->flag = info.flag;
  out->compressionMethod = info.compression_method;
  out->dosDate = info.dosDate;
  out->crc = info.crc;
  out->compressedSize = info.compressed_size;
  out->uncompressedSize = info.uncompressed_size;
  out->internalAttributes = info.internal_fa;
  out->mode = info.external_fa >> kModeShift;
  for (char* c = out->name; *c != '\0'; ++c) {
    if (*c == '\\') *c = '/';
  }
  const std::size_t length = std::strlen(out->name);
  out->isFolder = length > 0 && out->name[length - 1] == '/';
  return true;
}

bool UnzipHandler::CreateFilePath(const char* path) {
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  if (::lstat(path, &info) == 0) return S_ISDIR(info.st_mode);
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return true;  // relative, without a folder part: nothing to do
  if (slash > 0 && !CreateFilePath(text.substr(0, slash).c_str())) return false;
  const UnzipTimings timings = unzipTimings();
  for (int attempt = 1;; ++attempt) {
    if (::mkdir(text.c_str(), kFolderCreateMode) == 0) return true;
    if (errno == EEXIST && ::lstat(text.c_str(), &info) == 0) return S_ISDIR(info.st_mode);
    if (attempt >= timings.createAttempts) return false;
    pause(timings.retryPauseMs);
  }
}

// Opens the folder at the components below destFd, creating what is missing, never following a
// symbolic link. Returns the descriptor, or -1 with the reason in error.
int UnzipHandler::openFolderBelow(int destFd, const std::vector<std::string>& parts,
                                  const std::string& shownPath, std::string& error) {
  UniqueFd current(::fcntl(destFd, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) {
    error = StringUtils::getErrorText(-1);
    return -1;
  }
  const UnzipTimings timings = unzipTimings();
  for (const std::string& part : parts) {
    int failures = 0;
    for (;;) {
      int next = -1;
      const int opened = env_->openBeneath(current.get(), part, O_RDONLY | O_DIRECTORY, 0, next);
      if (opened == 0) {
        current = UniqueFd(next);
        break;
      }
      if (blockedByItem(opened)) {  // a file or a link is in the way
        error = StringUtils::getErrorText(opened);
        return -1;
      }
      const int made =
          opened == ENOENT ? env_->makeFolderAt(current.get(), part, kFolderCreateMode) : opened;
      if (made == 0 || made == EEXIST) continue;
      error = StringUtils::getErrorText(made);
      if (++failures >= timings.createAttempts) {
        log(kLogLevelWarn, "Failed to create directory after %d retry attempts: %s with code %s",
            timings.createAttempts, shownPath.c_str(), error.c_str());
        return -1;
      }
      log(kLogLevelTrace, "Failed to create directory: %s with code %s", shownPath.c_str(),
          error.c_str());
      pause(timings.retryPauseMs);
    }
  }
  return current.release();
}

bool UnzipHandler::extractCurrentFile(const char* destArg, bool flatten, std::int64_t mode) {
  if (archive_ == nullptr) return false;
  const std::string dest = destArg != nullptr ? std::string(destArg) : basePath_;
  const bool held = destFd_.valid() && dest == destPath_;
  if (!held && !CreateFilePath(dest.c_str())) {
    log(kLogLevelError, "Failed to create destinationFolder '%s'.  %s", dest.c_str(),
        StringUtils::getErrorText(-1).c_str());
    return false;
  }
  UnzipEntryInfo info;
  if (!getCurrentFileInfo(&info)) {
    log(kLogLevelError, "Failed to read the entry information of the archive.");
    return false;
  }
  entryDeclaredSize_ = info.uncompressedSize;
  entryDeclaredCrc_ = static_cast<std::uint32_t>(info.crc);
  entryBytes_ = 0;
  entryCrc_ = static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0));
  entryMismatch_ = false;
  if (info.nameTooLong) {
    // A cut name would name another file.
    log(kLogLevelError, "Entry name longer than %d bytes refused: %s",
        static_cast<int>(kMaxNameBytes), info.name);
    return false;
  }
  std::string fullPath = dest;
  if (!fullPath.empty() && fullPath.back() != '/') fullPath += '/';
  std::string name = info.name;
  if (flatten) {
    const std::size_t slash = name.rfind('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
  }
  name = StringUtils::getNativeString(name);
  if (hasDotDotComponent(name)) return false;
  if (!name.empty() && name[0] == '/') {
    log(kLogLevelError, "Entry with an absolute path refused: %s", name.c_str());
    return false;
  }
  fullPath += name;
  const std::int64_t effectiveMode = mode == kModeOwn ? static_cast<std::int64_t>(info.mode) : mode;

  UniqueFd ownedDest;
  const int destFd = destinationFd(dest, ownedDest);
  if (destFd < 0) {
    log(kLogLevelError, "Failed to create destinationFolder '%s'.  %s", dest.c_str(),
        StringUtils::getErrorText(-1).c_str());
    return false;
  }
  if ((info.mode & kTypeMask) == kTypeLink) {
    return extractLink(destFd, name, fullPath, effectiveMode);
  }

  std::vector<std::string> parts = splitPath(name);
  const bool isFolder = info.isFolder || parts.empty();
  std::string leaf;
  if (!isFolder) {
    leaf = parts.back();
    parts.pop_back();
  }

  // AppleDouble member: its data goes to a temporary file and then onto the file it describes.
  const std::size_t macosxLength = std::strlen(kMacOsxFolder);
  const bool underMacosx = name.compare(0, macosxLength, kMacOsxFolder) == 0;
  const bool appleDouble = !isFolder && underMacosx && leaf.size() >= kAppleDoubleMinBaseBytes &&
                           leaf.compare(0, 2, kAppleDoublePrefix) == 0;

  if (appleDouble) {
    return extractAppleDouble(destFd, name, leaf, parts, fullPath);
  }

  std::string folderPath;
  for (const std::string& part : parts) {
    if (!folderPath.empty()) folderPath += '/';
    folderPath += part;
  }
  if (isFolder) {
    UniqueFd folder;
    int fd = destFd;
    if (!parts.empty()) {
      int opened = -1;
      const int error = env_->openBeneath(destFd, folderPath, O_RDONLY | O_DIRECTORY, 0, opened);
      if (error == 0) {
        folder.reset(opened);
      } else {
        // Missing, or a failure the walk retries; a link or a file in the way fails at once.
        std::string reason = StringUtils::getErrorText(error);
        if (!blockedByItem(error)) folder.reset(openFolderBelow(destFd, parts, fullPath, reason));
        if (!folder.valid()) {
          log(kLogLevelError, "Failed to CreateFilePath: %s. %s", fullPath.c_str(), reason.c_str());
          return false;
        }
      }
      fd = folder.get();
    }
    if (effectiveMode != 0 && effectiveMode != kModeOwn) applyMode(fd, effectiveMode);
    return reportEntry(kUnzipStateEntryDone, name, fullPath, true) != kUnzipAnswerAbort;
  }

  const int answer = reportEntry(kUnzipStateEntryStart, name, fullPath, false);
  if (answer == kUnzipAnswerAbort) return false;
  if (answer == kUnzipAnswerSkip) return true;

  const std::string relPath = folderPath.empty() ? leaf : folderPath + '/' + leaf;
  // A new file is created with its final permissions when the creation mask keeps them all, which
  // saves setting them afterwards.
  const bool ownMode = effectiveMode != 0 && effectiveMode != kModeOwn && !underMacosx;
  const mode_t finalMode = static_cast<mode_t>(effectiveMode & kPermissionBits);
  const bool exactAtCreation =
      ownMode && umask_ >= 0 && (finalMode & static_cast<mode_t>(umask_)) == 0;
  bool created = false;
  UniqueFd file(openOutput(destFd, relPath, parts, fullPath,
                           exactAtCreation ? finalMode : kFileCreateMode, created));
  if (file.get() < 0) return false;
  const bool written =
      writeEntryData(file.get(), name, fullPath, effectiveMode, !(created && exactAtCreation));
  if (underMacosx || entryMismatch_) {
    // Not an AppleDouble member: nothing of it stays. Data other than the archive declares never
    // stays under the entry's name either. The folder is opened again without following links.
    int folderFd = -1;
    if (parts.empty()) {
      (void)::unlinkat(destFd, leaf.c_str(), 0);
    } else if (env_->openBeneath(destFd, folderPath, O_PATH | O_DIRECTORY, 0, folderFd) == 0) {
      UniqueFd folder(folderFd);
      (void)::unlinkat(folder.get(), leaf.c_str(), 0);
    }
  }
  return written;
}

int UnzipHandler::destinationFd(const std::string& dest, UniqueFd& owned) {
  if (destFd_.valid() && dest == destPath_) return destFd_.get();
  owned.reset(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return owned.get();
}

// Creates the file (O_EXCL, so a new file is known to be a regular one of ours); when something
// is there already it is truncated only when it is a regular file. Non-blocking open: a FIFO at
// the name fails at once (ENXIO) instead of waiting for a reader.
int UnzipHandler::openOutput(int base, const std::string& relPath,
                             const std::vector<std::string>& folderParts,
                             const std::string& shownPath, mode_t createMode, bool& created) {
  const UnzipTimings timings = unzipTimings();
  created = false;
  bool foldersMade = false;
  for (int attempt = 1;; ++attempt) {
    int fd = -1;
    int error = env_->openBeneath(base, relPath, O_WRONLY | O_CREAT | O_EXCL, createMode, fd);
    if (error == 0) {
      created = true;
      return fd;
    }
    if (error == EEXIST) {
      error = env_->openBeneath(base, relPath, O_WRONLY | O_TRUNC | O_NONBLOCK, 0, fd);
      if (error == 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) return fd;
        ::close(fd);
        log(kLogLevelError, "Refusing to write into %s: not a regular file", shownPath.c_str());
        return -1;
      }
    }
    if ((error == ENOENT || error == ENOTDIR) && !foldersMade) {
      // A missing folder on the way (or a file in its place, which the walk reports): create
      // the folders, then open again at once.
      std::string reason;
      UniqueFd folder(openFolderBelow(base, folderParts, shownPath, reason));
      if (!folder.valid()) {
        log(kLogLevelError, "Failed to CreateFilePath: %s. %s", shownPath.c_str(), reason.c_str());
        return -1;
      }
      foldersMade = true;
      --attempt;
      continue;
    }
    if (error == ELOOP || error == EXDEV) {
      log(kLogLevelError, "Refusing to write through the symbolic link %s", shownPath.c_str());
      return -1;
    }
    if (error == ENXIO) {
      log(kLogLevelError, "Refusing to write into %s: not a regular file", shownPath.c_str());
      return -1;
    }
    const std::string text = StringUtils::getErrorText(error);
    if (attempt >= timings.createAttempts) {
      log(kLogLevelWarn, "Cannot open file '%s' after all retries for writing: %s",
          shownPath.c_str(), text.c_str());
      return -1;
    }
    log(kLogLevelTrace, "Failed to open file : %s with code %s", shownPath.c_str(), text.c_str());
    foldersMade = false;
    pause(timings.retryPauseMs);
  }
}

// Writes the current entry's data into fd with a report per chunk and the final report. mode is
// applied after a clean end (0 and -1 leave the creation mode). True after a clean end.
int UnzipHandler::reportEntry(std::uint32_t state, const std::string& name, const std::string& path,
                              bool isFolder) {
  progress_.state = state;
  progress_.bytes = 0;
  progress_.name = name.c_str();
  progress_.path = path.c_str();
  progress_.isFolder = isFolder;
  const int answer = callback_(&progress_);
  // The texts are valid during the call only.
  progress_.name = nullptr;
  progress_.path = nullptr;
  return answer;
}

bool UnzipHandler::writeChunk(int fd, const std::string& name, const char* data, std::size_t size) {
  if (!countEntryBytes(name, data, size)) return false;
  if (env_->writeAll(fd, data, size) != 0) return false;
  progress_.state = kUnzipStateChunk;
  progress_.bytes = static_cast<std::uint64_t>(size);
  progress_.name = nullptr;
  progress_.path = nullptr;
  return callback_(&progress_) == kUnzipAnswerContinue;
}

bool UnzipHandler::copyEntryData(int fd, const std::string& name) {
  if (directMethod_ >= 0) return copyEntryDataDirect(fd, name, directMethod_);
  std::unique_ptr<char[]> buffer(new char[kDataChunkBytes]);
  progress_.state = kUnzipStateChunk;
  for (;;) {
    const int got = unzReadCurrentFile(asArchive(archive_), buffer.get(), kDataChunkBytes);
    if (got < 0) return false;
    if (got == 0) return true;
    if (!writeChunk(fd, name, buffer.get(), static_cast<std::size_t>(got))) return false;
  }
}

// The raw entry's bytes start at minizip's stream position and span its compressed size; the
// output comes in chunks of at most kDataChunkBytes, counted and checked like minizip's.
bool UnzipHandler::copyEntryDataDirect(int fd, const std::string& name, int method) {
  std::uint64_t at = unzGetCurrentFileZStreamPos64(asArchive(archive_));
  std::uint64_t left = directLeft_;
  if (at > source_->size || left > source_->size - at) return false;
  if (!inputBuffer_) inputBuffer_.reset(new char[kDirectInputBytes]);
  if (!outputBuffer_) outputBuffer_.reset(new char[kDataChunkBytes]);
  progress_.state = kUnzipStateChunk;
  if (method == 0) {
    while (left > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kDataChunkBytes));
      const std::size_t got = source_->readAt(at, outputBuffer_.get(), want);
      if (got != want) return false;
      at += got;
      left -= got;
      if (!writeChunk(fd, name, outputBuffer_.get(), got)) return false;
    }
    return true;
  }
  z_stream stream{};
  if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
  struct End {
    z_stream* stream;
    ~End() { (void)inflateEnd(stream); }
  } end{&stream};
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, kDirectInputBytes));
      const std::size_t got = source_->readAt(at, inputBuffer_.get(), want);
      if (got != want) return false;
      at += got;
      left -= got;
      stream.next_in = reinterpret_cast<Bytef*>(inputBuffer_.get());
      stream.avail_in = static_cast<uInt>(got);
    }
    stream.next_out = reinterpret_cast<Bytef*>(outputBuffer_.get());
    stream.avail_out = static_cast<uInt>(kDataChunkBytes);
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = kDataChunkBytes - stream.avail_out;
    if (produced > 0 && !writeChunk(fd, name, outputBuffer_.get(), produced)) return false;
    if (result == Z_STREAM_END) return true;
    if (result == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
      return true;  // the data ended early: the size and CRC checks decide
    }
    if (result != Z_OK && result != Z_BUF_ERROR) return false;
  }
}

bool UnzipHandler::writeEntryData(int fd, const std::string& name, const std::string& path,
                                  std::int64_t mode, bool applyEntryMode) {
  unz_file_info64 info{};
  const bool known = unzGetCurrentFileInfo64(asArchive(archive_), &info, nullptr, 0, nullptr, 0,
                                             nullptr, 0) == UNZ_OK;
  // Stored and deflated entries without encryption are read raw and inflated here; minizip
  // reads the others (and would check the CRC a second time).
  directMethod_ = -1;
  if (known && !hasPassword_ && (info.flag & 1U) == 0 &&
      (info.compression_method == 0 || info.compression_method == Z_DEFLATED)) {
    directMethod_ = static_cast<int>(info.compression_method);
    directLeft_ = info.compressed_size;
  }
  int method = 0;
  int level = 0;
  const int opened =
      directMethod_ >= 0 ? unzOpenCurrentFile2(asArchive(archive_), &method, &level, 1)
      : hasPassword_     ? unzOpenCurrentFilePassword(asArchive(archive_), password_.c_str())
                         : unzOpenCurrentFilePassword(asArchive(archive_), nullptr);
  if (opened != UNZ_OK) {
    log(kLogLevelError, "Failed to unzOpenCurrentFilePassword: %s", path.c_str());
    return false;
  }
  entryOpen_ = true;
  bool clean = copyEntryData(fd, name);
  // Checked here whatever minizip says: it checks the CRC only when the declared size was read.
  if (clean && !entryMatchesDeclared(name)) clean = false;
  if (clean && applyEntryMode && mode != 0 && mode != kModeOwn) applyMode(fd, mode);
  const int closed = unzCloseCurrentFile(asArchive(archive_));
  entryOpen_ = false;
  // A CRC mismatch means the data on disk is not what was archived.
  if (clean && closed == UNZ_CRCERROR) {
    log(kLogLevelError, "CRC error in entry %s", name.c_str());
    clean = false;
  }
  // The answer to the final report is ignored.
  (void)reportEntry(kUnzipStateEntryDone, name, path, false);
  return clean;
}

bool UnzipHandler::extractAppleDouble(int destFd, const std::string& name, const std::string& leaf,
                                      const std::vector<std::string>& parts,
                                      const std::string& fullPath) {
  // parts[0] is "__MACOSX"; the described file is dest/<parts[1..]>/<leaf without "._">.
  std::vector<std::string> realParts(parts.begin() + 1, parts.end());
  const std::string realLeaf = leaf.substr(std::strlen(kAppleDoublePrefix));
  // The described file's name is checked like every entry name: "._.." or "._." would put the
  // attributes onto the destination's parent or the destination itself.
  if (realLeaf == "." || realLeaf == ".." || hasDotDotComponent(realLeaf)) {
    log(kLogLevelError, "AppleDouble member %s names no file inside the destination; refused",
        name.c_str());
    return false;
  }
  std::string realPath = fullPath.substr(0, fullPath.size() - name.size());
  for (const std::string& part : realParts) realPath += part + "/";
  realPath += realLeaf;

  std::string error;
  UniqueFd realFolder(openFolderBelow(destFd, realParts, realPath, error));
  if (realFolder.get() < 0) {
    log(kLogLevelError, "Failed to CreateFilePath: %s. %s", realPath.c_str(), error.c_str());
    return false;
  }
  UniqueFd target(::openat(realFolder.get(), realLeaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (target.get() < 0 && errno == ENOENT) {
    target =
        UniqueFd(::openat(realFolder.get(), realLeaf.c_str(),
                          O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileCreateMode));
  }
  if (target.get() < 0) {
    log(kLogLevelError, "Failed to open %s for its attributes: %s", realPath.c_str(),
        StringUtils::getErrorText(-1).c_str());
    return false;
  }

  const std::string tempFolder = kps::platform::hostPath("/tmp");
  if (::mkdir(tempFolder.c_str(), 01777) != 0 && errno != EEXIST) {
    log(kLogLevelError, "Failed to create temp file: %s", kTempTemplate);
    return false;
  }
  std::string tempPath = kps::platform::hostPath(kTempTemplate);
  UniqueFd temp(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (temp.get() < 0) {
    log(kLogLevelError, "Failed to create temp file: %s", kTempTemplate);
    return false;
  }
  progress_.isFolder = false;
  bool ok = writeEntryData(temp.get(), name, tempPath, 0, false);
  temp.reset();
  if (ok) {
    const AppleDoubleResult result = unpackAppleDouble(tempPath, target.get(), error);
    if (result == AppleDoubleResult::kUnsupported) {
      log(kLogLevelWarn, "Extended attributes of %s not kept: %s", realPath.c_str(), error.c_str());
    } else if (result != AppleDoubleResult::kApplied) {
      log(kLogLevelError, "Failed to apply %s onto %s: %s", name.c_str(), realPath.c_str(),
          error.c_str());
      ok = false;
    }
  }
  ::unlink(tempPath.c_str());
  return ok;
}

bool UnzipHandler::extractLink(int destFd, const std::string& name, const std::string& fullPath,
                               std::int64_t mode) {
  std::vector<std::string> parts = splitPath(name);
  if (parts.empty()) {
    log(kLogLevelError, "Failed to CreateFilePath: %s", fullPath.c_str());
    return false;
  }
  parts.pop_back();
  std::string error;
  UniqueFd folder(openFolderBelow(destFd, parts, fullPath, error));
  if (folder.get() < 0) {
    log(kLogLevelError, "Failed to CreateFilePath: %s", fullPath.c_str());
    return false;
  }
  const int opened = hasPassword_
                         ? unzOpenCurrentFilePassword(asArchive(archive_), password_.c_str())
                         : unzOpenCurrentFilePassword(asArchive(archive_), nullptr);
  if (opened != UNZ_OK) {
    log(kLogLevelError, "Failed to unzOpenCurrentFilePassword: %s", fullPath.c_str());
    return false;
  }
  entryOpen_ = true;
  std::string target;
  std::unique_ptr<char[]> buffer(new char[kLinkChunkBytes]);
  int got = 0;
  bool counted = true;
  while ((got = unzReadCurrentFile(asArchive(archive_), buffer.get(), kLinkChunkBytes)) > 0) {
    if (!countEntryBytes(name, buffer.get(), static_cast<std::size_t>(got))) {
      counted = false;
      break;
    }
    target.append(buffer.get(), strnlen(buffer.get(), static_cast<std::size_t>(got)));
  }
  if (counted) counted = got == 0 && entryMatchesDeclared(name);
  const int closed = unzCloseCurrentFile(asArchive(archive_));
  entryOpen_ = false;
  if (!counted || closed == UNZ_CRCERROR) {
    log(kLogLevelError, "Failed to read the link target of %s", fullPath.c_str());
    return false;
  }
  if (!assetLinkStaysInside(target, parts.size())) {
    log(kLogLevelError, "Symbolic link %s -> %s leaves the destination; refused", fullPath.c_str(),
        target.c_str());
    return false;
  }
  DeferredSymlink link;
  link.path = fullPath;
  link.target = target;
  link.name = name;
  link.mode = mode;
  deferredLinks_.insert(std::move(link));  // a second link of the same path is not added
  return true;
}

bool UnzipHandler::createDeferredLinks(const std::string& dest, std::int64_t /*mode*/) {
  UniqueFd destFd(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (destFd.get() < 0) return deferredLinks_.empty();
  std::string prefix = dest;
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  for (const DeferredSymlink& link : deferredLinks_) {
    // The link's folders are opened again without following links: a link created earlier in
    // this phase cannot redirect a later one out of the destination.
    std::vector<std::string> parts = splitPath(link.path.substr(prefix.size()));
    const std::string leaf = parts.back();
    parts.pop_back();
    std::string error;
    UniqueFd folder(openFolderBelow(destFd.get(), parts, link.path, error));
    if (folder.get() < 0) {
      log(kLogLevelError, "Failed to create the symbolic link %s: %s", link.path.c_str(),
          error.c_str());
      return false;
    }
    // Permissions of links are not set: Linux has no lchmod, and chmod would act on the target.
    // A link that cannot be made (something of that name is there already) leaves a tree other
    // than the archive's: the extraction fails.
    if (::symlinkat(link.target.c_str(), folder.get(), leaf.c_str()) != 0) {
      log(kLogLevelError, "Failed to create the symbolic link %s -> %s: %s", link.path.c_str(),
          link.target.c_str(), StringUtils::getErrorText(-1).c_str());
      return false;
    }
    if (reportEntry(kUnzipStateEntryDone, link.name, link.path, false) == kUnzipAnswerAbort) {
      break;
    }
  }
  return true;
}

}  // namespace ruxe
