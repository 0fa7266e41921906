#include "model/ManifestReading.h"

#include <map>

#include "core/KpsLog.h"

namespace kps::manifest {
namespace {

constexpr const char* kPropertyChild = "/property";
constexpr const char* kSkipValue = "1";
constexpr const char* kParentComponent = "..";

}  // namespace

bool isPlainPathComponent(const std::string& text) {
  if (text.empty() || text == "." || text == kParentComponent) return false;
  return text.find('/') == std::string::npos && text.find('\0') == std::string::npos;
}

bool staysInsideFolder(const std::string& relativePath) {
  if (relativePath.find('\0') != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= relativePath.size()) {
    std::size_t end = relativePath.find('/', start);
    if (end == std::string::npos) end = relativePath.size();
    if (relativePath.compare(start, end - start, kParentComponent) == 0) return false;
    start = end + 1;
  }
  return true;
}

bool loadChildDocument(ruxe::XMLParser& parent, ruxe::VLNodeList list, int index,
                       ruxe::XMLParser& child) {
  ruxe::XMLNode node = parent.getNodeAtIndexFromNodeList(list, index);
  if (node == nullptr) return false;
  std::string xml;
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
    if (found == arguments.end() || found->second != kSkipValue) continue;
    if (subject == SkipSubject::kPackageSet) {
      log::info("Matching skip string found '%s' for package set", property.c_str());
    } else {
      log::info("Matching skip string found '%s' for package", property.c_str());
    }
    matched = true;
  }
  return matched;
}

}  // namespace kps::manifest
