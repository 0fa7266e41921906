#pragma once
// The abstract log target: a name (the registry key of the logger whose lines it writes), one
// log file, a level filter and the reference count the registry (LogManager) keeps on it.
//
// Created with new and owned by the component that made it; the registry only adds and drops
// references. The level is read by every log call and may be set from any thread (it is
// atomic); the name and the file are set by the owner before the target is registered. The
// stream belongs to the derived target, which guards it.

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "framework/logging/LogLevel.h"
#include "platform/UniqueFd.h"

namespace ruxe {

// Texts of the target.
inline constexpr const char* kLogSeparator = " | ";
inline constexpr const char* kLogDefaultFileName = "RUXE.log";
// Level marker files of the console user's log folder.
inline constexpr const char* kLogTraceMarkerExtension = "trace";
inline constexpr const char* kLogDebugMarkerExtension = "debug";
inline constexpr const char* kLogGlobalTraceMarker = "zqu.trace";
inline constexpr const char* kLogGlobalDebugMarker = "zqu.debug";
// The default folder of a target, below the console user's log folder.
inline constexpr const char* kLogVendorFolder = "Cirrova";
inline constexpr const char* kLogProductFolder = "VCA";

class LogTargetBase {
 public:
  LogTargetBase();
  virtual ~LogTargetBase();
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  // (Re)opens the stream on the path for appending.
  [[nodiscard]] virtual bool open() = 0;
  // Opens the file, attaches the inter-process lock and tests the size; false when it cannot.
  [[nodiscard]] virtual bool start() = 0;
  // Closes the file and detaches the lock; always true.
  virtual bool stop() = 0;
  // Writes one line when level passes the filter. With args null, formatOrText is written
  // unchanged; else it is a printf format filled from *args (which the call does not consume).
  // lock: take the file's inter-process lock (false only for a caller that holds it already).
  // Always true, also when the line is dropped.
  virtual bool log(int level, const char* field1, const char* field2, const char* field3,
                   const char* field4, const char* field5, const char* field6,
                   const char* formatOrText, va_list* args, bool lock) = 0;
  // Writes the banner that opens a rotated file.
  virtual void writeBanner(int level, const char* field1, const char* field2, const char* field3,
                           const char* field4, bool lock) = 0;

  // name = text; a null text is ignored.
  void setName(const char* name);
  const std::string& getName() const { return name_; }

  // Stores the level, then applies the level marker files of the console user's log folder.
  void setLevel(int level);
  int getLevel() const { return level_.load(); }

  // Sets the file (folder + "/" + fileName) and opens it once, creating it. A null or empty
  // fileName keeps the current one; an empty folder selects the default folder (the console
  // user's log folder + "/Cirrova/VCA", created for the console user when missing). A fileName
  // with a folder part, or a path that cannot be had, disables the target: false.
  [[nodiscard]] bool setLogFile(const char* fileName, const char* folder);

  void addRef();
  void release();
  int getRefCount() const { return refCount_.load(); }

  const std::string& getFileName() const { return fileName_; }
  const std::string& getPath() const { return path_; }
  bool isEnabled() const { return enabled_; }
  bool isOpened() const { return opened_; }

 protected:
  // Opens path for appending without following a symbolic link and checks that it is a regular
  // file; a new file gets kLogFileMode. The handle is untouched on failure.
  [[nodiscard]] bool openAppend(kps::platform::UniqueFd& handle);
  // The log's folder, reached without following a link below the trusted base (the console
  // user's home when the folder lies in it, else the folder itself); -1 when it cannot be.
  int openFolder() const;
  // Sets path_ to folder + "/" + name and the trusted base that openFolder() starts from.
  void setPathIn(const std::string& folder, const std::string& name);

  // Set by the owner before registration.
  std::string name_;
  std::string fileName_ = kLogDefaultFileName;
  std::string path_;
  // openFolder() walks folderBelow_ below trustedBase_; both set with path_.
  std::string trustedBase_;
  std::string folderBelow_;
  bool enabled_ = true;
  // Written by start and stop (under the derived target's write mutex).
  bool opened_ = false;
  // The stream, open in append mode while started; guarded by the derived target.
  kps::platform::UniqueFd stream_;

 private:
  std::atomic<int> level_{kLogLevelInfo};
  // Changed under refMutex_, read without it.
  std::mutex refMutex_;
  std::atomic<int> refCount_{0};
};

}  // namespace ruxe
