/*
 * Runs the platform's code-signing tool twice on a file, first to verify and then to print, and
 * joins what follows each "Authority=" into one string. lacksSigningAuthority reads an empty
 * string as no authority, whether the file was missing, the check failed or nothing was printed.
 * isVelmoSigningAuthority later splits that string at the same separator, cuts each part down to
 * its organisation and compares it whole. The caller's string is all the two steps share.
 */
#include "framework/util/CodeSigning.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/FileOps.h"
#include "platform/Process.h"
#include "platform/Tools.h"

namespace ruxe {

namespace {

using kps::platform::LinkRule;
using kps::platform::pathExists;
using kps::platform::PathKind;

constexpr const char* kAuthorityKey = "Authority=";
constexpr const char* kVerifyArgument = "--verify";
constexpr const char* kDisplayArgument = "-dvv";
constexpr std::int64_t kToolSuccess = 0;
// The organisation as developer certificates name it, after normalising.
constexpr const char* kMakerOrganisations[] = {"velmo systems inc", "velmo systems incorporated"};
constexpr const char* kKindSeparator = ": ";

// ASCII letters lower-cased, "," and "." removed.
std::string normalised(const std::string& text) {
  // The constants compared with this result are already lower case without commas or full stops; a
  // new one must be written that way or it can't match.
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '.') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The organisation an authority is issued to: after a "<kind>: " prefix, without a trailing
// "(<team id>)".
std::string organisationOf(const std::string& authority) {
  // "Kind: Some Firm, Inc. (AB12)" first loses "Kind: ", then everything from the last "(",
  // leaving "Some Firm, Inc.".
  std::string text = authority;
  const std::size_t kind = text.find(kKindSeparator);
  if (kind != std::string::npos) text.erase(0, kind + std::strlen(kKindSeparator));
  text = trimmed(text);
  if (!text.empty() && text.back() == ')') {
    const std::size_t open = text.rfind('(');
    if (open != std::string::npos) text = trimmed(text.substr(0, open));
  }
  return text;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Returns at least one part: an empty text gives one empty part, which equals no organisation.
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + separator.size();
  }
}

}  // namespace

void collectSigningAuthorities(const std::string& path, std::string& authorities) {
  if (!pathExists(path, LinkRule::kFollow)) return;
  const std::string tool = kps::platform::resolveTool(kCodesignToolPath);
  if (!pathExists(tool, LinkRule::kFollow, PathKind::kFile)) return;
  std::int64_t status = -1;
  kps::platform::StartResult started;
  // The signature must verify before its authorities mean anything.
  if (!kps::platform::runProcess(tool, {kVerifyArgument, path}, status, nullptr, started) ||
      status != kToolSuccess) {
    return;
  }
  std::string output;
  if (!kps::platform::runProcess(tool, {kDisplayArgument, path}, status, &output, started)) {
    return;
  }
  for (const std::string& rawLine : split(output, "\n")) {
    const std::size_t at = rawLine.find(kAuthorityKey);
    if (at == std::string::npos) continue;
    std::string value = rawLine.substr(at + std::strlen(kAuthorityKey));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    // The separator goes in only between values, so text the caller already had stays apart from
    // the first new authority.
    if (!authorities.empty()) authorities += kAuthoritySeparator;
    authorities += value;
  }
}

bool lacksSigningAuthority(const std::string& path, std::string& authorities) {
  // Collecting appends, so text left from an earlier file would otherwise count as this file's
  // authorities.
  authorities.clear();
  collectSigningAuthorities(path, authorities);
  return authorities.empty();
}

bool isVelmoSigningAuthority(const std::string& authorities) {
  for (const std::string& authority : split(authorities, kAuthoritySeparator)) {
    const std::string organisation = normalised(organisationOf(authority));
    for (const char* maker : kMakerOrganisations) {
      if (organisation == maker) return true;
    }
  }
  return false;
}

}  // namespace ruxe
