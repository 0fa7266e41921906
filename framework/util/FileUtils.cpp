/*
 * Resolves folder ids to paths, and offers path-text, read and change operations on files and
 * folders. A folder lookup also creates the standard folder it names, while a suffix added to it
 * is plain text and may name something that doesn't exist yet. User folders lie in the home of the
 * console user and, when the process is root, are given to that user. The functions keep no state
 * between calls and report through their results; a logger may be null. Recursive deletion brings
 * the target and its exclusions into one spelling before comparing them.
 */
#include "framework/util/FileUtils.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>
#include <memory>

#include "framework/logging/AbstractLogger.h"
#include "framework/util/PathText.h"
#include "platform/FileOps.h"
#include "platform/PathSyntax.h"
#include "platform/Root.h"
#include "platform/SelfPath.h"
#include "platform/Users.h"

namespace ruxe {
namespace FileUtils {
namespace {

using kps::platform::FileOpError;
using kps::platform::FolderOwner;
using kps::platform::LinkRule;
using kps::platform::pathExists;
using kps::platform::PathKind;
using kps::platform::UserInfo;

constexpr mode_t kStandardFolderMode = 0755;
// World-writable with the sticky bit, so that ordinary users can't remove each other's entries
// from the shared folder.
constexpr mode_t kTempFolderMode = 01777;
constexpr mode_t kUserLogsFolderMode = 0700;
constexpr mode_t kInheritedFolderMode = 0775;
constexpr mode_t kDefaultFolderMode = 0777;  // the umask applies, as for any mkdir

constexpr const char* kDsStoreName = ".DS_Store";
constexpr const char* kUsersFolder = "/Users";
constexpr const char* kTempMacPath = "/tmp";
constexpr const char* kUserLibraryLogs = "Library/Logs";
constexpr const char* kVelmoSuffix = "/Velmo";
constexpr const char* kBundleSuffix = ".app";
constexpr const char* kBundleExecutableFolder = "/Contents/MacOS";

// The user whose folders the console-user ids resolve to: the console user, or with nobody at the
// console the user the process runs as. Resolved from passwd and the root alone: the process's
// effective user is never switched for this.
bool folderUser(UserInfo& user) {
  if (kps::platform::consoleUser(user)) return true;
  return kps::platform::lookupUserById(::geteuid(), user);
}

FolderOwner ownerFor(const UserInfo& user) {
  FolderOwner owner;
  owner.apply = ::geteuid() == 0;  // only root can give a folder away
  owner.uid = user.uid;
  owner.gid = user.gid;
  return owner;
}

// The user's home "<root>/Users/<name>", created (owned by the user) when missing.
bool ensureHome(const UserInfo& user, std::string& home) {
  if (user.home.empty()) return false;
  FileOpError err;
  const std::string users = kps::platform::hostPath(kUsersFolder);
  // The parent of all homes is made in a step of its own, without an owner, so that only the
  // folder below it is given to the user.
  if (!kps::platform::makeFolders(users, kStandardFolderMode, false, FolderOwner{}, err)) {
    return false;
  }
  if (!kps::platform::makeFoldersBelow(users, user.name, kStandardFolderMode, ownerFor(user),
                                       err)) {
    return false;
  }
  home = user.home;
  return true;
}

// A folder below the user's home, created (owned by the user, never through a link) when missing.
bool userFolder(const UserInfo& user, const std::string& relative, mode_t mode, std::string& out) {
  std::string home;
  if (!ensureHome(user, home)) return false;
  FileOpError err;
  if (!kps::platform::makeFoldersBelow(home, relative, mode, ownerFor(user), err)) return false;
  // Set only once the folder is there, so a failure leaves the caller's text alone.
  out = home + "/" + relative;
  return true;
}

// These are macOS paths; findFolder maps them with hostPath before use. A type without a
// machine-wide folder, such as documents, answers false and fails the lookup.
bool localFolderPath(std::uint32_t folderType, std::string& macPath) {
  switch (folderType) {
    case kApplicationsFolderType: macPath = "/Applications"; return true;
    case kApplicationSupportFolderType: macPath = "/Library/Application Support"; return true;
    case kSharedUserDataFolderType: macPath = "/Users/Shared"; return true;
    case kPreferencesFolderType: macPath = "/Library/Preferences"; return true;
    case kUtilitiesFolderType: macPath = "/Applications/Utilities"; return true;
    default: return false;
  }
}

// No leading "/" here: userFolder joins these texts below the home. Shared data and utilities have
// no per-user folder and answer false.
bool userFolderPath(std::uint32_t folderType, std::string& relative) {
  switch (folderType) {
    case kApplicationsFolderType: relative = "Applications"; return true;
    case kApplicationSupportFolderType: relative = "Library/Application Support"; return true;
    case kDocumentsFolderType: relative = "Documents"; return true;
    case kPreferencesFolderType: relative = "Library/Preferences"; return true;
    default: return false;
  }
}

// A base lookup followed by a suffix; a base that cannot be found fails the whole id, so no
// caller ever gets a path at the file-system root.
bool lookupWithSuffix(int domain, std::uint32_t folderType, const char* suffix, std::string& out) {
  std::string base;
  if (!findFolder(domain, folderType, base)) return false;
  // Only the base was created by findFolder. A caller that wants to write into the suffixed folder
  // has to create it first.
  out = base + suffix;
  return true;
}

bool consoleUserVelmoWithSuffix(const char* suffix, std::string& out) {
  // getConsoleUserVelmoPath returns nothing, so base has to start empty: still empty afterwards is
  // the only sign that the lookup failed.
  std::string base;
  getConsoleUserVelmoPath(base);
  if (base.empty()) return false;
  out = base + suffix;
  return true;
}

bool tempFolder(std::string& out) {
  const std::string path = kps::platform::hostPath(kTempMacPath);
  FileOpError err;
  if (!kps::platform::makeFolders(path, kTempFolderMode, true, FolderOwner{}, err)) return false;
  out = path;
  return true;
}

bool homeFolder(std::string& out) {
  UserInfo user;
  // Takes the user the process runs as, even when somebody else is at the console, unlike the
  // console-user ids, which go through folderUser.
  if (!kps::platform::lookupUserById(::geteuid(), user)) return false;
  return ensureHome(user, out);
}

bool consoleUserLogsFolder(std::string& out) {
  UserInfo user;
  if (!folderUser(user)) return false;
  return userFolder(user, kUserLibraryLogs, kUserLogsFolderMode, out);
}

void log(AbstractLogger* logger, int level, const char* format, ...) KPS_PRINTF_FORMAT(3, 4);
void log(AbstractLogger* logger, int level, const char* format, ...) {
  if (logger == nullptr) return;
  va_list args;
  va_start(args, format);
  logger->vlog(level, "", kLogDetailFileUtils, format, args);
  va_end(args);
}

// The user whose home path lies in ("<root>/Users/<name>/..."), for giving created folders to
// that user. False for paths outside any user's home and for "/Users/Shared".
bool homeOwnerOf(const std::string& path, UserInfo& user, std::string& home) {
  const std::string mac = kps::platform::macPath(path);
  const std::string prefix = std::string(kUsersFolder) + "/";
  if (mac.compare(0, prefix.size(), prefix) != 0) return false;
  // For "/Users/u1/Documents" the search starts at 7, just after the prefix, and finds the "/" at
  // 9, which makes the name "u1". "/Users/u1" alone has no such "/" and is refused.
  const std::size_t end = mac.find('/', prefix.size());
  if (end == std::string::npos) return false;  // the home itself is not "inside" it
  const std::string name = mac.substr(prefix.size(), end - prefix.size());
  if (name.empty() || !kps::platform::lookupUser(name, user)) return false;
  home = user.home;
  // A home that doesn't exist yet gives false, and createFolderWithAttributes then creates the
  // path as an ordinary one.
  return pathExists(home, LinkRule::kFollow, PathKind::kFolder);
}

bool endsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void listInto(const std::string& folder, const std::string& relative, const std::string& suffix,
              bool recursive, std::vector<std::string>* out) {
  std::vector<std::string> names;
  const std::string here = relative.empty() ? folder : folder + "/" + relative;
  // A folder that can't be listed adds nothing and does not stop the rest of the search.
  if (!kps::platform::listFolderNames(here, names)) return;
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    std::string full = folder;
    if (!appendPathComponent(full, rel)) continue;
    struct stat info {};
    // lstat doesn't follow links, so a link to a folder is never entered and a link that points
    // back up can't make the recursion endless.
    const bool folderEntry = ::lstat(full.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    // Without recursion, folders and links to folders are left out. With it, a folder whose own
    // name has the suffix is listed and then entered as well.
    if (!recursive && pathExists(full, LinkRule::kFollow, PathKind::kFolder)) continue;
    // A name that is nothing but the suffix, such as ".txt", doesn't count. The test on name is
    // needed because the relative path "sub/.txt" is longer than the suffix and would pass the
    // size test.
    if (rel.size() > suffix.size() && endsWith(rel, suffix) && name != suffix) {
      out->push_back(full);
    }
    if (recursive && folderEntry) listInto(folder, rel, suffix, recursive, out);
  }
}

// UTF-8 well-formedness (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const std::string& text) {
  // Read as unsigned, because plain char may be signed and bytes from 0x80 up would then compare
  // as negative numbers.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      // Reached by a continuation byte with no lead before it (0x80 to 0xBF) and by 0xF8 and
      // above, which start no sequence.
      return false;
    }
    // A sequence cut off by the end of the text is refused here, before the loop below could read
    // past the last byte.
    if (i + length > size) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (bytes[i + k] & 0x3F);
    }
    // The smallest code that needs each length, indexed by length. The bytes C0 AF decode to 0x2F,
    // which is below 0x80 for length 2, so this overlong spelling of "/" is refused.
    static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += length;
  }
  return true;
}

