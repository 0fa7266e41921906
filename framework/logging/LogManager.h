#pragma once
// The process-wide registry of log targets: maps a logger's name to the targets that write its
// lines, in the order they were registered.
//
// Created empty on first use and destroyed at process exit; it never owns the targets, it only
// adds and drops references on them. Any thread may call every operation: dispatching takes the
// registry's lock shared, registering and unregistering take it exclusively (a logger may be
// registered while other threads log). Starting and stopping a target run outside that lock.

#include <cstdarg>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

namespace ruxe {

class LogTargetBase;

class LogManager {
 public:
  static LogManager* getInstance();

  LogManager() = default;
  ~LogManager() = default;
  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  // Starts the target (also when it is registered already, which reopens its file), then adds
  // it under its name with one reference. False for a null target or one that cannot start.
  [[nodiscard]] bool registerTarget(LogTargetBase* target);
  // Drops the target's reference and removes it from its name's list; the last reference stops
  // it. True for a name that was never registered; false for a null target or one not in its
  // name's list. The target is never deleted here.
  [[nodiscard]] bool unregisterTarget(LogTargetBase* target);

  // Writes one line through every target registered under name, each taking its file lock.
  // args may be null only through dispatchText. A name without targets is ignored.
  void dispatch(const char* name, int level, const char* field1, const char* field2,
                const char* field3, const char* field4, const char* field5, const char* field6,
                const char* format, va_list* args);
  // As dispatch, with the text written unchanged (never used as a format).
  void dispatchText(const char* name, int level, const char* field1, const char* field2,
                    const char* field3, const char* field4, const char* field5, const char* field6,
                    const char* text);

  // The targets registered under name, in order (for tests and diagnostics).
  std::vector<LogTargetBase*> targetsOf(const std::string& name) const;

 private:
  mutable std::shared_mutex mutex_;
  // Guarded by mutex_. A name stays while its list is not empty; a list holds a target once.
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace ruxe
