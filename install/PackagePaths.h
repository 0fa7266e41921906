#pragma once
// Folders and files that the installation engine builds from package data: a package's folder
// below its set's folder, and the installation-file and asset paths beside it.
//
// Package data (target locations and names from installation files and from kps.db rows) is
// outside input, and the engine deletes, backs up, copies and runs what these paths name, so a
// package folder is accepted only when, normalised, it lies strictly below the set's folder: an
// empty location, "/", "." or anything that climbs out with ".." is refused (logged, category
// "KPS"), and so is any location of which a component takes one of the engine's own names
// (kReservedNames, compared without regard to case, as a case-insensitive volume would). A
// location that begins with "/" is read relative to the set's folder, as the engine joins
// locations by plain concatenation. Free functions without state; any thread.

#include <string>

namespace kps {

// A name the engine gives its own files and folders in a set folder, which no component of a
// package location may take.
struct ReservedName {
  enum class Form {
    kPrefix,           // any name that begins with text
    kSuffixAndDigits,  // any name that ends with text followed by no or more decimal digits
  };
  Form form;
  const char* text;  // lower case; names are compared without regard to case
};

// Every reserved name, in one place.
inline constexpr ReservedName kReservedNames[] = {
    // The database and its journals: "kps.db", "-journal", "-wal", "-shm".
    {ReservedName::Form::kPrefix, "kps.db"},
    // The uninstall's backup root "kps_bkp" and the copies of it that are kept, "kps_bkp.<N>".
    {ReservedName::Form::kPrefix, "kps_bkp"},
    // Step files, private work folders and the writer lock: ".kps_sync_steps", ".kps...".
    {ReservedName::Form::kPrefix, ".kps"},
    // Backups beside a folder: "<name>_bkp<N>", ".<name>_bkp", ".<name>_bkp<N>".
    {ReservedName::Form::kSuffixAndDigits, "_bkp"},
    // Half-placed folders an interrupted installation left: ".<name>_interrupted<N>".
    {ReservedName::Form::kSuffixAndDigits, "_interrupted"},
};

// True when one path component takes a reserved name.
[[nodiscard]] bool isReservedName(const std::string& component);

// The set folder joined with location (plain concatenation when location begins with "/", else
// one "/" between), normalised.
std::string joinPackageLocation(const std::string& setFolder, const std::string& location);

// out := the normalised package folder of location below setFolder. False, out untouched, when
// that folder is not strictly inside setFolder (or either text is empty); what names the refused
// operation is logged with the two texts.
[[nodiscard]] bool packageFolderInSet(const std::string& setFolder, const std::string& location,
                                      const char* operation, std::string& out);

// folder in the normal form package folders are built in (normalizePath): the base from which
// what lies below a set folder is removed.
std::string normalFolder(const std::string& folder);

// True when location would give a folder strictly below any set folder (the insert-time check;
// logs nothing).
[[nodiscard]] bool isSafePackageLocation(const std::string& location);

// True when name can stand as one file name: not empty, not "." or "..", without a separator
// ("/" or "\\") or NUL.
[[nodiscard]] bool isPlainPackageName(const std::string& name);

}  // namespace kps
