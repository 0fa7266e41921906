/*
 * Routes a log line from a logger's name to the targets registered under it, and ties starting and
 * stopping a target to its registration. A target is started before lookups can find it and taken
 * out of the map before it is stopped. Dispatching threads share the lock, so one target may be
 * asked to log from several threads at once.
 */
#include "framework/logging/LogManager.h"

#include <algorithm>
#include <mutex>

#include "framework/logging/LogTargetBase.h"

namespace ruxe {

LogManager* LogManager::getInstance() {
  static LogManager instance;
  return &instance;
}

bool LogManager::registerTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  // Started first, before any lookup, also when registered already (it reopens its file).
  if (!target->start()) return false;
  std::unique_lock<std::shared_mutex> guard(mutex_);
  // The name is the key here and again in unregisterTarget, so it must not change while the target
  // is registered.
  std::vector<LogTargetBase*>& list = targets_[target->getName()];
  // A repeated registration adds no second reference, so one unregisterTarget call undoes it.
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->addRef();
  list.push_back(target);
  return true;
}

bool LogManager::unregisterTarget(LogTargetBase* target) {
  if (target == nullptr) return false;
  bool stopIt = false;
  {
    std::unique_lock<std::shared_mutex> guard(mutex_);
    const auto named = targets_.find(target->getName());
    if (named == targets_.end()) return true;
    std::vector<LogTargetBase*>& list = named->second;
    const auto found = std::find(list.begin(), list.end(), target);
    if (found == list.end()) return false;
    target->release();
    // A count going from 1 to 0 stops the target; from 2 to 1, another holder remains and it keeps
    // running.
    stopIt = target->getRefCount() == 0;
    list.erase(found);
    if (list.empty()) targets_.erase(named);
  }
  // Stopped outside the registry's lock: no dispatch can reach the target any more.
  return stopIt ? target->stop() : true;
}

void LogManager::dispatch(const char* name, int level, const char* field1, const char* field2,
                          const char* field3, const char* field4, const char* field5,
                          const char* field6, const char* format, va_list* args) {
  if (name == nullptr) return;
  // Held until the loop ends, so unregisterTarget waits for lines in progress before it removes a
  // target.
  std::shared_lock<std::shared_mutex> guard(mutex_);
  const auto named = targets_.find(name);
  if (named == targets_.end()) return;
  for (LogTargetBase* target : named->second) {
    // Each target copies the argument list itself, so every target gets it whole.
    target->log(level, field1, field2, field3, field4, field5, field6, format, args, true);
  }
}

void LogManager::dispatchText(const char* name, int level, const char* field1, const char* field2,
                              const char* field3, const char* field4, const char* field5,
                              const char* field6, const char* text) {
  // Null args mark the text as literal, so "50%d" is written as it stands.
  dispatch(name, level, field1, field2, field3, field4, field5, field6, text, nullptr);
}

std::vector<LogTargetBase*> LogManager::targetsOf(const std::string& name) const {
  std::shared_lock<std::shared_mutex> guard(mutex_);
  const auto named = targets_.find(name);
  // The list is copied under the lock, but its pointers carry no added reference.
  return named == targets_.end() ? std::vector<LogTargetBase*>() : named->second;
}

}  // namespace ruxe
