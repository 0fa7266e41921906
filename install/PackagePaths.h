#pragma once
// Folders and files that the installation engine builds from package data: a package's folder
// below its set's folder, and the installation-file and asset paths beside it.
//
// Package data (target locations and names from installation files and from kps.db rows) is
// outside input, and the engine deletes, backs up, copies and runs what these paths name, so a
// package folder is accepted only when, normalised, it lies strictly below the set's folder: an
// empty location, "/", "." or anything that climbs out with ".." is refused (logged, category
// "KPS"), and so is the set's own kps.db with its journals. A location that begins with "/"
// is read relative to the set's folder, as the engine
// joins locations by plain concatenation. Free functions without state; any thread.

#include <string>

namespace kps {

// The set folder joined with location (plain concatenation when location begins with "/", else
// one "/" between), normalised.
std::string joinPackageLocation(const std::string& setFolder, const std::string& location);

// out := the normalised package folder of location below setFolder. False, out untouched, when
// that folder is not strictly inside setFolder (or either text is empty); what names the refused
// operation is logged with the two texts.
[[nodiscard]] bool packageFolderInSet(const std::string& setFolder, const std::string& location,
                                      const char* operation, std::string& out);

// True when location would give a folder strictly below any set folder (the insert-time check;
// logs nothing).
[[nodiscard]] bool isSafePackageLocation(const std::string& location);

// True when name can stand as one file name: not empty, not "." or "..", without a separator
// ("/" or "\\") or NUL.
[[nodiscard]] bool isPlainPackageName(const std::string& name);

}  // namespace kps
