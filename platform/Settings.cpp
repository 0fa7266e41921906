/*
 * Reads environment variables afresh on each call and turns them into texts, a language list, a
 * byte count or a flag. All reads go through one helper that makes an unset variable and an empty
 * one look the same, so defaults and fallbacks simply test for an empty text.
 */
#include "platform/Settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kps::platform {
namespace {

std::string readSetting(const char* name) {
  const char* value = secure_getenv(name);
  return value ? std::string(value) : std::string();
}

// Lower-case spelling first, as the tools that share these variables do.
std::string readEitherCase(const char* lower, const char* upper) {
  std::string value = readSetting(lower);
  return value.empty() ? readSetting(upper) : value;
}

std::string stripLocaleSuffix(std::string text) {
  // Cuts at whichever mark comes first, so "ca_ES.UTF-8@valencia" gives "ca_ES".
  const std::size_t cut = text.find_first_of(".@");
  if (cut != std::string::npos) text.erase(cut);
  return text;
}

void addLanguage(std::vector<std::string>& out, const std::string& entry) {
  // Stripped before the comparison so that "C.UTF-8" is dropped like plain "C".
  const std::string language = stripLocaleSuffix(entry);
  if (language.empty() || language == "C" || language == "POSIX") return;
  out.push_back(language);
}

}  // namespace

std::string rootSetting() { return readSetting("KPS_ROOT"); }

std::string consoleUserSetting() { return readSetting("KPS_CONSOLE_USER"); }

std::string osVersionText() {
  std::string value = readSetting("KPS_OS_VERSION");
  return value.empty() ? std::string(kDefaultOsVersion) : value;
}

std::vector<std::string> preferredLanguages() {
  std::vector<std::string> out;
  const std::string language = readSetting("LANGUAGE");
  std::size_t start = 0;
  // LANGUAGE "de:fr" with LANG "de_DE.UTF-8" gives de, fr, de_DE. Duplicates are kept, so a
  // language named by both LC_ALL and LANG appears twice.
  while (start <= language.size() && !language.empty()) {
    const std::size_t colon = language.find(':', start);
    const std::size_t end = colon == std::string::npos ? language.size() : colon;
    addLanguage(out, language.substr(start, end - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  addLanguage(out, readSetting("LC_ALL"));
  addLanguage(out, readSetting("LANG"));
  return out;
}

std::string currentLocaleSetting() {
  // Unlike in preferredLanguages, "C" and "POSIX" are returned as they are.
  std::string value = readSetting("LC_ALL");
  if (value.empty()) value = readSetting("LANG");
  return stripLocaleSuffix(value);
}

std::optional<std::uint64_t> freeBytesOverride() {
  const std::string text = readSetting("KPS_FREE_BYTES");
  // strtoull would accept blanks and a sign, and turn "-1" into a huge count, so anything but
  // digits is refused beforehand.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit maximum, sets
  // ERANGE and counts as no override.
  if (errno == ERANGE || end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

bool authorizedOverride() { return readSetting("KPS_AUTHORIZED") == "1"; }

std::string programPathSetting() { return readSetting("KPS_PROGRAM_PATH"); }

std::string clientKeySetting() { return readSetting("KPS_CLIENT_KEY"); }

std::string httpsProxySetting() { return readEitherCase("https_proxy", "HTTPS_PROXY"); }
std::string httpProxySetting() { return readEitherCase("http_proxy", "HTTP_PROXY"); }
std::string noProxySetting() { return readEitherCase("no_proxy", "NO_PROXY"); }

}  // namespace kps::platform