// U+20AC takes the third branch and becomes E2 82 AC: the top 4 bits, then 6, then 6. The caller
// has already joined surrogate pairs, so code is at most 0x10FFFF and four bytes are enough.
void appendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// UTF-16 with a byte-order mark to UTF-8. Without a mark the bytes are not taken as UTF-16:
// almost any even-length file would "decode" to garbage.
bool utf16WithMarkToUtf8(const std::string& bytes, std::string& out) {
  // Every unit is two bytes, so an odd size can't be UTF-16. The even size also lets unit() read
  // at + 1 without a further check.
  if (bytes.size() < 2 || bytes.size() % 2 != 0) return false;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  bool bigEndian = false;
  if (data[0] == 0xFE && data[1] == 0xFF) {
    bigEndian = true;
  } else if (!(data[0] == 0xFF && data[1] == 0xFE)) {
    return false;
  }
  auto unit = [&](std::size_t at) -> std::uint32_t {
    return bigEndian ? (static_cast<std::uint32_t>(data[at]) << 8) | data[at + 1]
                     : (static_cast<std::uint32_t>(data[at + 1]) << 8) | data[at];
  };
  std::string text;
  for (std::size_t at = 2; at < bytes.size(); at += 2) {
    std::uint32_t code = unit(at);
    if (code >= 0xD800 && code <= 0xDBFF) {
      // A high surrogate as the last unit has no partner, and reading one would run past the end.
      if (at + 2 >= bytes.size()) return false;
      const std::uint32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // Each half carries 10 bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
      // Steps over the low half, on top of the loop's own step; otherwise it would be met next as
      // a lone low surrogate and fail the file.
      at += 2;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    appendUtf8(text, code);
  }
  // Assigned only after the last unit, so malformed text leaves out untouched. A file holding just
  // the mark gives an empty text and true.
  out = text;
  return true;
}

bool readBytes(const std::string& path, std::string& bytes) {
  // "e" sets close-on-exec, so a program started meanwhile doesn't inherit the descriptor. The
  // pointer closes the file on every return.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return false;
  char buffer[BUFSIZ];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) bytes.append(buffer, got);
  // fread returns 0 both at the end and on an error; only ferror tells them apart. After an error
  // bytes may hold the part read so far.
  return std::ferror(file.get()) == 0;
}

