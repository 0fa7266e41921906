/*
 * Wraps the Linux extended-attribute calls so that callers deal in names without the namespace
 * prefix, which is added on the way in and cut off again when listing. Setting goes through the
 * caller's descriptor, reading and listing through the path, and removal through a descriptor
 * opened here. Both readers ask for the size first, then fetch, and start over if the data outgrew
 * the buffer in between.
 */
#include "platform/Xattr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kps::platform {

namespace {

std::string withPrefix(const std::string& name) { return kXattrNamespacePrefix + name; }

bool isUnsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

}  // namespace

XattrResult setExtendedAttribute(int fd, const std::string& name, const void* value,
                                 std::size_t size, std::string& error) {
  if (::fsetxattr(fd, withPrefix(name).c_str(), value, size, 0) == 0) return XattrResult::kOk;
  // Saved at once, since strerror may itself change errno.
  const int err = errno;
  error = std::strerror(err);
  return isUnsupported(err) ? XattrResult::kUnsupported : XattrResult::kFailed;
}

bool getExtendedAttribute(const std::string& path, const std::string& name,
                          std::vector<unsigned char>& value) {
  const std::string full = withPrefix(name);
  for (;;) {
    const ssize_t size = ::lgetxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (size < 0) return false;
    std::vector<unsigned char> data(static_cast<std::size_t>(size));
    const ssize_t got = ::lgetxattr(path.c_str(), full.c_str(), data.data(), data.size());
    if (got < 0 && errno == ERANGE) continue;  // grew between the two calls
    if (got < 0) return false;
    // The value may also have shrunk since the size was asked, so the unused tail is cut off.
    data.resize(static_cast<std::size_t>(got));
    value.swap(data);
    return true;
  }
}

int removeExtendedAttributeAt(int dirFd, const std::string& name, const std::string& attribute) {
  // With O_PATH, O_NOFOLLOW opens a final link itself instead of failing, hence the link test
  // below.
  const int fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISLNK(info.st_mode)) {
    error = ELOOP;
  } else {
    // Through the descriptor's own /proc entry, which the kernel resolves to the opened item.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // fremovexattr rejects an O_PATH descriptor with EBADF, so the call goes by path.
    if (::removexattr(self.c_str(), withPrefix(attribute).c_str()) != 0) error = errno;
  }
  ::close(fd);
  return error;
}

std::vector<std::string> listExtendedAttributes(const std::string& path) {
  std::vector<std::string> names;
  for (;;) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size <= 0) return names;
    std::vector<char> data(static_cast<std::size_t>(size));
    const ssize_t got = ::llistxattr(path.c_str(), data.data(), data.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return names;
    const std::size_t prefixLength = std::strlen(kXattrNamespacePrefix);
    // Names lie back to back, each ended by a NUL: for "user.a" then "security.b", got is 18,
    // start goes 0, 7, 18, and only "a" is kept.
    for (std::size_t start = 0; start < static_cast<std::size_t>(got);) {
      const std::string name(data.data() + start);
      start += name.size() + 1;
      if (name.compare(0, prefixLength, kXattrNamespacePrefix) == 0) {
        names.push_back(name.substr(prefixLength));
      }
    }
    return names;
  }
}

}  // namespace kps::platform
