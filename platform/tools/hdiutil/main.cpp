// Stand-in for the system's disk-image tool on the simulated machine.
//
//   hdiutil attach <image> [-mountpoint <folder>] [-readonly -quiet -noverify ...]
//   hdiutil info [-plist]
//   hdiutil detach <mount point | device> [-quiet] [-force]
//
// An image is an ISO 9660 or zip file. attach unpacks it with bsdtar into the mount point (by
// default "<root>/Volumes/<image name>"), makes the copy read-only and records it; an image that
// is attached already is refused, as the library then looks it up with info. detach removes the
// copy and its record. The records live under the simulated root, one line per attached image,
// guarded by a lock file so parallel calls in one root do not lose each other's records.
// Exit status: 0 success, 1 failure (a message on stderr).

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

#include "framework/util/PathText.h"
#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/PropertyList.h"
#include "platform/Root.h"

namespace {

using kps::platform::FileOpError;
using kps::platform::FolderOwner;
using kps::platform::PlistValue;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr const char* kRecordsFolder = "/var/db/kps-hdiutil";
constexpr const char* kRecordsFile = "attached";
constexpr const char* kLockFile = "lock";
constexpr const char* kVolumesFolder = "/Volumes";
constexpr const char* kDevicePrefix = "/dev/disk";
constexpr int kFirstDeviceNumber = 2;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kWriteBits = 0222;
constexpr char kFieldSeparator = '\t';
constexpr const char* kArchiveTools[] = {"/usr/bin/bsdtar", "/bin/bsdtar"};

struct Record {
  std::string image;
  std::string mountPoint;
  std::string device;
};

int failWith(const char* command, const std::string& reason) {
  std::fprintf(stderr, "hdiutil: %s failed - %s\n", command, reason.c_str());
  return kExitFailure;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return ruxe::pathtext::standardize(path);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return ruxe::pathtext::standardize(path);
  return ruxe::pathtext::standardize(std::string(cwd) + "/" + path);
}

std::string recordsFolder() { return kps::platform::hostPath(kRecordsFolder); }

// Holds the records' lock for its lifetime.
class RecordsLock {
 public:
  RecordsLock() {
    FileOpError err;
    if (!kps::platform::makeFolders(recordsFolder(), kFolderMode, false, FolderOwner{}, err)) {
      return;
    }
    const std::string path = recordsFolder() + "/" + kLockFile;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RecordsLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordsLock(const RecordsLock&) = delete;
  RecordsLock& operator=(const RecordsLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::vector<Record> readRecords() {
  std::vector<Record> records;
  const std::string path = recordsFolder() + "/" + kRecordsFile;
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return records;
  char* line = nullptr;
  std::size_t capacity = 0;
  while (::getline(&line, &capacity, file) > 0) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::size_t first = text.find(kFieldSeparator);
    const std::size_t second =
        first == std::string::npos ? first : text.find(kFieldSeparator, first + 1);
    if (second == std::string::npos) continue;
    records.push_back({text.substr(0, first), text.substr(first + 1, second - first - 1),
                       text.substr(second + 1)});
  }
  std::free(line);
  std::fclose(file);
  return records;
}

bool writeRecords(const std::vector<Record>& records) {
  std::string text;
  for (const Record& record : records) {
    text +=
        record.image + kFieldSeparator + record.mountPoint + kFieldSeparator + record.device + "\n";
  }
  FileOpError err;
  return kps::platform::writeFileAtomic(recordsFolder() + "/" + kRecordsFile, text, err);
}

bool isEmptyFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// Adds (writable) or removes (read-only) the write bits of every file and folder of the tree.
// Links are left alone: chmod would act on their targets.
void setWritable(const std::string& path, bool writable) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return;
  const mode_t mode =
      writable ? ((info.st_mode & 07777) | S_IWUSR) : (info.st_mode & 07777 & ~kWriteBits);
  if (S_ISDIR(info.st_mode)) {
    if (writable) (void)::chmod(path.c_str(), mode);
    if (DIR* dir = ::opendir(path.c_str())) {
      std::vector<std::string> names;
      while (const dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          names.push_back(entry->d_name);
        }
      }
      ::closedir(dir);
      for (const std::string& name : names) setWritable(path + "/" + name, writable);
    }
    if (!writable) (void)::chmod(path.c_str(), mode);
    return;
  }
  (void)::chmod(path.c_str(), mode);
}

std::string archiveTool() {
  for (const char* tool : kArchiveTools) {
    if (::access(tool, X_OK) == 0) return tool;
  }
  return kArchiveTools[0];
}

std::string nextDevice(const std::vector<Record>& records) {
  int number = kFirstDeviceNumber;
  for (const Record& record : records) {
    const std::string prefix = kDevicePrefix;
    if (record.device.compare(0, prefix.size(), prefix) != 0) continue;
    const int used = std::atoi(record.device.c_str() + prefix.size());
    number = std::max(number, used + 1);
  }
  return std::string(kDevicePrefix) + std::to_string(number);
}

std::string defaultMountPoint(const std::string& image) {
  std::string name = image.substr(image.find_last_of('/') + 1);
  const std::size_t dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return kps::platform::hostPath(kVolumesFolder) + "/" + name;
}

int attach(const std::vector<std::string>& args) {
  std::string image;
  std::string mountPoint;
  bool quiet = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-mountpoint" && i + 1 < args.size()) {
      mountPoint = args[++i];
    } else if (args[i] == "-quiet") {
      quiet = true;
    } else if (!args[i].empty() && args[i][0] == '-') {
      continue;  // -readonly, -noverify, -nobrowse...: the copy is always read-only and hidden
    } else if (image.empty()) {
      image = args[i];
    }
  }
  if (image.empty()) return failWith("attach", "no image given");
  image = absolute(image);
  struct stat info {};
  if (::stat(image.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return failWith("attach", "No such file or directory");
  }
  mountPoint = mountPoint.empty() ? defaultMountPoint(image) : absolute(mountPoint);

  RecordsLock lock;
  if (!lock.held()) return failWith("attach", "cannot lock the image records");
  std::vector<Record> records = readRecords();
  for (const Record& record : records) {
    if (record.image == image) return failWith("attach", "image is attached already");
    if (record.mountPoint == mountPoint) return failWith("attach", "Resource busy");
  }
  const bool existed = ::lstat(mountPoint.c_str(), &info) == 0;
  if (existed && (!S_ISDIR(info.st_mode) || !isEmptyFolder(mountPoint))) {
    return failWith("attach", "Resource busy");
  }
  FileOpError err;
  if (!kps::platform::makeFolders(mountPoint, kFolderMode, false, FolderOwner{}, err)) {
    return failWith("attach", kps::platform::errorText(err.error));
  }
  // bsdtar refuses absolute names, ".." and extraction through links unless told otherwise.
  std::int64_t status = -1;
  kps::platform::StartResult started;
  const bool ran = kps::platform::runProcess(
      archiveTool(), {"-x", "-o", "-f", image, "-C", mountPoint}, status, nullptr, started);
  if (!ran || status != 0) {
    setWritable(mountPoint, true);
    if (existed) {
      FileOpError ignored;
      DIR* dir = ::opendir(mountPoint.c_str());
      std::vector<std::string> names;
      while (dir != nullptr) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
          names.push_back(entry->d_name);
        }
      }
      if (dir != nullptr) ::closedir(dir);
      for (const std::string& name : names) {
        (void)kps::platform::removeTree(mountPoint + "/" + name, {}, ignored);
      }
    } else {
      FileOpError ignored;
      (void)kps::platform::removeTree(mountPoint, {}, ignored);
    }
    return failWith("attach", "image not recognized");
  }
  setWritable(mountPoint, false);
  const Record record{image, mountPoint, nextDevice(records)};
  records.push_back(record);
  if (!writeRecords(records)) {
    setWritable(mountPoint, true);
    FileOpError ignored;
    (void)kps::platform::removeTree(mountPoint, {}, ignored);
    return failWith("attach", "cannot record the image");
  }
  if (!quiet) std::printf("%s\t\t%s\n", record.device.c_str(), record.mountPoint.c_str());
  return kExitSuccess;
}

