/*
 * Reads the part of a package element that every level of the model shares. The derived readers
 * call initWithXML before they take their own elements. The two checks leave their results in
 * flags and never make the reading fail.
 */
#include "model/PackageInfo.h"

#include "framework/util/StringUtils.h"
#include "model/ManifestReading.h"

namespace kps {
namespace {

constexpr const char* kNameQuery = "/package/name";
constexpr const char* kSequenceNumberQuery = "/package/sequenceNumber";
constexpr const char* kOSFilterQuery = "/package/filters/filter[@type='operatingSystem']/config";
constexpr const char* kSkipPropertiesQuery = "/package/additionalInfo/skipProperties";

}  // namespace

PackageInfo::~PackageInfo() = default;

bool PackageInfo::initWithXML(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion,
                              const ArgumentMap& arguments) {
  (void)parser.stringValueForXQuery(kNameQuery, name);  // absent: name stays as it is
  // Replaces kUnreadSequenceNumber even when the element is absent, since toInt then gets an empty
  // text.
  sequenceNumber = ruxe::StringUtils::toInt(manifest::textAt(parser, kSequenceNumberQuery));
  checkOSFilter(parser, osVersion);
  checkSkipProperties(parser, arguments);
  return true;
}

void PackageInfo::checkOSFilter(ruxe::XMLParser& parser, const ruxe::VersionTriple& osVersion) {
  applicable = manifest::passesOSFilter(parser, kOSFilterQuery, osVersion);
}

void PackageInfo::checkSkipProperties(ruxe::XMLParser& parser, const ArgumentMap& arguments) {
  if (manifest::matchesSkipProperties(parser, kSkipPropertiesQuery, arguments,
                                      manifest::SkipSubject::kPackage)) {
    // Only ever set here, never cleared, so an earlier mark survives another reading; applicable,
    // in contrast, is assigned anew each time.
    skipped = true;
  }
}

}  // namespace kps
