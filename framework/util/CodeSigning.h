#pragma once
// Code-signing check: tells whether a file on disk carries the maker's code signature. The
// platform's code-signing tool ("/usr/bin/codesign", resolved through the platform tool lookup)
// first verifies the file's signature, then prints its signing authorities, which are collected
// and compared with the maker's organisation.
//
// Used by the package download manager for single-file downloads whose signer it must check:
// lacksSigningAuthority (true: refuse), then isVelmoSigningAuthority on the text it filled
// (false: refuse).
//
// No operation logs; no shared state. collectSigningAuthorities blocks until the tool exits.

#include <string>

namespace ruxe {

// The tool, by its macOS path.
inline constexpr const char* kCodesignToolPath = "/usr/bin/codesign";
// Separator between authorities in the collected text.
inline constexpr const char* kAuthoritySeparator = "{|}";

// Appends the text of every "Authority=" line the tool prints for path, in the tool's order,
// separated by "{|}". Nothing is appended when the file or the tool is missing, or the file's
// signature does not verify.
void collectSigningAuthorities(const std::string& path, std::string& authorities);

// authorities := the file's signing authorities; true when there are none.
[[nodiscard]] bool lacksSigningAuthority(const std::string& path, std::string& authorities);

// True when one of the authorities is issued to the maker's organisation. The organisation field
// of each authority (the text after a "<kind>: " prefix, without a trailing " (<team id>)") is
// compared as a whole, ASCII case ignored and "," and "." removed, with "velmo systems inc" and
// "velmo systems incorporated": "Developer ID Application: Velmo Systems, Inc. (AB12CD34EF)"
// passes, while a name that merely contains the organisation ("Not Velmo Systems Inc") does not.
[[nodiscard]] bool isVelmoSigningAuthority(const std::string& authorities);

}  // namespace ruxe
