#pragma once
// AppleDouble files: the "._name" members that macOS archivers put under "__MACOSX/" to carry a
// file's extended attributes, Finder info and resource fork. unpackAppleDouble reads one and
// applies its contents to the file it describes as extended attributes (platform/Xattr.h):
// every attribute of the Finder-info entry's attribute block under its own name, non-zero Finder
// info as "com.apple.FinderInfo" and a non-empty resource fork as "com.apple.ResourceFork".
//
// Used by UnzipHandler. No state; any thread may call.

#include <cstdint>
#include <string>
#include <vector>

namespace ruxe {

struct AppleDoubleAttribute {
  std::string name;
  std::vector<std::uint8_t> value;
};

// Parses the bytes of an AppleDouble file. False when they are not one (wrong magic, entries or
// attributes that lie outside the data).
[[nodiscard]] bool parseAppleDouble(const std::vector<std::uint8_t>& data,
                                    std::vector<AppleDoubleAttribute>& attributes);

enum class AppleDoubleResult : int {
  kApplied = 0,
  kUnsupported = 1,  // the file system holds no user attributes; nothing applied
  kMalformed = 2,
  kFailed = 3,  // reading the AppleDouble file or setting an attribute failed
};

// Applies the AppleDouble file at appleDoublePath onto the open file targetFd. error := reason.
[[nodiscard]] AppleDoubleResult unpackAppleDouble(const std::string& appleDoublePath, int targetFd,
                                                  std::string& error);

}  // namespace ruxe
