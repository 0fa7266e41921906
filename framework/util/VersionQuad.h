#pragma once
// A package version of four signed 64-bit fields (major.minor.micro.build).
//
// Read from dotted text by StringUtils::parseVersion, where absent fields are 0, and ordered
// field by field by StringUtils::compareVersions, so "4.3" and "4.3.0.0" are the same version.
// A plain value: copy it freely; no thread rule.

#include <cstdint>

namespace ruxe {

struct VersionQuad {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t micro = 0;
  std::int64_t build = 0;
};

}  // namespace ruxe
