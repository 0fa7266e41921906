#pragma once
// Helpers shared by the readers of the manifest model (application description and package
// installation file): the plain-name check for texts that become parts of paths, child
// documents made from one element, the operating-system filter, the skip properties and the
// sequence-number sort. Internal to model/; no state, any thread.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "framework/util/SystemUtils.h"
#include "framework/xml/XMLParser.h"
#include "model/PackageInfo.h"

namespace kps::manifest {

// The longest file name a volume takes, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// True when text can stand as one component of a path: not empty, not "." or "..", holding no
// separator ("/" or "\\", which the path utilities read as "/") and no NUL (the rule of
// platform/PathSyntax.h that the path utilities follow too), and at most kMaxFileNameBytes long.
bool isPlainPathComponent(const std::string& text);

// Whether two names of the description stand for one folder: equal without regard to ASCII
// case, as on a case-insensitive volume.
bool sameName(const std::string& a, const std::string& b);

// True when no component of the relative path text (split at either separator) is "..", so
// joining it onto a folder stays inside that folder, also after normalization.
bool staysInsideFolder(const std::string& relativePath);

// A size of the application description: the integer value of text (decimal, or hexadecimal
// after "0x"); a text without a number reads as 0. False (out untouched) for a negative or
// out-of-range number, which as an unsigned byte count would wrap into a huge one.
bool readByteCount(const std::string& text, std::uint64_t& out);
// The same rule for the decimal byte-count texts of a package installation file; an empty text
// (the element is absent) passes.
bool isByteCountText(const std::string& text);

// Loads the XML text of the node at index of list into child (a fresh parser). False when the
// node or its text cannot be taken or the text cannot be loaded.
bool loadChildDocument(ruxe::XMLParser& parent, ruxe::VLNodeList list, int index,
                       ruxe::XMLParser& child);

// The string value at query, or an empty text when nothing matches.
std::string textAt(ruxe::XMLParser& parser, const std::string& query);

// True when the filter config at query is absent or the running version is not below it.
bool passesOSFilter(ruxe::XMLParser& parser, const std::string& configQuery,
                    const ruxe::VersionTriple& osVersion);

// True when the node at skipQuery exists and one of its "property" children names a host
// argument whose value is exactly "1"; every match is logged (naming a set or a package).
enum class SkipSubject { kPackage, kPackageSet };
bool matchesSkipProperties(ruxe::XMLParser& parser, const std::string& skipQuery,
                           const ArgumentMap& arguments, SkipSubject subject);

// Orders by sequenceNumber, ascending (stable, so equal numbers keep the document's order).
template <typename T>
void sortBySequenceNumber(std::vector<std::unique_ptr<T>>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::unique_ptr<T>& a, const std::unique_ptr<T>& b) {
                     return a->sequenceNumber < b->sequenceNumber;
                   });
}

}  // namespace kps::manifest
