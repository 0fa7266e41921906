#pragma once
// The file log target: filters lines by level, formats them (timestamp, level, six context
// fields, thread id, message with credentials masked), serialises every writer of the file
// across threads and processes, and rotates the file with dated backups and a banner.
//
// Created with new and owned by the component that made it (the library's Logger, the download
// engine's logger); registered with the LogManager, which starts and stops it. Any thread may
// log: the threads of one process pass the target's write mutex, then every writer of the file
// in any process takes the file's LogFileSemaphore, and everything after the level test (the
// rotation test, the banner, the formatting and the write) runs under both. Lock order: write
// mutex, then the semaphore. The semaphore is waited for only a short while (LogTimings): a line
// that cannot have it is written without it (one append, so lines stay whole) and counted, and
// skips the rotation test and the banner, which need the lock.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/logging/LogFileSemaphore.h"
#include "framework/logging/LogTargetBase.h"

namespace ruxe {

// The message that replaces a message carrying a signed web token, and the level it is shown at.
inline constexpr const char* kLogTokenMessage = "Found access/device token. Log skipped.";
inline constexpr int kLogTokenLevel = kLogLevelWarn;
// A formatted message is cut to this many characters.
inline constexpr std::size_t kLogMaxMessageChars = 4094;
// Rotation limits by the target's level.
inline constexpr std::uint64_t kLogRotateTraceBytes = 50ull * 1024 * 1024;
inline constexpr std::uint64_t kLogRotateDebugBytes = 20ull * 1024 * 1024;
inline constexpr std::uint64_t kLogRotateOtherBytes = 10ull * 1024 * 1024;
// Backups kept at a rotation (besides the live log), from today and yesterday.
inline constexpr int kLogKeptBackups = 2;
// The keep marker in the log file's own folder and the content that keeps every backup.
inline constexpr const char* kLogKeepMarker = "zqu.trace";
inline constexpr const char* kLogKeepContent = "keeplogs";

// The credential keys whose element values are masked, and the mask.
inline constexpr const char* kLogCredentialKeys[] = {
    "proxyusername", "proxy-user",     "proxyuser",     "user",
    "username",      "proxy-password", "proxypassword", "password"};
inline constexpr const char* kLogCredentialMask = "****";

// True when the message holds a signed web token ("eyJ" and, from there on, ".eyJ").
bool logHasAccessToken(const std::string& message);
// Every non-empty <key>value</key> of every credential key, in any letter case, with its value
// replaced by the mask.
std::string logMaskCredentials(const std::string& message);
// text up to the end of an opening tag (openEnd), the mask, then text from the closing tag on.
std::string maskTextRange(const std::string& text, std::size_t openEnd, std::size_t closeStart);

class LogTargetDefault : public LogTargetBase {
 public:
  explicit LogTargetDefault(const char* name);
  ~LogTargetDefault() override;

  [[nodiscard]] bool open() override;
  [[nodiscard]] bool start() override;
  bool stop() override;
  bool log(int level, const char* field1, const char* field2, const char* field3,
           const char* field4, const char* field5, const char* field6, const char* formatOrText,
           va_list* args, bool lock) override;
  void writeBanner(int level, const char* field1, const char* field2, const char* field3,
                   const char* field4, bool lock) override;
  // Writes the line and a newline in one write.
  virtual void writeLine(const std::string& line);

  // path = the console user's log folder + "/" + fileName.
  [[nodiscard]] bool setDefaultPath(const char* fileName);

  // The pieces of a line. formatLine also notes the line's time in lastLineTime.
  std::string formatLine(int level, const char* const fields[6], const std::string& message);
  std::string formatTimestamp();
  std::string getThreadIdText() const;
  static const char* getLevelName(int level);
  std::string maskCredentials(const std::string& message) const;

  // Tests the size and rotates when needed; called with the write lock held.
  [[nodiscard]] bool rotateIfNeeded();
  // Deletes backups: keeps the live log and the `keep` newest backups of the last `keep` days.
  void deleteOldBackups(int keep);
  // Empties the file at path (without following a link); true when that worked.
  [[nodiscard]] bool truncateFile();
  // Fills the banner; called once by the constructor.
  void buildBanner();

  // The size at which a file at this target's level is rotated.
  std::uint64_t rotationLimit() const;

  bool showsThreadId() const { return showThreadId_; }
  const std::vector<std::pair<std::string, std::string>>& bannerEntries() const {
    return bannerEntries_;
  }
  // The attached semaphore's identifier, -1 when none (for tests and diagnostics).
  int semaphoreIdForTesting() const;
  // Lines written without the file's write lock because it could not be had in time (or the
  // lock's set could not be attached), since the target was made.
  std::uint64_t linesWrittenWithoutLock() const { return unlockedLines_.load(); }

 private:
  void initCredentialKeys();
  bool logLocked(int level, const char* const fields[6], const char* formatOrText, va_list* args,
                 bool lock);

  // Constant after construction.
  std::vector<std::string> credentialKeys_;
  std::string bannerHeader_;
  std::vector<std::pair<std::string, std::string>> bannerEntries_;
  std::string bannerFooter_;
  bool showThreadId_ = true;

  // Serialises this process's threads (the semaphore serialises the processes); held around
  // start, stop and every locked line.
  std::mutex writeMutex_;
  // Guarded by writeMutex_ and, while logging, the file's write lock.
  std::unique_ptr<LogFileSemaphore> semaphore_;
  bool rotated_ = false;
  std::int64_t lastCheckTime_ = 0;
  std::int64_t lastLineTime_ = 0;
  // Set when a line could not have the lock in time; later lines then only take it when it is
  // free at once, so a lock held for ever costs one wait, not one per line.
  bool lockStuck_ = false;

  // Written under writeMutex_, read by anyone.
  std::atomic<std::uint64_t> unlockedLines_{0};
};

}  // namespace ruxe
