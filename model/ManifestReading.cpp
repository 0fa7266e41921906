/*
 * Turns manifest texts and XML queries into checked values for the package readers. An absent
 * element is tolerated (empty text, filter passed, nothing skipped), while a negative or
 * out-of-range byte count is refused. Nothing is kept between calls: results leave through return
 * values and out parameters.
 */
#include "model/ManifestReading.h"

#include <cctype>
#include <map>

#include "core/KpsLog.h"
#include "framework/util/StringUtils.h"
#include "platform/PathSyntax.h"

namespace kps::manifest {
namespace {

constexpr const char* kPropertyChild = "/property";
constexpr const char* kSkipValue = "1";

}  // namespace

bool isPlainPathComponent(const std::string& text) {
  return text.size() <= kMaxFileNameBytes && platform::isPlainPathComponent(text);
}

bool sameName(const std::string& a, const std::string& b) {
  // The sizes must be compared first: this form of std::equal reads b for the full length of a and
  // would run past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so a char above 127 has
           // to become unsigned first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool staysInsideFolder(const std::string& relativePath) {
  return platform::hasNoParentComponent(relativePath);
}

namespace {

// Whether strtoll would find a number at the start of text (blanks, an optional sign, a digit):
// then a failed parse means the number is out of range.
bool startsWithNumber(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
}

}  // namespace

bool readByteCount(const std::string& text, std::uint64_t& out) {
  std::int64_t value = 0;
  if (!ruxe::StringUtils::tryParseInteger(text, &value)) {
    // A failed parse has two meanings. "abc" holds no number and reads as 0, while
    // "99999999999999999999" starts with digits but exceeds 64 bits and is refused.
    if (startsWithNumber(text)) return false;
    out = 0;
    return true;
  }
  if (value < 0) return false;
  out = static_cast<std::uint64_t>(value);
  return true;
}

bool isByteCountText(const std::string& text) {
  long long value = 0;
  // "-5" parses and fails the sign test below; a text with no leading number passes here.
  if (!ruxe::StringUtils::tryToInt64(text, &value)) return !startsWithNumber(text);
  return value >= 0;
}

bool loadChildDocument(ruxe::XMLParser& parent, ruxe::VLNodeList list, int index,
                       ruxe::XMLParser& child) {
  ruxe::XMLNode node = parent.getNodeAtIndexFromNodeList(list, index);
  if (node == nullptr) return false;
  std::string xml;
  // The node becomes the root of the child document, so queries on the child start at that
  // element, as in "/kpsaInfo/name".
  if (!parent.getNodeXMLStringOfNode(node, xml)) return false;
  return child.initWithXMLString(xml);
}

std::string textAt(ruxe::XMLParser& parser, const std::string& query) {
  std::string value;
  // Nothing matching leaves the text empty, which is what the callers want.
  (void)parser.stringValueForXQuery(query, value);
  return value;
}

bool passesOSFilter(ruxe::XMLParser& parser, const std::string& configQuery,
                    const ruxe::VersionTriple& osVersion) {
  std::string config;
  if (!parser.stringValueForXQuery(configQuery, config)) return true;
  ruxe::VersionTriple minimum;
  // A text out of range leaves the minimum at 0.0.0, which every system passes.
  (void)ruxe::SystemUtils::parseVersionTriple(config, &minimum);
  // With a minimum of 12.3.0, system 12.2.1 is refused and 12.3.0 itself passes.
  return ruxe::SystemUtils::compareVersionTriples(osVersion, minimum) >= 0;
}

bool matchesSkipProperties(ruxe::XMLParser& parser, const std::string& skipQuery,
                           const ArgumentMap& arguments, SkipSubject subject) {
  if (!parser.nodeExistsXQuery(skipQuery)) return false;
  std::vector<std::string> properties;
  if (!parser.stringValueListForXQuery(skipQuery + kPropertyChild, properties, nullptr)) {
    return false;
  }
  bool matched = false;
  for (const std::string& property : properties) {
    const auto found = arguments.find(property);
    // The property text must equal an argument name exactly, case included, and a value such as
    // "true" does not count.
    if (found == arguments.end() || found->second != kSkipValue) continue;
    if (subject == SkipSubject::kPackageSet) {
      log::info("Matching skip string found '%s' for package set", property.c_str());
    } else {
      log::info("Matching skip string found '%s' for package", property.c_str());
    }
    // The loop goes on after a match so that each matching property gets its log line.
    matched = true;
  }
  return matched;
}

}  // namespace kps::manifest
