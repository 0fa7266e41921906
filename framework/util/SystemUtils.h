#pragma once
// Facts about the operating system the library serves: the processor's word width, the system
// version as three numbers and its display name, and the three-number version type with its
// parsing, formatting, ordering and inclusive range test.
//
// Used by the log banner and the manifest readers (package variants are matched against the
// system version). The version comes from the simulated machine's setting (platform Settings);
// the word width is the real one. Nothing here logs or keeps state: any thread may call.
// The preferred-language locale code is in LocaleCode.h (same namespace).

#include <cstdint>
#include <string>

namespace ruxe {

// An operating-system version: major.minor.patch, signed 64-bit fields.
struct VersionTriple {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;
};

namespace SystemUtils {

inline constexpr const char* kOSNamePrefix = "Mac OS";
inline constexpr int kProcessorBits32 = 32;
inline constexpr int kProcessorBits64 = 64;

// *bits = the word width of the machine (uname): 32 for the 32-bit machine names, else 64.
// False, *bits untouched, when uname fails or bits is null.
[[nodiscard]] bool getProcessorBits(int* bits);
// The word width for a uname machine name ("i386", "i686", "armv7l" -> 32; "x86_64" -> 64).
int processorBitsForMachine(const std::string& machine);

// *version = the running system's version. False, *version untouched, when the version setting
// does not start with a number or a field is out of range.
[[nodiscard]] bool getOSVersion(VersionTriple* version);

// *name = "Mac OS " + major.minor.patch; true (false only when name is null).
bool getOSName(const VersionTriple& version, std::string* name);

// Up to three "."-separated fields with strtok rules (runs of dots are one separator, leading and
// trailing dots give no field), each read with atol prefix rules; absent fields 0. So "10..9"
// gives 10.9.0 and "10.9beta" 10.9.0. False, *version untouched, when version is null or a field
// is out of the 64-bit range.
[[nodiscard]] bool parseVersionTriple(const std::string& text, VersionTriple* version);

// *text = the three fields in signed decimal joined by "."; true (false only when text is null).
bool versionTripleToString(const VersionTriple& version, std::string* text);

// -1 when a is lower, 0 when equal, 1 when higher; major, then minor, then patch.
int compareVersionTriples(const VersionTriple& a, const VersionTriple& b);

// min <= version <= max, both bounds included.
bool isVersionInRange(const VersionTriple& version, const VersionTriple& min,
                      const VersionTriple& max);

}  // namespace SystemUtils
}  // namespace ruxe