// One spelling for a path that names an entry: the folders leading to it resolved by the file
// system (links in them followed, as the kernel does), the entry itself lexically (never
// followed, so a link there is the link). "./x", "x//y", "a/../a/x" and an absolute path through
// a linked folder all come out the same. A parent that does not resolve is standardized
// lexically against the working folder.
std::string entryPathInNormalForm(const std::string& path) {
  // realpath needs folders that exist, so three forms are tried in turn: the parent as given, the
  // lexical parent, and last the purely lexical path. removeTree gets its target and exclusions in
  // this form.
  std::string absolute = path;
  if (absolute.empty() || absolute[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) absolute = std::string(cwd) + "/" + absolute;
  }
  const std::string lexical = pathtext::standardize(absolute);
  if (lexical.empty() || lexical == "/") return lexical;
  const std::size_t slash = lexical.rfind('/');
  const std::string parent = slash == 0 ? "/" : lexical.substr(0, slash);
  const std::string name = lexical.substr(slash + 1);
  // Resolving the parent as given (not lexically) keeps ".." after a linked folder where the
  // kernel puts it.
  std::string givenParent = absolute;
  while (givenParent.size() > 1 && givenParent.back() == '/') givenParent.pop_back();
  // With "/a/link/../x" and link pointing to "/b/c", the parent "/a/link/.." resolves to "/b" and
  // the result is "/b/x". Dropping ".." as text would give "/a/x", a different entry.
  const std::size_t givenSlash = givenParent.rfind('/');
  const std::string givenName = givenParent.substr(givenSlash + 1);
  givenParent = givenSlash == 0 ? "/" : givenParent.substr(0, givenSlash);
  char resolved[PATH_MAX];
  // A last part of "." or ".." names no entry of its own, so such a path goes on to the lexical
  // form, where those parts are already worked out.
  if (givenName != "." && givenName != ".." && !givenName.empty() &&
      ::realpath(givenParent.c_str(), resolved) != nullptr) {
    const std::string folder = resolved;
    // The root already ends in "/", so joining it like other folders would give "//name", which
    // equals no other spelling.
    return folder == "/" ? "/" + givenName : folder + "/" + givenName;
  }
  if (::realpath(parent.c_str(), resolved) != nullptr) {
    const std::string folder = resolved;
    return folder == "/" ? "/" + name : folder + "/" + name;
  }
  return lexical;
}

}  // namespace