int info(const std::vector<std::string>& args) {
  const bool plist = std::find(args.begin(), args.end(), "-plist") != args.end();
  RecordsLock lock;
  if (!lock.held()) return failWith("info", "cannot lock the image records");
  const std::vector<Record> records = readRecords();
  if (!plist) {
    for (const Record& record : records) {
      std::printf(
          "================================================\nimage-path      : %s\n%s\t\t%s\n",
          record.image.c_str(), record.device.c_str(), record.mountPoint.c_str());
    }
    return kExitSuccess;
  }
  PlistValue images = PlistValue::array();
  for (const Record& record : records) {
    PlistValue entity = PlistValue::dict();
    entity.entries.emplace_back("dev-entry", PlistValue::string(record.device));
    entity.entries.emplace_back("mount-point", PlistValue::string(record.mountPoint));
    PlistValue entities = PlistValue::array();
    entities.items.push_back(entity);
    PlistValue image = PlistValue::dict();
    image.entries.emplace_back("image-path", PlistValue::string(record.image));
    image.entries.emplace_back("system-entities", entities);
    images.items.push_back(image);
  }
  PlistValue root = PlistValue::dict();
  root.entries.emplace_back("images", images);
  const std::string text = kps::platform::writePropertyList(root);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return kExitSuccess;
}

int detach(const std::vector<std::string>& args) {
  std::string target;
  for (const std::string& arg : args) {
    if (!arg.empty() && arg[0] != '-' && target.empty()) target = arg;
  }
  if (target.empty()) return failWith("detach", "no mount point given");
  const std::string mountPoint = absolute(target);
  RecordsLock lock;
  if (!lock.held()) return failWith("detach", "cannot lock the image records");
  std::vector<Record> records = readRecords();
  const auto found = std::find_if(records.begin(), records.end(), [&](const Record& record) {
    return record.mountPoint == mountPoint || record.device == target;
  });
  if (found == records.end()) return failWith("detach", "No such file or directory");
  setWritable(found->mountPoint, true);
  FileOpError err;
  if (!kps::platform::removeTree(found->mountPoint, {}, err)) {
    setWritable(found->mountPoint, false);
    return failWith("detach", err.path + ": " + kps::platform::errorText(err.error));
  }
  records.erase(found);
  if (!writeRecords(records)) return failWith("detach", "cannot update the image records");
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hdiutil attach|info|detach ...\n");
    return kExitFailure;
  }
  const std::string verb = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (verb == "attach") return attach(args);
  if (verb == "info") return info(args);
  if (verb == "detach") return detach(args);
  return failWith(verb.c_str(), "unknown verb");
}
