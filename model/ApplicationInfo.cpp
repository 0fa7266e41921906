/*
 * Turns an application description into a sorted list of the package sets that suit this machine.
 * The read takes the application's own fields first, then fetches the OS version and the host's
 * options once and passes both to each set. Sets come from a virtual factory method, so a derived
 * application fills the same list with its own kind of set. An unreadable set or a repeated name
 * fails the whole read, while a set that is not applicable or is skipped is only dropped.
 */
#include "model/ApplicationInfo.h"

#include <map>

#include "core/KpsLog.h"
#include "framework/util/CommandLineParser.h"
#include "framework/util/StringUtils.h"
#include "framework/util/SystemUtils.h"
#include "model/ManifestReading.h"
#include "platform/ProcessArguments.h"

namespace kps {
namespace {

constexpr const char* kNameQuery = "/application/name";
constexpr const char* kPlatformQuery = "/application/platform";
constexpr const char* kVersionQuery = "/application/version";
constexpr const char* kPackageSetQuery = "/application/packageSets/packageSet";
constexpr const char* kUnzipRetryCountQuery = "/packageSet/additionalInfo/unzipRetryCount";
constexpr const char* kUnzipRetryCountName = "unzipRetryCount";

// The host's "--name=value" options, from at most kMaxHostArguments arguments.
ArgumentMap hostArgumentMap() {
  char* argv[kMaxHostArguments] = {};
  int argc = 0;
  bool truncated = false;
  utilGetProcessArguments(argc, argv, kMaxHostArguments, &truncated);
  if (truncated) {
    log::warn("The host has more than %d arguments; the further ones are ignored",
              kMaxHostArguments);
  }
  ruxe::CommandLineParser parser;
  // No arguments at all (argc 0) leaves the map empty.
  (void)parser.parse(argc, const_cast<const char**>(argv));
  // Taken before the arguments are freed below, because the parser was fed the pointers held in
  // argv.
  ArgumentMap arguments = parser.arguments();
  utilFreeProcessArguments(argc, argv);
  return arguments;
}

}  // namespace

ApplicationInfo::~ApplicationInfo() = default;

std::unique_ptr<PackageSetInfo> ApplicationInfo::createPackageSetInfo() const {
  return std::make_unique<PackageSetInfo>();
}

bool ApplicationInfo::readUnzipRetryCount(ruxe::XMLParser& setParser, std::int32_t& count) {
  ruxe::XMLNode node = setParser.getNodeForXQuery(kUnzipRetryCountQuery);
  if (node == nullptr) return true;
  const std::map<std::string, std::string> own = setParser.getMapOfNode(node);
  // A node without this entry leaves count as the caller preset it, just as a missing node does.
  const auto found = own.find(kUnzipRetryCountName);
  if (found != own.end()) count = ruxe::StringUtils::toInt(found->second);
  return true;
}

bool ApplicationInfo::initWithXML(ruxe::XMLParser& parser) {
  // Absent elements leave the fields empty.
  (void)parser.stringValueForXQuery(kNameQuery, name);
  (void)parser.stringValueForXQuery(kPlatformQuery, platform);
  (void)parser.stringValueForXQuery(kVersionQuery, version);
  // The version names the staging folders of the sets later on.
  if (!manifest::isPlainPathComponent(version)) {
    log::error("Application description: /application/version '%s' is not a plain name",
               version.c_str());
    return false;
  }
  unsigned int setCount = 0;
  ruxe::VLNodeList sets = parser.getNodeListForXQuery(kPackageSetQuery, &setCount);

  ruxe::VersionTriple osVersion;
  if (!ruxe::SystemUtils::getOSVersion(&osVersion)) {
    log::error("Failed to get the current OS version");
    return false;
  }
  log::trace("Current OS version is: Major:%ld, Minor:%ld, ServicePack:%ld",
             static_cast<long>(osVersion.major), static_cast<long>(osVersion.minor),
             static_cast<long>(osVersion.patch));
  const ArgumentMap arguments = hostArgumentMap();

  for (unsigned int i = 0; i < setCount; ++i) {
    std::unique_ptr<PackageSetInfo> set = createPackageSetInfo();
    ruxe::XMLParser setParser;
    // The index starts at 0 but the log counts from 1, so a failure at i = 0 is reported as
    // package set 1.
    if (!manifest::loadChildDocument(parser, sets, int(i), setParser)) {
      log::error("Application description: package set %u cannot be read", i + 1);
      return false;
    }
    if (!set->initWithXML(setParser, osVersion, arguments)) return false;
    // Starts from the default in each pass, so a count read for one set never carries over to the
    // next.
    std::int32_t retries = kDefaultUnzipRetryCount;
    (void)readUnzipRetryCount(setParser, retries);  // always true
    set->unzipRetryCount = retries;
    if (set->applicationVersion.empty()) set->applicationVersion = version;
    // Dropped sets leave before the name check: if two sets share a name and the first is not
    // applicable, the second is still accepted; if both are accepted candidates, the read fails.
    if (!set->applicable) {
      log::warn("Package set '%s' is not applicable on current OS", set->name.c_str());
      continue;
    }
    if (set->skipped) {
      log::info("Skip packageset command line specified for package '%s'.", set->name.c_str());
      continue;
    }
    // A set's name stands for its folders and its installation lock: one set per name.
    for (const auto& earlier : packageSets) {
      if (manifest::sameName(earlier->name, set->name)) {
        log::error("Application description: package set '%s' is named twice", set->name.c_str());
        return false;
      }
    }
    packageSets.push_back(std::move(set));
  }
  // Also reached when the description lists no package set at all, since the loop then never runs.
  if (packageSets.empty()) {
    log::error("No package set is applicable for installation/download.");
    return false;
  }
  // Until this point the sets stand in document order.
  manifest::sortBySequenceNumber(packageSets);
  return true;
}

}  // namespace kps