// ---- Well-known folders ----

bool findFolder(int domain, std::uint32_t folderType, std::string& out) {
  // Looking up a folder also creates it when missing, so a lookup can fail for lack of permission,
  // not just for an unknown type. out changes only on success.
  if (domain == kLocalDomain) {
    std::string mac;
    if (!localFolderPath(folderType, mac)) return false;
    const std::string path = kps::platform::hostPath(mac);
    FileOpError err;
    if (!kps::platform::makeFolders(path, kStandardFolderMode, false, FolderOwner{}, err)) {
      return false;
    }
    out = path;
    return true;
  }
  if (domain == kUserDomain) {
    std::string relative;
    if (!userFolderPath(folderType, relative)) return false;
    UserInfo user;
    if (!folderUser(user)) return false;
    return userFolder(user, relative, kStandardFolderMode, out);
  }
  return false;
}

void getProgramPath(std::string& out) {
  std::string executable;
  // out stays as the caller set it when the path can't be found; getFolderPath depends on that and
  // passes in an empty text.
  if (!kps::platform::programExecutablePath(executable)) return;
  std::string folder = executable;
  if (!getParentPath(folder)) return;
  // An executable at "X.app/Contents/MacOS/<name>" runs from the bundle X.app.
  if (endsWith(folder, kBundleExecutableFolder)) {
    // "/Applications/X.app/Contents/MacOS/X" has the folder "/Applications/X.app/Contents/MacOS";
    // cutting the suffix leaves "/Applications/X.app", the bundle that is returned.
    const std::string bundle =
        folder.substr(0, folder.size() - std::strlen(kBundleExecutableFolder));
    // The size test refuses a path that is only ".app", which has no bundle name. A program
    // outside this layout is returned as the executable itself.
    if (endsWith(bundle, kBundleSuffix) && bundle.size() > std::strlen(kBundleSuffix)) {
      out = bundle;
      return;
    }
  }
  out = executable;
}

void getConsoleUserVelmoPath(std::string& out) {
  std::string base;
  if (!findFolder(kUserDomain, kApplicationSupportFolderType, base)) return;
  out = base + kVelmoSuffix;
}

