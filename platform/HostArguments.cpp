/*
 * Gives the host process's arguments by splitting the kernel's cmdline file at its NUL bytes,
 * unless a test list has been set, which then takes its place until it is cleared.
 */
#include "platform/HostArguments.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kps::platform {
namespace {

constexpr const char* kCmdlinePath = "/proc/self/cmdline";
constexpr std::size_t kReadChunkBytes = 4096;

std::mutex& overrideMutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<std::vector<std::string>>& overrideList() {
  static std::optional<std::vector<std::string>> list;
  return list;
}

// The whole content of the file, or an empty text when it cannot be read.
std::string readWholeFile(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string content;
  char buffer[kReadChunkBytes];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A signal can interrupt the read before any byte came; that is retried, while another error
    // ends the loop with what was read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

// The cmdline file holds the arguments as NUL-terminated texts, one after the other.
std::vector<std::string> splitAtNul(const std::string& content) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    arguments.push_back(content.substr(start, end - start));
    // Steps over the NUL. The bytes a NUL NUL b NUL give "a", "" and "b": an empty argument is
    // kept, and the last NUL adds none.
    start = end + 1;
  }
  return arguments;
}

}  // namespace

std::vector<std::string> hostArguments() {
  {
    std::lock_guard<std::mutex> lock(overrideMutex());
    // The list is copied while the lock is still held.
    if (overrideList()) return *overrideList();
  }
  return splitAtNul(readWholeFile(kCmdlinePath));
}

void setHostArgumentsForTesting(std::optional<std::vector<std::string>> arguments) {
  std::lock_guard<std::mutex> lock(overrideMutex());
  overrideList() = std::move(arguments);
}

}  // namespace kps::platform
