// Stand-in code-signing tool. Code signatures do not exist on this platform, so a signature is a
// record that test fixtures make with "-s": the signing authorities of one file content, kept
// under the simulated root in "/private/var/db/kps-codesign/<SHA-256 of the content>". Changing
// the file changes its digest, so its signature no longer verifies.
//
//   codesign -s IDENTITY [-i IDENTIFIER] [--kps-authority TEXT]... PATH
//       records a signature; the authorities are IDENTITY followed by each --kps-authority
//   codesign --verify PATH          exit 0 when PATH's signature verifies, 1 otherwise
//   codesign -dvv PATH              prints Executable=, Identifier=, one Authority= line per
//                                   authority and TeamIdentifier= on standard output
//
// Standard output carries the report (the platform's process runner reads standard output).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Root.h"

namespace {

constexpr const char* kRecordFolder = "/private/var/db/kps-codesign";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr const char* kAuthorityKey = "Authority=";
constexpr const char* kIdentifierKey = "Identifier=";
constexpr const char* kTeamKey = "TeamIdentifier=";

int usage() {
  std::fprintf(stderr,
               "usage: codesign -s IDENTITY [-i IDENTIFIER] [--kps-authority TEXT]... PATH\n"
               "       codesign --verify PATH\n"
               "       codesign -dvv PATH\n");
  return kExitUsage;
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool contentDigest(const std::string& path, std::string& hex) {
  if (!isRegularFile(path)) return false;
  try {
    CryptoPP::SHA256 hash;
    CryptoPP::FileSource source(
        path.c_str(), true,
        new CryptoPP::HashFilter(hash,
                                 new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex), false)));
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

std::string recordPath(const std::string& digest) {
  return kps::platform::hostPath(std::string(kRecordFolder) + "/" + digest);
}

bool makeFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? path : path.substr(0, slash);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The recorded lines of PATH's current content; false when it carries no signature.
bool readRecord(const std::string& path, std::vector<std::string>& lines) {
  std::string digest;
  if (!contentDigest(path, digest)) return false;
  std::ifstream in(recordPath(digest));
  if (!in) return false;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return true;
}

bool hasPrefix(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

int notSigned(const std::string& path) {
  std::fprintf(stderr, "%s: code object is not signed at all\n", path.c_str());
  return kExitFailed;
}

int sign(const std::string& path, const std::string& identity, const std::string& identifier,
         const std::vector<std::string>& authorities) {
  std::string digest;
  if (!contentDigest(path, digest)) {
    std::fprintf(stderr, "%s: No such file or directory\n", path.c_str());
    return kExitFailed;
  }
  const std::string folder = kps::platform::hostPath(kRecordFolder);
  if (!makeFolders(folder)) {
    std::fprintf(stderr, "codesign: cannot create %s: %s\n", folder.c_str(), std::strerror(errno));
    return kExitFailed;
  }
  std::ostringstream record;
  record << kIdentifierKey << identifier << "\n";
  record << kAuthorityKey << identity << "\n";
  for (const std::string& authority : authorities) record << kAuthorityKey << authority << "\n";
  // The team is the text in the last parentheses of the identity, as in developer certificates.
  const std::size_t open = identity.rfind('(');
  const std::size_t close = identity.rfind(')');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    record << kTeamKey << identity.substr(open + 1, close - open - 1) << "\n";
  }
  const std::string target = recordPath(digest);
  const std::string temp = target + ".new";
  std::ofstream out(temp, std::ios::trunc);
  out << record.str();
  out.close();
  if (!out || ::rename(temp.c_str(), target.c_str()) != 0) {
    std::fprintf(stderr, "codesign: cannot write %s\n", target.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int display(const std::string& path) {
  std::vector<std::string> lines;
  if (!readRecord(path, lines)) return notSigned(path);
  std::printf("Executable=%s\n", path.c_str());
  for (const std::string& line : lines) {
    if (hasPrefix(line, kIdentifierKey)) std::printf("%s\n", line.c_str());
  }
  for (const std::string& line : lines) {
    if (hasPrefix(line, kAuthorityKey)) std::printf("%s\n", line.c_str());
  }
  for (const std::string& line : lines) {
    if (hasPrefix(line, kTeamKey)) std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::string identity, identifier, path;
  std::vector<std::string> authorities;
  bool verify = false;
  bool show = false;
  bool signing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if ((arg == "-s" || arg == "--sign") && hasValue) {
      signing = true;
      identity = argv[++i];
    } else if ((arg == "-i" || arg == "--identifier") && hasValue) {
      identifier = argv[++i];
    } else if (arg == "--kps-authority" && hasValue) {
      authorities.push_back(argv[++i]);
    } else if (arg == "--verify" || arg == "-v") {
      verify = true;
    } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == 'd') {
      show = true;  // -d, -dv, -dvv
    } else if (arg == "--force" || arg == "-f" || arg == "--strict" || arg == "--deep") {
      continue;
    } else if (!arg.empty() && arg[0] != '-' && path.empty()) {
      path = arg;
    } else {
      return usage();
    }
  }
  if (path.empty() || (signing + verify + show) != 1) return usage();
  if (signing) {
    if (identifier.empty()) {
      const std::size_t slash = path.rfind('/');
      identifier = slash == std::string::npos ? path : path.substr(slash + 1);
    }
    return sign(path, identity, identifier, authorities);
  }
  if (verify) {
    std::vector<std::string> lines;
    return readRecord(path, lines) ? kExitOk : notSigned(path);
  }
  return display(path);
}