bool getFolderPath(FolderId id, std::string& out, AbstractLogger* logger) {
  // An id that matches no case falls to default and gives false, so a number cast to FolderId
  // without a meaning here is refused, not mapped to some folder.
  switch (static_cast<int>(id)) {
    case kLocalApplicationsFolder: return findFolder(kLocalDomain, kApplicationsFolderType, out);
    case kLocalAppSupportFolder:
    case kLocalAppSupportFolderAlt:
      return findFolder(kLocalDomain, kApplicationSupportFolderType, out);
    case kHomeFolder: return homeFolder(out);
    case kConsoleUserDocumentsFolder: return findFolder(kUserDomain, kDocumentsFolderType, out);
    case kConsoleUserAppSupportFolder:
      return findFolder(kUserDomain, kApplicationSupportFolderType, out);
    case kSharedUserDataFolder: return findFolder(kLocalDomain, kSharedUserDataFolderType, out);
    case kTempFolder: return tempFolder(out);
    case kProgramPath: {
      std::string path;
      getProgramPath(path);
      // getProgramPath reports no failure, so an empty local text stands for it, and out isn't
      // touched.
      if (path.empty()) return false;
      out = path;
      return true;
    }
    case kProgramFolder: {
      std::string path;
      getProgramPath(path);
      // For a bundled program this is the folder that holds the bundle: "/Applications/X.app"
      // gives "/Applications", not the executable's folder inside it.
      if (path.empty() || !getParentPath(path)) return false;
      out = path;
      return true;
    }
    case kLocalVelmoFolder:
      return lookupWithSuffix(kLocalDomain, kApplicationSupportFolderType, "/Velmo", out);
    case kConsoleUserVelmoFolder: return consoleUserVelmoWithSuffix("", out);
    case kSharedVelmoFolder:
      return lookupWithSuffix(kLocalDomain, kSharedUserDataFolderType, "/Velmo", out);
    case kLocalRUXEFolder:
      return lookupWithSuffix(kLocalDomain, kApplicationSupportFolderType, "/Velmo/RUXE", out);
    case kConsoleUserRUXEFolder: return consoleUserVelmoWithSuffix("/RUXE", out);
    case kSharedRUXEFolder:
      return lookupWithSuffix(kLocalDomain, kSharedUserDataFolderType, "/Velmo/RUXE", out);
    case kQuilletUtilitiesFolder:
      // The suffix ends in "/", so the returned path does too. Joining a name with
      // appendPathComponent adds no second slash.
      return lookupWithSuffix(kLocalDomain, kUtilitiesFolderType, "/Velmo Quillet/", out);
    case kLocalTKAppFolder:
      return lookupWithSuffix(kLocalDomain, kApplicationSupportFolderType, "/Velmo/RUXE/TKApp",
                              out);
    case kConsoleUserTKAppFolder: return consoleUserVelmoWithSuffix("/RUXE/TKApp", out);
    case kVQLRefsFolder:
      return lookupWithSuffix(kLocalDomain, kApplicationSupportFolderType,
                              "/Velmo/VelmoQuillet/VQLRefs", out);
    case kVHTRefsFolder:
      return lookupWithSuffix(kLocalDomain, kApplicationSupportFolderType, "/Velmo/VHTRefs", out);
    case kHearthFolder:
      return lookupWithSuffix(kLocalDomain, kApplicationSupportFolderType, "/Velmo/Velmo Hearth",
                              out);
    case kCirrovaUtilitiesFolder:
      return lookupWithSuffix(kLocalDomain, kUtilitiesFolderType, "/Velmo Cirrova/", out);
    case kLocalPreferencesFolder: return findFolder(kLocalDomain, kPreferencesFolderType, out);
    case kConsoleUserLogsFolder: return consoleUserLogsFolder(out);
    default: return false;
  }
}

// ---- Path texts ----

bool appendPathComponent(std::string& base, const std::string& name, AbstractLogger* logger) {
  // An empty base is refused, because adding "/" to it would turn a relative name into a path at
  // the root. base is unchanged on false.
  if (base.empty() || name.empty()) return false;
  // Leading slashes of name are dropped, so "/a" and "//b" give "/a/b". A name of slashes only
  // leaves base ending in one "/" and still gives true.
  const std::size_t start = name.find_first_not_of('/');
  const std::string rest = start == std::string::npos ? std::string() : name.substr(start);
  if (base.back() != '/') base += '/';
  base += rest;
  return true;
}

