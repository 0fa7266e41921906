#include "framework/logging/LogTargetDefault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "framework/logging/LogFunctions.h"
#include "framework/logging/LogTimings.h"
#include "framework/util/FileUtils.h"
#include "framework/util/FolderId.h"
#include "framework/util/LocaleCode.h"
#include "framework/util/StringUtils.h"
#include "framework/util/SystemUtils.h"

namespace ruxe {

using kps::platform::UniqueFd;
namespace {

constexpr std::size_t kBannerRuleChars = 78;
constexpr char kBannerRuleChar = '*';
constexpr int kBannerLevel = kLogLevelInfo;
constexpr const char* kBannerVcaVersion = "VCA Version: ";
constexpr const char* kBannerBit = "Bit: ";
constexpr const char* kBannerOsLocale = "OS Locale: ";
constexpr const char* kBannerOsName = "OS Name: ";
constexpr const char* kBannerOsVersion = "OS Version: ";
// The desktop application's bundle below the desktop application's Utilities folder.
constexpr const char* kVcaBundle = "VCA/Cirrova.app";
constexpr const char* kTokenStart = "eyJ";
constexpr const char* kTokenPart = ".eyJ";
constexpr std::size_t kKeepMarkerReadBytes = 9;
constexpr std::size_t kKeepMarkerBufferBytes = 1024;
constexpr std::size_t kTimestampBytes = 128;
constexpr int kMicrosPerMilli = 1000;
// Systems up to 10.5 have no system-wide thread id.
constexpr int kLastMajorWithoutThreadId = 10;
constexpr int kLastMinorWithoutThreadId = 5;
// Folders the backup pruning enters at most (each is held open during the walk).
constexpr std::size_t kLogPruneMaxFolders = 256;
// Suffixes tried when a backup of the same second already exists ("_2" ... "_99").
constexpr int kFirstBackupSuffix = 2;
constexpr int kLastBackupSuffix = 99;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string lowerAscii(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool nameFree(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// A backup name no file has yet in the folder: the dated name, or with "_2", "_3"... before the
// extension when a rotation in the same second made one already (the suffix sorts after the
// plain name).
bool freeBackupName(int folder, const std::string& fileName, std::string& out) {
  std::string backup = fileName;
  (void)logMakeBackupName(backup);  // always true
  if (nameFree(folder, backup)) {
    out = backup;
    return true;
  }
  std::string extension;
  logGetPathExtension(fileName, extension);
  std::string stem = backup;
  (void)logDeletePathExtension(stem);  // always true
  for (int n = kFirstBackupSuffix; n <= kLastBackupSuffix; ++n) {
    std::string candidate = stem + "_" + std::to_string(n);
    (void)logAppendPathExtension(candidate, extension);  // always true
    if (nameFree(folder, candidate)) {
      out = candidate;
      return true;
    }
  }
  return false;
}

}  // namespace

bool logHasAccessToken(const std::string& message) {
  const std::size_t start = message.find(kTokenStart);
  return start != std::string::npos && message.find(kTokenPart, start) != std::string::npos;
}

std::string maskTextRange(const std::string& text, std::size_t openEnd, std::size_t closeStart) {
  return text.substr(0, openEnd) + kLogCredentialMask + text.substr(closeStart);
}

std::string logMaskCredentials(const std::string& message) {
  std::string out = message;
  // Tags match in any letter case; the lower-case copy keeps the output's positions.
  std::string lower = lowerAscii(message);
  const std::size_t maskChars = std::strlen(kLogCredentialMask);
  for (const char* key : kLogCredentialKeys) {
    const std::string openTag = std::string("<") + key + ">";
    const std::string closeTag = std::string("</") + key + ">";
    std::size_t from = 0;
    for (;;) {
      const std::size_t open = lower.find(openTag, from);
      if (open == std::string::npos) break;
      const std::size_t openEnd = open + openTag.size();
      std::size_t close = lower.find(closeTag, openEnd);
      if (close == std::string::npos) break;
      if (close > openEnd) {
        out = maskTextRange(out, openEnd, close);
        lower = maskTextRange(lower, openEnd, close);
        close = openEnd + maskChars;
      }
      from = close + closeTag.size();
    }
  }
  return out;
}

LogTargetDefault::LogTargetDefault(const char* name) {
  setName(name);
  int major = 0;
  int minor = 0;
  int patch = 0;
  (void)logGetOSVersion(major, minor, patch);  // always true
  showThreadId_ = !(major <= kLastMajorWithoutThreadId && minor <= kLastMinorWithoutThreadId);
  initCredentialKeys();
  buildBanner();
  rotated_ = false;
}

LogTargetDefault::~LogTargetDefault() {
  if (semaphore_) {
    // A failed detach leaves the set to the system; nobody to tell here.
    (void)semaphore_->close();
    semaphore_.reset();
  }
  stream_.reset();
}

void LogTargetDefault::initCredentialKeys() {
  credentialKeys_.assign(std::begin(kLogCredentialKeys), std::end(kLogCredentialKeys));
}

bool LogTargetDefault::open() {
  stream_.reset();
  return openAppend(stream_);
}

bool LogTargetDefault::setDefaultPath(const char* fileName) {
  std::string folder;
  if (fileName == nullptr || !logIsPlainFileName(fileName) || !logGetLogsFolder(folder)) {
    return false;
  }
  setPathIn(folder, fileName);
  fileName_ = fileName;
  return true;
}

bool LogTargetDefault::start() {
  std::lock_guard<std::mutex> guard(writeMutex_);
  if (!enabled_) return false;
  if (path_.empty() && !setDefaultPath(fileName_.c_str())) return false;
  if (!open()) return false;
  if (!semaphore_) {
    semaphore_ = std::make_unique<LogFileSemaphore>();
    // Not reported: without the lock every locked line is dropped, as the target promises.
    (void)semaphore_->open(path_, kLogFileSemaphoreProjectId);
  }
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  lastCheckTime_ = now;
  lastLineTime_ = now;
  if (semaphore_->wait()) {
    // A failed test is tried again at the next start or check.
    (void)rotateIfNeeded();
    semaphore_->post();
  }
  opened_ = true;
  return true;
}

bool LogTargetDefault::stop() {
  std::lock_guard<std::mutex> guard(writeMutex_);
  stream_.reset();
  if (semaphore_) {
    // Detaching cannot be undone here; the set is then left to the system.
    (void)semaphore_->close();
    semaphore_.reset();
  }
  opened_ = false;
  return true;
}

bool LogTargetDefault::log(int level, const char* field1, const char* field2, const char* field3,
                           const char* field4, const char* field5, const char* field6,
                           const char* formatOrText, va_list* args, bool lock) {
  if (getLevel() > level) return true;
  const char* const fields[6] = {field1, field2, field3, field4, field5, field6};
  if (!lock) return logLocked(level, fields, formatOrText, args, false);
  std::lock_guard<std::mutex> guard(writeMutex_);
  return logLocked(level, fields, formatOrText, args, true);
}

bool LogTargetDefault::logLocked(int level, const char* const fields[6], const char* formatOrText,
                                 va_list* args, bool lock) {
  bool locked = false;
  if (lock) {
    const int waitMs = lockStuck_ ? 0 : logTimings().writeLockWaitMs;
    locked = semaphore_ && semaphore_->waitWithin(waitMs);
    lockStuck_ = !locked && semaphore_ && semaphore_->timedOut();
    if (!locked) {
      // A hung installer is worse than a line written without the lock: written all the same,
      // in one append, and counted; rotation and the banner wait for a line that has the lock.
      unlockedLines_.fetch_add(1);
    } else if (lastLineTime_ - lastCheckTime_ >= logTimings().rotationCheckIntervalSeconds &&
               rotateIfNeeded()) {
      lastCheckTime_ = lastLineTime_;
    }
  }
  if (rotated_ && (locked || !lock)) {
    writeBanner(kBannerLevel, fields[0], fields[1], fields[2], fields[3], false);
  }
  std::string message;
  if (args != nullptr) {
    message = logFormatText(formatOrText, args);
  } else if (formatOrText != nullptr) {
    message = formatOrText;
  }
  writeLine(formatLine(level, fields, message));
  if (locked) semaphore_->post();
  return true;
}

void LogTargetDefault::writeBanner(int level, const char* field1, const char* field2,
                                   const char* field3, const char* field4, bool lock) {
  // Cleared first, so that the banner's own lines do not write it again.
  rotated_ = false;
  if (!bannerHeader_.empty()) {
    log(level, field1, field2, field3, field4, nullptr, nullptr, bannerHeader_.c_str(), nullptr,
        lock);
  }
  for (const auto& entry : bannerEntries_) {
    const std::string line = entry.first + entry.second;
    log(level, field1, field2, field3, field4, nullptr, nullptr, line.c_str(), nullptr, lock);
  }
  if (!bannerFooter_.empty()) {
    log(level, field1, field2, field3, field4, nullptr, nullptr, bannerFooter_.c_str(), nullptr,
        lock);
  }
}

void LogTargetDefault::writeLine(const std::string& line) {
  if (!stream_.valid()) return;
  const std::string text = line + "\n";
  const char* data = text.data();
  std::size_t left = text.size();
  // One append per line: O_APPEND puts it whole at the end even if a writer ignored the lock.
  while (left > 0) {
    const ssize_t n = ::write(stream_.get(), data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // lost without notice, as every line that cannot be written
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string LogTargetDefault::formatTimestamp() {
  timeval now{};
  logGetTimeOfDay(now);
  lastLineTime_ = static_cast<std::int64_t>(now.tv_sec);
  std::tm local{};
  const std::time_t seconds = now.tv_sec;
  char date[kTimestampBytes] = {0};
  if (::localtime_r(&seconds, &local) != nullptr) {
    std::strftime(date, sizeof date, "%x %X", &local);
  }
  char text[kTimestampBytes];
  std::snprintf(text, sizeof text, "%s:%.3d", date,
                static_cast<int>(now.tv_usec / kMicrosPerMilli));
  return text;
}

std::string LogTargetDefault::getThreadIdText() const {
  if (!showThreadId_) return std::string();
  return std::to_string(static_cast<long>(::syscall(SYS_gettid)));
}

const char* LogTargetDefault::getLevelName(int level) { return logLevelName(level); }

std::string LogTargetDefault::maskCredentials(const std::string& message) const {
  return logMaskCredentials(message);
}

std::string LogTargetDefault::formatLine(int level, const char* const fields[6],
                                         const std::string& message) {
  std::string line = formatTimestamp();
  int shownLevel = level;
  std::string text;
  if (logHasAccessToken(message)) {
    text = kLogTokenMessage;
    shownLevel = kLogTokenLevel;
  } else {
    text = maskCredentials(message);
  }
  // Cut after masking, so that a cut never leaves the start of a credential value unmasked.
  if (text.size() > kLogMaxMessageChars) text.resize(kLogMaxMessageChars);
  line += kLogSeparator;
  line += "[";
  line += getLevelName(shownLevel);
  line += "]";
  line += kLogSeparator;
  for (int i = 0; i < 6; ++i) {
    if (fields[i] != nullptr) line += fields[i];
    line += kLogSeparator;
  }
  line += getThreadIdText();
  line += kLogSeparator;
  line += text;
  return line;
}

std::uint64_t LogTargetDefault::rotationLimit() const {
  switch (getLevel()) {
    case kLogLevelTrace: return kLogRotateTraceBytes;
    case kLogLevelDebug: return kLogRotateDebugBytes;
    default: return kLogRotateOtherBytes;
  }
}

bool LogTargetDefault::truncateFile() {
  stream_.reset();
  UniqueFd folder(openFolder());
  if (!folder.valid()) return false;
  // O_NONBLOCK: a FIFO swapped in at the log's name must not block the open; it is refused.
  UniqueFd fd(
      ::openat(folder.get(), fileName_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::ftruncate(fd.get(), 0) == 0;
}

bool LogTargetDefault::rotateIfNeeded() {
  // Every file below is reached through the folder's descriptor, never through a link.
  UniqueFd folder(openFolder());
  if (!folder.valid()) return false;
  char keepText[kKeepMarkerBufferBytes] = {0};
  {
    // Without blocking and only a regular file: a FIFO at the marker's name would otherwise
    // hold the open (and the file's write lock) for ever.
    UniqueFd fd(
        ::openat(folder.get(), kLogKeepMarker, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat marker {};
    if (fd.valid() && ::fstat(fd.get(), &marker) == 0 && S_ISREG(marker.st_mode)) {
      // A short or failed read leaves the text shorter, which does not ask to keep.
      (void)::read(fd.get(), keepText, kKeepMarkerReadBytes);
    }
  }
  struct stat info {};
  if (::fstatat(folder.get(), fileName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return false;
  }
  if (static_cast<std::uint64_t>(info.st_size) < rotationLimit()) return true;

  rotated_ = true;
  stream_.reset();
  std::string backup;
  // Only a complete, synced copy lets the live log be emptied; otherwise it keeps growing and
  // the next test tries again.
  if (freeBackupName(folder.get(), fileName_, backup) &&
      logCopyFileAt(folder.get(), fileName_, backup)) {
    // A failed truncation keeps the log whole; the next test tries again.
    (void)truncateFile();
  }
  const bool result = open();
  if (std::strcmp(keepText, kLogKeepContent) != 0) deleteOldBackups(kLogKeptBackups);
  return result;
}

void LogTargetDefault::deleteOldBackups(int keep) {
  if (keep <= 0) return;
  std::string base = path_;
  (void)logDeletePathExtension(base);  // always true
  std::string extension;
  logGetPathExtension(path_, extension);
  std::string baseName;
  (void)logGetBaseName(base, baseName);  // always true
  std::vector<std::string> prefixes;
  for (int day = 0; day > -keep; --day) {
    std::string date;
    if (logGetDateText(date, day)) prefixes.push_back(baseName + " " + date);
  }
  const std::string liveName = baseName + "." + extension;
  UniqueFd rootFolder(openFolder());
  if (!rootFolder.valid()) return;

  // The walk holds a descriptor of every folder it entered and removes each entry by its name in
  // the folder that holds it: no component of a path is ever resolved again, so a folder that
  // the log folder's owner swaps for a link meanwhile cannot lead a deletion outside.
  std::vector<UniqueFd> folders;
  folders.push_back(std::move(rootFolder));
  struct Entry {
    std::string relative;  // as the prefixes and the sort see it
    std::size_t folder;    // index into folders
    std::string name;      // in that folder
  };
  std::vector<Entry> doomed;
  std::vector<Entry> candidates;
  std::vector<std::pair<std::size_t, std::string>> pending = {{0, std::string()}};
  while (!pending.empty()) {
    const std::size_t index = pending.back().first;
    const std::string prefix = pending.back().second;
    pending.pop_back();
    std::vector<std::string> names;
    if (!logListFolder(folders[index].get(), names)) continue;
    for (const std::string& name : names) {
      const std::string relative = prefix + name;
      struct stat info {};
      if (::fstatat(folders[index].get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(info.st_mode) && folders.size() < kLogPruneMaxFolders) {
        // O_NOFOLLOW: a link put in place of the folder since the fstatat is not entered.
        UniqueFd sub(::openat(folders[index].get(), name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.valid()) {
          folders.push_back(std::move(sub));
          pending.emplace_back(folders.size() - 1, relative + "/");
        }
      }
      if (!startsWith(relative, baseName)) continue;
      const bool dated = std::any_of(prefixes.begin(), prefixes.end(),
                                     [&](const std::string& p) { return startsWith(relative, p); });
      Entry entry{relative, index, name};
      if (dated || relative == liveName) {
        candidates.push_back(std::move(entry));
      } else {
        doomed.push_back(std::move(entry));
      }
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
  const std::size_t keepCount = static_cast<std::size_t>(keep) + 1;
  if (candidates.size() > keepCount) {
    doomed.insert(doomed.end(), candidates.begin(),
                  candidates.begin() + static_cast<long>(candidates.size() - keepCount));
  }
  // Deepest first, so a folder emptied here can go too.
  std::sort(doomed.begin(), doomed.end(),
            [](const Entry& a, const Entry& b) { return a.relative > b.relative; });
  for (const Entry& entry : doomed) {
    // A file, a link itself or an empty folder; failures are ignored.
    const int folder = folders[entry.folder].get();
    if (::unlinkat(folder, entry.name.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM)) {
      (void)::unlinkat(folder, entry.name.c_str(), AT_REMOVEDIR);
    }
  }
}

void LogTargetDefault::buildBanner() {
  bannerHeader_.assign(kBannerRuleChars, kBannerRuleChar);
  bannerFooter_.assign(kBannerRuleChars, kBannerRuleChar);
  bannerEntries_.clear();

  std::string appFolder;
  if (FileUtils::getFolderPath(kCirrovaUtilitiesFolder, appFolder)) {
    const std::string bundle = appFolder + kVcaBundle;
    std::string version;
    if (logFolderExists(bundle) && FileUtils::getBundleShortVersion(bundle, &version)) {
      bannerEntries_.emplace_back(kBannerVcaVersion, version);
    }
  }
  int bits = 0;
  // A width that cannot be read stays 0, as the function leaves it.
  (void)SystemUtils::getProcessorBits(&bits);
  bannerEntries_.emplace_back(kBannerBit, StringUtils::intToString(bits));
  std::string locale;
  (void)SystemUtils::getOSLocale(locale);  // always true
  bannerEntries_.emplace_back(kBannerOsLocale, locale);
  VersionTriple version;
  // An unreadable version stays 0.0.0.
  (void)SystemUtils::getOSVersion(&version);
  std::string name;
  (void)SystemUtils::getOSName(version, &name);  // always true
  bannerEntries_.emplace_back(kBannerOsName, name);
  std::string versionText;
  (void)SystemUtils::versionTripleToString(version, &versionText);  // always true
  bannerEntries_.emplace_back(kBannerOsVersion, versionText);
}

int LogTargetDefault::semaphoreIdForTesting() const {
  return semaphore_ ? semaphore_->semId() : -1;
}

}  // namespace ruxe
