/*
 * Turns each notification into one small file in a shared folder and finds new ones by comparing
 * folder listings. postNotification makes the folder on demand, builds a file name from the clock
 * and writes two lines. A NotificationWatcher remembers the names present at construction, and
 * take() reads the files whose names it has not seen yet.
 */
#include "platform/Notifications.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/FileOps.h"
#include "platform/Root.h"

namespace kps::platform {
namespace {

constexpr mode_t kFolderMode = 01777;  // every user posts; nobody removes another's files
constexpr const char* kSuffix = ".note";

std::string folder() { return hostPath(kNotificationFolder); }

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> noteNames() {
  std::vector<std::string> names;
  std::vector<std::string> all;
  if (!listFolderNames(folder(), all)) return names;
  for (const std::string& name : all) {
    if (endsWith(name, kSuffix) && name[0] != '.') names.push_back(name);
  }
  // The watcher keeps this list as seen_ and runs binary_search on it, which needs sorted names.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

int postNotification(const std::string& name, const std::string& object) {
  // A line break separates the two fields in the file, so one inside either text would shift what
  // take() reads.
  if (name.empty() || name.find('\n') != std::string::npos ||
      object.find('\n') != std::string::npos) {
    return EINVAL;
  }
  const std::string path = folder();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    FileOpError err;
    // EEXIST is let through because another process may have made the folder since the first
    // lstat; the second one fills info for the type check.
    if (!makeFolders(path, kFolderMode, true, FolderOwner{}, err) && err.error != EEXIST) {
      return err.error;
    }
    if (::lstat(path.c_str(), &info) != 0) return errno;
  }
  // A link in the folder's place could point our writes elsewhere.
  if (!S_ISDIR(info.st_mode)) return S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
  static std::atomic<unsigned> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  char stamp[64];
  // Zero padding makes text order match time order: second 1700000000 and 5 ns in process 42 give
  // "001700000000.000000005-42-0". The counter separates threads that read the same time.
  std::snprintf(stamp, sizeof stamp, "%012lld.%09lld-%d-%u",
                static_cast<long long>(seconds.count()), static_cast<long long>(nanos.count()),
                static_cast<int>(::getpid()), counter.fetch_add(1));
  FileOpError err;
  if (!writeFileAtomic(path + "/" + stamp + kSuffix, name + "\n" + object + "\n", err)) {
    return err.error != 0 ? err.error : EIO;
  }
  return 0;
}

NotificationWatcher::NotificationWatcher() : seen_(noteNames()) {}

std::vector<Notification> NotificationWatcher::take() {
  std::vector<Notification> arrived;
  for (const std::string& name : noteNames()) {
    if (std::binary_search(seen_.begin(), seen_.end(), name)) continue;
    // Recorded before the read, so a file that yields no first line is skipped for good;
    // upper_bound keeps seen_ sorted.
    seen_.insert(std::upper_bound(seen_.begin(), seen_.end(), name), name);
    std::ifstream in(folder() + "/" + name);
    Notification note;
    if (!std::getline(in, note.name)) continue;
    std::getline(in, note.object);
    arrived.push_back(note);
  }
  return arrived;
}

}  // namespace kps::platform