bool getLastPathComponent(const std::string& path, std::string& out, AbstractLogger* logger) {
  // The result is true in every case, so callers judge out itself: a path without "/" leaves it as
  // it was, and one ending in "/" makes it empty.
  const std::size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) out = path.substr(slash + 1);
  return true;
}

bool getParentPath(std::string& path) {
  if (path.empty()) return false;
  path = pathtext::dirName(path);
  return true;
}

bool removeTrailingSlashes(std::string& path) {
  // Only an empty input is refused. A path of slashes alone, the root included, comes out empty
  // with true.
  if (path.empty()) return false;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return true;
}

bool normalizePath(std::string& path) {
  // The separators of the one path rule (PathSyntax.h) all become "/".
  for (char& c : path) {
    if (kps::platform::isPathSeparator(c)) c = '/';
  }
  path = pathtext::standardize(path);
  return true;
}

std::string replaceExtension(const std::string& path, const std::string& suffix) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.find_last_of('.');
  // A dot in a folder name is not an extension: in "/a.b/file" the dot is at 2 and the name starts
  // at 5, so ".txt" is added and gives "/a.b/file.txt". "/a/x.tar.gz" loses only ".gz". suffix
  // brings its own dot.
  if (dot == std::string::npos || dot < nameStart) return path + suffix;
  return path.substr(0, dot) + suffix;
}

// ---- Tests and reads ----

bool exists(const std::string& path, AbstractLogger* logger) {
  // Links are followed, so a link whose target is gone doesn't exist here, although deleteFile
  // still finds and removes it.
  return pathExists(path, LinkRule::kFollow);
}

bool existsWithType(const std::string& path, bool* isFolderOut, AbstractLogger* logger) {
  struct stat info {};
  const bool found = !path.empty() && ::stat(path.c_str(), &info) == 0;
  // Written on every call when given, false for a missing path. stat follows links, so a link to a
  // folder counts as a folder.
  if (isFolderOut != nullptr) *isFolderOut = found && S_ISDIR(info.st_mode);
  return found;
}

bool isFolderEmpty(const std::string& path) {
  if (path.empty()) return false;
  std::vector<std::string> names;
  // A folder that can't be listed is not reported as empty, so a caller that removes empty folders
  // leaves it alone.
  if (!kps::platform::listFolderNames(path, names)) return false;
  // A lone ".DS_Store", which the Finder writes by itself, still counts as empty. A non-recursive
  // deleteFolder fails on such a folder all the same, because rmdir sees the file.
  return names.empty() || (names.size() == 1 && names[0] == kDsStoreName);
}

void getFileSize(const std::string& path, std::uint64_t* size) {
  if (size == nullptr) return;
  *size = 0;
  struct stat info {};
  // A size of 0 stands for an empty file and for one that can't be examined; callers that must
  // tell them apart need exists as well.
  if (!path.empty() && ::stat(path.c_str(), &info) == 0) {
    *size = static_cast<std::uint64_t>(info.st_size);
  }
}

bool readTextFile(const std::string& path, std::string* out, AbstractLogger* logger) {
  if (out == nullptr || !exists(path)) return false;
  std::string bytes;
  if (!readBytes(path, bytes)) return false;
  // UTF-8 can be tried first because the bytes FE and FF of a UTF-16 mark never occur in it, so no
  // marked file is mistaken for UTF-8. An empty file passes here as empty text, and a UTF-8
  // byte-order mark stays in the text.
  if (isValidUtf8(bytes)) {
    *out = bytes;
    return true;
  }
  std::string text;
  if (!utf16WithMarkToUtf8(bytes, text)) return false;
  *out = text;
  return true;
}

bool writeFile(const std::string& path, const std::string& bytes, AbstractLogger* logger) {
  if (path.empty()) return false;
  FileOpError err;  // this call reports through its result only
  return kps::platform::writeFileAtomic(path, bytes, err);
}

bool listFilesWithExtension(const std::string& folder, const std::string& extension,
                            std::vector<std::string>* out, bool recursive, AbstractLogger* logger) {
  // Nothing to search for counts as success. Results are appended, so entries already in out stay,
  // and an unreadable folder also ends in true with nothing added.
  if (out == nullptr || folder.empty() || extension.empty()) return true;
  // "txt" and ".txt" mean the same; with the dot in the suffix, "mytxt" doesn't match.
  const std::string suffix = extension[0] == '.' ? extension : "." + extension;
  listInto(folder, "", suffix, recursive, out);
  return true;
}

