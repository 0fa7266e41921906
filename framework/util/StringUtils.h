#pragma once
// The framework's text utilities: text/number conversions, UUID texts, bounded copies, error
// texts, replace-all and split, dotted four-part versions, lower-casing, regular-expression search,
// gzip inflation and comma-separated name:value lists.
//
// Used throughout the library. Texts are byte strings; nothing here interprets multi-byte
// characters. As a rule an operation returns a success flag, writes its results into
// out-parameters and takes an optional logger (not owned; null logs nothing) last. Only safeCopy
// and the out-of-range cases of the conversions log, at WARN with the detail "StringUtils". No
// state: every operation may run on any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/util/VersionQuad.h"

namespace ruxe {

class AbstractLogger;

namespace StringUtils {

// Upper bound on what gunzipString inflates when the caller gives none: bodies we inflate are
// manifests and documents, far below this, and a small hostile body must not expand without limit.
inline constexpr std::size_t kDefaultGunzipLimitBytes = 64u * 1024u * 1024u;

// ---- Conversions ----------------------------------------------------------------------------

// out = text. A null text gives false with out untouched.
[[nodiscard]] bool fromCString(const char* text, std::string& out);
// out = text, or the empty text when text is null; true.
bool fromNullableCString(const char* text, std::string& out);
// out = in; true.
bool copyString(const std::string& in, std::string& out, AbstractLogger* logger = nullptr);
// The conversion hook for names and paths handed to the file system: the identity here; true.
bool toNativeString(const std::string& in, std::string& out, AbstractLogger* logger = nullptr);
std::string getNativeString(const std::string& in);

// atoi rules: leading blanks skipped, optional sign, decimal digits up to the first other
// character; 0 when there are none. A number outside the result's range is a failure: 0, and a
// warning through the logger. The try... forms tell "no number" and "out of range" apart: they
// return false (out untouched) for both.
int toInt(const std::string& text, AbstractLogger* logger = nullptr);
long long toInt64(const std::string& text, AbstractLogger* logger = nullptr);
[[nodiscard]] bool tryToInt(const std::string& text, int* out);
[[nodiscard]] bool tryToInt64(const std::string& text, long long* out);

// Decimal, or hexadecimal when the text starts with "0x" or "0X". Leading blanks are skipped
// (decimal), reading stops at the first character that cannot belong to the number; no number,
// an empty text or an out-of-range number gives 0 (the last with a warning through the logger).
std::int64_t parseInteger(const std::string& text, AbstractLogger* logger = nullptr);
[[nodiscard]] bool tryParseInteger(const std::string& text, std::int64_t* out);

// out = value as "%d" / "%lld"; true.
bool fromInt(int value, std::string& out);
std::string intToString(int value);
bool fromInt64(long long value, std::string& out);

// out = a new random UUID: 36 upper-case hexadecimal characters in groups 8-4-4-4-12.
// False (out untouched) when no random bytes could be had.
[[nodiscard]] bool createUUIDString(std::string& out);

// "Error <err> <strerror(err)>"; err -1 stands for the current errno.
std::string getErrorText(int err);

// A copy with every byte passed through tolower(3).
std::string toLower(const std::string& text);

// ---- Texts, versions, matching --------------------------------------------------------------

// Copies src into dst (dstSize bytes including the terminating zero): at most dstSize - 1 bytes,
// always terminated. False, with a warning, when a pointer is null, dstSize is not positive or the
// text had to be cut (dst then holds the cut text). flag is passed by callers and not consulted.
[[nodiscard]] bool safeCopy(char* dst, int dstSize, const char* src, int flag,
                            AbstractLogger* logger = nullptr);

// Replaces every occurrence of what, left to right; inserted text is not searched again. An empty
// what changes nothing.
void replaceAll(std::string& text, const std::string& what, const std::string& with);

// Clears out and appends the parts of text between separators; returns the number of parts.
// "" gives 0 parts, "a..b" gives a, "", b, and "1.2." ends with an empty part. An empty
// separator gives the whole text as one part (none for an empty text).
int split(std::vector<std::string>* out, const std::string& text, const std::string& separator);

// Up to four "."-separated fields, each read with the toInt64 prefix rules, absent fields 0;
// parts beyond the fourth are ignored ("4.3.1.256-beta" gives 4.3.1.256). False when out is null
// or a field is outside the 64-bit range; out is then untouched.
[[nodiscard]] bool parseVersion(const std::string& text, VersionQuad* out);

// -1 when a is lower, 0 when equal, 1 when higher; field by field from major.
int compareVersions(const VersionQuad& a, const VersionQuad& b);

// True when pattern (Perl syntax) matches somewhere in text. A malformed pattern or any error of
// the expression library gives false.
bool regexSearch(const std::string& pattern, const std::string& text, bool caseSensitive);

// Inflates gzipData, which must be one or more complete gzip members, into out. False when the
// data is cut, corrupt, not gzip (a bare zlib stream), or would inflate beyond maxInflatedBytes;
// out is then untouched. Empty input gives true and an empty out.
[[nodiscard]] bool gunzipString(const std::string& gzipData, std::string* out,
                                std::size_t maxInflatedBytes = kDefaultGunzipLimitBytes);

enum class GunzipFileResult { kInflated, kTooLarge, kCorrupt, kFileError };

// Inflates the gzip file at sourcePath (one or more complete members) into a new file at
// targetPath as it reads, a chunk at a time: memory stays flat whatever the sizes. The target
// must not exist (it is created exclusively, never through a link). kTooLarge as soon as the
// output would pass maxInflatedBytes; on any failure the target is removed again.
[[nodiscard]] GunzipFileResult gunzipFile(const std::string& sourcePath,
                                          const std::string& targetPath,
                                          std::uint64_t maxInflatedBytes);

// list = name + ":" + value + ("," + list when list was not empty): the newest entry comes first.
void prependNameValue(const std::string& name, int value, std::string& list);

}  // namespace StringUtils
}  // namespace ruxe
