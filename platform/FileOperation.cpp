#include "platform/FileOperation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "platform/Tools.h"

namespace kps::platform {
namespace {

constexpr const char* kTemporaryMark = ".kpscopy-";

std::string lastOf(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::size_t slash = trimmed.find_last_of('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Bytes of the files and links at and below name in folder dirFd, links not followed.
std::uint64_t bytesBelow(int dirFd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (!S_ISDIR(info.st_mode)) return static_cast<std::uint64_t>(info.st_size);
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string child = entry->d_name;
    if (child != "." && child != "..") names.push_back(child);
  }
  std::uint64_t total = 0;
  for (const std::string& child : names) total += bytesBelow(::dirfd(dir), child);
  ::closedir(dir);
  return total;
}

}  // namespace

FileOperation::FileOperation(Env& env) : env_(env) {}

FileOperation::~FileOperation() { cancel(); }

int FileOperation::begin(const std::string& source, const std::string& destinationFolder,
                         FileOperationCallback callback, void* context) {
  if (state_ != State::kIdle) return EBUSY;
  const std::string name = lastOf(source);
  if (name.empty() || name == "/" || name == "." || name == "..") return EINVAL;
  struct stat info {};
  if (const int error = env_.statPath(destinationFolder, info)) return error;
  if (!S_ISDIR(info.st_mode)) return S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR;
  if (const int error = env_.statPath(source, info)) return error;

  // Unique per process and object, so two copies into one folder never share a temporary.
  static std::atomic<unsigned> counter{0};
  const std::string folder =
      destinationFolder.back() == '/' ? destinationFolder : destinationFolder + "/";
  std::string temporary = folder + "." + name + kTemporaryMark + std::to_string(::getpid()) + "-" +
                          std::to_string(counter.fetch_add(1));
  StartRequest request;
  request.path = resolveTool(kCopyToolPath);
  request.args = {source, temporary};
  request.nullOutput = true;
  StartResult started;
  if (!env_.startProcess(request, started)) return started.error != 0 ? started.error : ECHILD;
  child_ = started.pid;
  source_ = source;
  temporary_ = std::move(temporary);
  target_ = folder + name;
  callback_ = callback;
  context_ = context;
  state_ = State::kCopying;
  return 0;
}

void FileOperation::runFor(std::chrono::milliseconds slice) {
  for (int check = 0; check < 2 && state_ == State::kCopying; ++check) {
    if (check == 1) env_.sleepFor(slice);
    bool ended = false;
    std::int64_t status = 0;
    const int error = env_.pollExit(child_, false, ended, status);
    if (error == 0 && !ended) continue;
    if (error != 0) {
      // The child's end cannot be read: end it, so it writes nothing after its copy is removed.
      (void)env_.killProcess(child_);
      (void)env_.pollExit(child_, true, ended, status);
    }
    child_ = -1;
    if (error != 0) {
      endError_ = error;
    } else if (status != 0) {
      endError_ = EIO;  // the copy tool said why on its standard error
    } else {
      endError_ = finish();
    }
    if (endError_ != 0) discardTemporary();
    state_ = State::kEnded;
  }
  if (state_ == State::kEnded) deliver(endError_);
}

void FileOperation::cancel() {
  if (state_ != State::kCopying) return;
  (void)env_.killProcess(child_);  // it may have ended by itself already
  bool ended = false;
  std::int64_t status = 0;
  // Reap the child so it never lingers; a failure here leaves nothing we could do better.
  (void)env_.pollExit(child_, true, ended, status);
  child_ = -1;
  discardTemporary();
  endError_ = ECANCELED;
  state_ = State::kEnded;
}

int FileOperation::finish() {
  struct stat info {};
  if (env_.statPath(target_, info) == 0) {
    if (const int error = env_.removeTree(target_)) return error;
  }
  return env_.renamePath(temporary_, target_);
}

void FileOperation::discardTemporary() {
  // What the tool left under our unique temporary name is ours to remove.
  (void)env_.removeTree(temporary_);
}

void FileOperation::deliver(int error) {
  FileOperationStatus status;
  if (error == 0) {
    const std::size_t slash = target_.find_last_of('/');
    const std::string folder = target_.substr(0, slash);
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      status.hasTotalBytes = true;
      status.totalBytes = static_cast<double>(bytesBelow(dirFd, target_.substr(slash + 1)));
      ::close(dirFd);
    }
  }
  state_ = State::kIdle;
  const std::string item = source_;
  if (callback_ != nullptr) {
    callback_(this, item.c_str(), FileOperationStage::kComplete, error, status, context_);
  }
}

}  // namespace kps::platform