bool afterWriteHook(const std::string& path) { return true; }

// ---- Changes on disk ----

bool createFolder(const std::string& path, bool inheritOwner, AbstractLogger* logger) {
  return createFolderWithAttributes(path, logger, inheritOwner);
}

bool createFolderWithAttributes(const std::string& path, AbstractLogger* logger,
                                bool inheritOwner) {
  if (path.empty()) {
    log(logger, kLogLevelError, "Failed to create directory at path ex %s ", path.c_str());
    return false;
  }
  FileOpError err;
  bool made = false;
  if (inheritOwner) {
    // The search starts with path itself, so for a folder that already exists its own owner is the
    // one taken.
    const std::string ancestor = findExistingAncestor(path);
    log(logger, kLogLevelInfo, " shouldSetPermission is true, parent folder found  =  %s ",
        ancestor.c_str());
    FolderOwner owner;
    struct stat info {};
    // The ancestor was found by following links, but lstat looks at the link itself. The owner of
    // a link says nothing about its target, so the new folders then get no owner passed on.
    if (::lstat(ancestor.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
      if (logger != nullptr) {
        logger->log(kLogLevelInfo, "", kLogDetailFileUtils,
                    "shouldSetPermission is true,owner =%d,group =%d",
                    static_cast<int>(info.st_uid), static_cast<int>(info.st_gid));
      }
      owner.apply = true;
      owner.uid = info.st_uid;
      owner.gid = info.st_gid;
    }
    made = kps::platform::makeFolders(path, kInheritedFolderMode, true, owner, err);
  } else {
    UserInfo user;
    std::string home;
    if (homeOwnerOf(path, user, home)) {
      // Inside a user's home: the new folders are that user's, and never made through a link.
      const std::string mac = kps::platform::macPath(path);
      // With the home "/Users/u1" (9 characters) and "/Users/u1/Documents/a", the cut at 10 leaves
      // "Documents/a". Both sides go through macPath so that their lengths fit together.
      const std::string relative = mac.substr(kps::platform::macPath(home).size() + 1);
      made =
          kps::platform::makeFoldersBelow(home, relative, kStandardFolderMode, ownerFor(user), err);
    } else {
      made = kps::platform::makeFolders(path, kDefaultFolderMode, false, FolderOwner{}, err);
    }
  }
  if (made) return true;
  log(logger, kLogLevelError, "Failed to create directory at path ex %s ", path.c_str());
  return false;
}

std::string findExistingAncestor(const std::string& path) {
  std::string current = path;
  while (!current.empty()) {
    // Because exists follows links, a link without a target is passed over and the search goes on
    // with the folder above it.
    if (exists(current)) return current;
    const std::string parent = pathtext::dirName(current);
    // The parent of "/" is "/" again; without this test the loop would never end once it got that
    // far.
    if (parent == current) return current;
    current = parent;
  }
  return current;
}

bool renamePath(const std::string& from, const std::string& to, bool flag, AbstractLogger* logger) {
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // Saved at once, because the logging calls below may change errno before it is printed.
  const int error = errno;
  if (logger != nullptr) {
    logger->log(kLogLevelError, "", kLogDetailFileUtils,
                "Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
                kps::platform::errorText(error).c_str(), from.c_str(), to.c_str());
  }
  return false;
}

bool deleteFile(const std::string& path, bool flag, bool flag2) {
  // A missing entry counts as deleted. The test doesn't follow links, so a link without a target
  // is still found, and remove takes the link, not what it points to.
  if (path.empty() || !pathExists(path, LinkRule::kNoFollow)) return true;
  // remove also deletes an empty folder; one with contents stays and gives false.
  return std::remove(path.c_str()) == 0;
}

bool deleteFolder(const std::string& path, bool recursive, bool flag, AbstractLogger* logger,
                  bool logSuccess) {
  return deleteFolderExcept(path, {}, recursive, flag, logger, logSuccess);
}

bool deleteFolderExcept(const std::string& path, const std::vector<std::string>& exclusions,
                        bool recursive, bool flag, AbstractLogger* logger, bool logSuccess) {
  if (path.empty()) return false;
  if (!recursive) {
    // Only a file, a link or an empty folder goes; a folder that cannot be listed is never
    // emptied by a call that was not asked to recurse.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
      log(logger, kLogLevelWarn, "Failed to remove file. Error: %s",
          kps::platform::errorText(errno).c_str());
      return false;
    }
    // lstat above reports a link to a folder as a link, so it goes through unlink and the folder
    // behind it stays. Exclusions play no part without recursion.
    const int result = S_ISDIR(info.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (result != 0) {
      const int error = errno;
      // A folder with contents is an expected outcome for a call without recursion, so it gives
      // false without a log line. POSIX allows either code for it.
      if (error == ENOTEMPTY || error == EEXIST) return false;
      log(logger, kLogLevelWarn, "Failed to remove file. Error: %s",
          kps::platform::errorText(error).c_str());
      return false;
    }
  } else {
    // Both sides in one normal form, so that an exclusion matches whatever spelling of the
    // folder the caller used.
    const std::string target = entryPathInNormalForm(path);
    std::vector<std::string> keep;
    for (const std::string& entry : exclusions) {
      // An empty entry would become path + "/", which normalises to the target itself and so would
      // exclude the whole folder from deletion.
      if (entry.empty()) continue;
      // A relative exclusion is taken from the folder being deleted, not the working folder:
      // "keep" for "/a/b" means "/a/b/keep".
      const std::string full = entry[0] == '/' ? entry : path + "/" + entry;
      keep.push_back(entryPathInNormalForm(full));
    }
    // Here a missing target is a failure with a log line, whereas deleteFile treats it as success.
    if (!pathExists(target, LinkRule::kNoFollow)) {
      log(logger, kLogLevelWarn, "Failed to remove file. Error: %s",
          kps::platform::errorText(ENOENT).c_str());
      return false;
    }
    FileOpError err;
    if (!kps::platform::removeTree(target, keep, err)) {
      const std::string text = err.path + ": " + kps::platform::errorText(err.error);
      log(logger, kLogLevelWarn, "Failed to remove file. Error: %s", text.c_str());
      return false;
    }
  }
  if (logSuccess && logger != nullptr) {
    logger->log(kLogLevelInfo, "", kLogDetailFileUtils,
                "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
                recursive ? 1 : 0);
  }
  return true;
}

bool copyFile(const std::string& src, const std::string& dst, bool overwrite, bool flag, bool flag2,
              AbstractLogger* logger) {
  bool srcIsFolder = false;
  // Replacing needs a source that exists and is not a folder. Folders, and calls without
  // overwrite, go through copyTree below.
  const bool replace = overwrite && existsWithType(src, &srcIsFolder) && !srcIsFolder;
  // An empty dst makes parent empty too; creating it then fails, without a log line since no
  // logger is passed, and the copy is skipped.
  const std::string parent = dst.empty() ? dst : pathtext::dirName(dst);
  (void)createFolderWithAttributes(parent, nullptr, false);  // the copy below reports failure
  FileOpError err;
  if (replace && !dst.empty()) {
    // Copied beside dst and renamed over it: dst is never deleted first, so a copy onto itself
    // keeps the file and a copy that fails half-way keeps the old destination.
    if (kps::platform::replaceWithCopy(src, dst, err)) return true;
    // The path is compared as well as the code, so this message appears only when dst itself is
    // the folder in the way; other failures go on to the general message.
    if (err.error == EISDIR && err.path == dst) {
      log(logger, kLogLevelError, "Unable to delete destination file '%s'.", dst.c_str());
      return false;
    }
  } else if (!src.empty() && !dst.empty() && kps::platform::copyTree(src, dst, err)) {
    return true;
  }
  log(logger, kLogLevelError, "Error Failed to copy src file '%s' to dst file '%s'.", src.c_str(),
      dst.c_str());
  return false;
}

bool copyFileToFolder(const std::string& src, const std::string& folder, bool overwrite, bool flag,
                      bool flag2, AbstractLogger* logger) {
  std::string name;
  (void)getLastPathComponent(src, name);
  std::string dst = folder;
  // An empty name, as from a src ending in "/", makes the join fail, so nothing is copied and
  // folder itself is never used as the destination file.
  if (!appendPathComponent(dst, name)) return false;
  return copyFile(src, dst, overwrite, flag, flag2, logger);
}

}  // namespace FileUtils
}  // namespace ruxe
