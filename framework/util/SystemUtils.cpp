/*
 * Reads the processor width from uname and the system version from the platform setting, and
 * converts version text to three numbers and back. Parsing cuts the text into tokens at the dots,
 * reads the first three as numbers and stores the result only when those reads succeed. The range
 * test rests on the same field-by-field comparison that orders two versions.
 */
#include "framework/util/SystemUtils.h"

#include <sys/utsname.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "framework/util/StringUtils.h"
#include "platform/Settings.h"

namespace ruxe {
namespace SystemUtils {
namespace {

constexpr int kDecimalBase = 10;
constexpr char kVersionSeparator = '.';

// uname machine names of 32-bit processors: the x86 family before x86_64 and the 32-bit ARM
// architectures ("armv7l"; 64-bit ARM reports "aarch64" or "arm64").
constexpr const char* kMachines32[] = {"i386", "i486", "i586", "i686"};
constexpr const char* kArm32Prefix = "armv";

enum class FieldResult { kOk, kOutOfRange };

// atol prefix rules; no digits gives 0.
FieldResult readField(const std::string& token, std::int64_t* out) {
  const char* begin = token.c_str();
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
  // earlier call would reject a good number.
  errno = 0;
  const long long value = std::strtoll(begin, &end, kDecimalBase);
  if (end == begin) {
    *out = 0;
    return FieldResult::kOk;
  }
  if (errno == ERANGE) return FieldResult::kOutOfRange;
  *out = value;
  return FieldResult::kOk;
}

// strtok rules: runs of separators are one, and empty tokens never appear.
std::vector<std::string> versionTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::string current;
  for (const char c : text) {
    if (c != kVersionSeparator) {
      current += c;
      continue;
    }
    // For "10..9" the second dot finds current empty and adds nothing, which leaves the tokens
    // "10" and "9".
    if (!current.empty()) tokens.push_back(current);
    current.clear();
  }
  if (!current.empty()) tokens.push_back(current);
  return tokens;
}

}  // namespace

int processorBitsForMachine(const std::string& machine) {
  for (const char* name : kMachines32) {
    if (machine == name) return kProcessorBits32;
  }
  // Only the first four characters are compared: "armv7l" matches, while "arm64" yields "arm6" and
  // falls through to 64. A shorter or empty name cannot match.
  if (machine.compare(0, std::char_traits<char>::length(kArm32Prefix), kArm32Prefix) == 0) {
    return kProcessorBits32;
  }
  return kProcessorBits64;
}

bool getProcessorBits(int* bits) {
  if (bits == nullptr) return false;
  utsname names{};
  if (uname(&names) != 0) return false;
  *bits = processorBitsForMachine(names.machine);
  return true;
}

bool getOSVersion(VersionTriple* version) {
  if (version == nullptr) return false;
  const std::string text = kps::platform::osVersionText();
  // parseVersionTriple would read "beta" as 0.0.0 and succeed, so text without a leading digit is
  // refused here. The cast is needed because isdigit is undefined for negative char values.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  return parseVersionTriple(text, version);
}

bool getOSName(const VersionTriple& version, std::string* name) {
  if (name == nullptr) return false;
  std::string number;
  (void)versionTripleToString(version, &number);  // cannot fail with a target
  *name = std::string(kOSNamePrefix) + " " + number;
  return true;
}

bool parseVersionTriple(const std::string& text, VersionTriple* version) {
  if (version == nullptr) return false;
  const std::vector<std::string> tokens = versionTokens(text);
  // Filled in place of the caller's object, so a failure in the second or third field leaves no
  // half-written version.
  VersionTriple parsed;
  std::int64_t* const fields[] = {&parsed.major, &parsed.minor, &parsed.patch};
  for (std::size_t i = 0; i < tokens.size() && i < std::size(fields); ++i) {
    if (readField(tokens[i], fields[i]) != FieldResult::kOk) return false;
  }
  *version = parsed;
  return true;
}

bool versionTripleToString(const VersionTriple& version, std::string* text) {
  if (text == nullptr) return false;
  std::string major;
  std::string minor;
  std::string patch;
  (void)StringUtils::fromInt64(version.major, major);  // formatting an integer cannot fail
  (void)StringUtils::fromInt64(version.minor, minor);
  (void)StringUtils::fromInt64(version.patch, patch);
  *text = major + kVersionSeparator + minor + kVersionSeparator + patch;
  return true;
}

int compareVersionTriples(const VersionTriple& a, const VersionTriple& b) {
  const std::int64_t left[] = {a.major, a.minor, a.patch};
  const std::int64_t right[] = {b.major, b.minor, b.patch};
  for (std::size_t i = 0; i < std::size(left); ++i) {
    // The first differing field decides: 10.9.5 against 10.10.0 returns -1 at minor, without
    // looking at patch.
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

bool isVersionInRange(const VersionTriple& version, const VersionTriple& min,
                      const VersionTriple& max) {
  return compareVersionTriples(version, min) >= 0 && compareVersionTriples(version, max) <= 0;
}

}  // namespace SystemUtils
}  // namespace ruxe
