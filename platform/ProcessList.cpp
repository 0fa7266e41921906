/*
 * Walks the numeric entries of /proc, pairs each pid with the effective uid found in that
 * process's status file, and sorts the pairs by pid. Executable paths are looked up separately, by
 * reading the exe link of one pid. Results are built in locals and handed to the caller's argument
 * just before success is returned, so a failed call leaves that argument as it was. No state is
 * kept between calls.
 */
#include "platform/ProcessList.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kps::platform {
namespace {

constexpr const char* kProcFolder = "/proc";
constexpr const char* kDeletedSuffix = " (deleted)";
constexpr const char* kUidField = "Uid:";
constexpr int kDecimalBase = 10;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

bool parsePid(const char* text, pid_t& pid) {
  // strtol alone would accept leading blanks and a sign, so the first character must be a digit.
  // The digits must also run to the end of the name: "1234" gives 1234, while "self" and "12a" are
  // refused, as are 0 and values beyond INT_MAX.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, kDecimalBase);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > INT_MAX) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

// The effective uid: the second number of the "Uid:" line of /proc/<pid>/status.
bool effectiveUid(pid_t pid, uid_t& euid) {
  const std::string path = std::string(kProcFolder) + "/" + std::to_string(pid) + "/status";
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
  if (!file) return false;
  char line[256];
  const std::size_t fieldLength = std::strlen(kUidField);
  while (std::fgets(line, sizeof line, file.get()) != nullptr) {
    if (std::strncmp(line, kUidField, fieldLength) != 0) continue;
    char* cursor = line + fieldLength;
    char* end = nullptr;
    (void)std::strtoul(cursor, &end, kDecimalBase);  // real uid
    if (end == cursor) return false;
    cursor = end;
    // Cleared here because strtoul reports overflow through errno but does not reset it on
    // success. For "Uid:\t1000\t0\t0\t0" the first conversion stops after 1000 and this one yields
    // 0.
    errno = 0;
    const unsigned long value = std::strtoul(cursor, &end, kDecimalBase);
    if (end == cursor || errno != 0) return false;
    euid = static_cast<uid_t>(value);
    return true;
  }
  return false;
}

}  // namespace

bool listProcesses(std::vector<ProcessRecord>& out) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(kProcFolder));
  if (!dir) return false;
  std::vector<ProcessRecord> records;
  while (const dirent* entry = ::readdir(dir.get())) {
    ProcessRecord record;
    if (!parsePid(entry->d_name, record.pid)) continue;
    if (!effectiveUid(record.pid, record.euid)) continue;  // ended meanwhile
    records.push_back(record);
  }
  std::sort(records.begin(), records.end(),
            [](const ProcessRecord& a, const ProcessRecord& b) { return a.pid < b.pid; });
  out = std::move(records);
  return true;
}

bool processExecutablePath(pid_t pid, std::string& out) {
  if (pid <= 0) return false;
  const std::string link = std::string(kProcFolder) + "/" + std::to_string(pid) + "/exe";
  return executableLinkTarget(link.c_str(), out);
}

bool executableLinkTarget(const char* link, std::string& out) {
  char buffer[PATH_MAX + 1];
  const ssize_t length = ::readlink(link, buffer, sizeof buffer - 1);
  // readlink neither terminates the text nor reports truncation, so a result that fills all the
  // PATH_MAX bytes offered is refused as possibly cut short.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer - 1) return false;
  std::string path(buffer, static_cast<std::size_t>(length));
  const std::string deleted = kDeletedSuffix;
  if (path.size() > deleted.size() &&
      path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
    path.erase(path.size() - deleted.size());
  }
  out = path;
  return true;
}

}  // namespace kps::platform
