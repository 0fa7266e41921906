/*
 * Converts, splits, compares and searches text, makes UUIDs and inflates gzip data held in memory
 * or in files. The text-to-number functions share one strtoll wrapper and differ in base, range
 * and what they do on failure: some return 0 and may log a warning, the try forms return false.
 * Version parsing builds on split and the same wrapper. Both gzip paths run a similar inflate loop
 * with an output limit and accept several members back to back. No state is kept between calls.
 */
#include "framework/util/StringUtils.h"

#include <openssl/rand.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <boost/regex.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/logging/AbstractLogger.h"

namespace ruxe {
namespace StringUtils {
namespace {

// strerror_r needs a buffer; system texts are far shorter.
constexpr std::size_t kErrorTextBytes = 256;
// Room for any int formatted with "%d", sign and terminator included.
constexpr std::size_t kIntTextBytes = 256;

constexpr int kDecimalBase = 10;
constexpr int kHexBase = 16;
constexpr int kErrnoMarker = -1;

// zlib: 15 window bits plus 16 accepts gzip members only (no bare zlib stream).
constexpr int kGzipOnlyWindowBits = 15 + 16;
// Inflation works through a fixed-size scratch buffer appended to the result.
constexpr std::size_t kInflateChunkBytes = 64 * 1024;

// UUID layout: 16 random bytes, version 4 and the RFC 4122 variant.
constexpr std::size_t kUuidBytes = 16;
constexpr std::size_t kUuidVersionByte = 6;
constexpr std::size_t kUuidVariantByte = 8;
constexpr unsigned kUuidVersionMask = 0x0f;
constexpr unsigned kUuidVersion4 = 0x40;
constexpr unsigned kUuidVariantMask = 0x3f;
constexpr unsigned kUuidVariantRfc = 0x80;
constexpr const char* kHexDigitsUpper = "0123456789ABCDEF";
constexpr unsigned kNibbleBits = 4;
constexpr unsigned kNibbleMask = 0x0f;
// The text form's groups 8-4-4-4-12 put a dash before these bytes.
constexpr std::size_t kUuidDashBefore[] = {4, 6, 8, 10};

constexpr const char* kMsgNullPointer = "srcPtr or dstPtr is NULL";
constexpr const char* kMsgZeroLength = "destination or source length is zero";
constexpr const char* kMsgSmallBuffer =
    "Failed to Copy SrcStr to DestStr, error: destination buffer is small";

enum class ParseResult { kOk, kNoNumber, kOutOfRange };

// strtoll with atoi's prefix rules; the range is [min, max].
ParseResult parsePrefix(const std::string& text, int base, long long min, long long max,
                        long long* out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtoll sets errno only on failure, so an old ERANGE left by an earlier call would otherwise
  // be taken for this one's.
  errno = 0;
  const long long value = std::strtoll(begin, &end, base);
  if (end == begin) return ParseResult::kNoNumber;
  // Both tests are needed. On overflow strtoll returns LLONG_MAX or LLONG_MIN, which lies inside
  // the 64-bit range and shows only through errno; "3000000000" parses without an error and is
  // caught for int by max.
  if (errno == ERANGE || value < min || value > max) return ParseResult::kOutOfRange;
  *out = value;
  return ParseResult::kOk;
}

bool startsWithHexPrefix(const std::string& text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

ParseResult parseIntegerText(const std::string& text, long long* out) {
  if (text.empty()) return ParseResult::kNoNumber;
  // Decimal is forced without a "0x" prefix, so "010" is 10 and not octal 8, while "0x1F" is 31.
  // The prefix is recognised only at the very start of the text.
  const int base = startsWithHexPrefix(text) ? kHexBase : kDecimalBase;
  return parsePrefix(text, base, LLONG_MIN, LLONG_MAX, out);
}

void warnOutOfRange(AbstractLogger* logger, const char* operation, const std::string& text) {
  if (logger == nullptr) return;
  logger->log(kLogLevelWarn, "", kLogDetailStringUtils, "%s: number out of range in \"%s\"",
              operation, text.c_str());
}

void logWarn(AbstractLogger* logger, const char* message) {
  if (logger == nullptr) return;
  logger->log(kLogLevelWarn, "", kLogDetailStringUtils, "%s", message);
}

// Ends the inflater on every way out.
struct InflateGuard {
  // The guard lets the inflate functions return from the middle of their loops without leaking
  // zlib's state. They set ended just before calling inflateEnd themselves, so it is not called
  // twice on one stream.
  z_stream* stream;
  bool ended = false;
  ~InflateGuard() {
    if (!ended) (void)inflateEnd(stream);  // a failure path: the first cause is already known
  }
};

}  // namespace

bool fromCString(const char* text, std::string& out) {
  if (text == nullptr) return false;
  out = text;
  return true;
}

bool fromNullableCString(const char* text, std::string& out) {
  out = text == nullptr ? "" : text;
  return true;
}

bool copyString(const std::string& in, std::string& out, AbstractLogger* /*logger*/) {
  out = in;
  return true;
}

bool toNativeString(const std::string& in, std::string& out, AbstractLogger* /*logger*/) {
  out = in;
  return true;
}

std::string getNativeString(const std::string& in) {
  std::string out;
  (void)toNativeString(in, out);  // the identity: cannot fail
  return out;
}

// Reads a leading number as atoi does: "12abc" gives 12, and text without a number gives 0 with no
// log line. Since 0 is also a valid result, callers that must tell the two apart need tryToInt.
int toInt(const std::string& text, AbstractLogger* logger) {
  long long value = 0;
  const ParseResult result = parsePrefix(text, kDecimalBase, INT_MIN, INT_MAX, &value);
  if (result == ParseResult::kOutOfRange) warnOutOfRange(logger, "toInt", text);
  return result == ParseResult::kOk ? static_cast<int>(value) : 0;
}

long long toInt64(const std::string& text, AbstractLogger* logger) {
  long long value = 0;
  const ParseResult result = parsePrefix(text, kDecimalBase, LLONG_MIN, LLONG_MAX, &value);
  if (result == ParseResult::kOutOfRange) warnOutOfRange(logger, "toInt64", text);
  return result == ParseResult::kOk ? value : 0;
}

bool tryToInt(const std::string& text, int* out) {
  long long value = 0;
  if (out == nullptr ||
      parsePrefix(text, kDecimalBase, INT_MIN, INT_MAX, &value) != ParseResult::kOk) {
    return false;
  }
  *out = static_cast<int>(value);
  return true;
}

bool tryToInt64(const std::string& text, long long* out) {
  long long value = 0;
  if (out == nullptr ||
      parsePrefix(text, kDecimalBase, LLONG_MIN, LLONG_MAX, &value) != ParseResult::kOk) {
    return false;
  }
  *out = value;
  return true;
}

std::int64_t parseInteger(const std::string& text, AbstractLogger* logger) {
  long long value = 0;
  const ParseResult result = parseIntegerText(text, &value);
  if (result == ParseResult::kOutOfRange) warnOutOfRange(logger, "parseInteger", text);
  return result == ParseResult::kOk ? value : 0;
}

bool tryParseInteger(const std::string& text, std::int64_t* out) {
  long long value = 0;
  if (out == nullptr || parseIntegerText(text, &value) != ParseResult::kOk) return false;
  *out = value;
  return true;
}

bool fromInt(int value, std::string& out) {
  out = intToString(value);
  return true;
}

std::string intToString(int value) {
  char buffer[kIntTextBytes];
  std::snprintf(buffer, sizeof buffer, "%d", value);
  return buffer;
}

bool fromInt64(long long value, std::string& out) {
  char buffer[kIntTextBytes];
  std::snprintf(buffer, sizeof buffer, "%lld", value);
  out = buffer;
  return true;
}

bool createUUIDString(std::string& out) {
  unsigned char bytes[kUuidBytes];
  if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) return false;
  // The masks clear the bits that the UUID format fixes and the OR sets them: a random 0x3C
  // becomes 0x4C, so its first digit reads 4, and in the variant byte 0xFF becomes 0xBF.
  bytes[kUuidVersionByte] =
      static_cast<unsigned char>((bytes[kUuidVersionByte] & kUuidVersionMask) | kUuidVersion4);
  bytes[kUuidVariantByte] =
      static_cast<unsigned char>((bytes[kUuidVariantByte] & kUuidVariantMask) | kUuidVariantRfc);
  std::string text;
  for (std::size_t i = 0; i < kUuidBytes; ++i) {
    for (const std::size_t dash : kUuidDashBefore) {
      if (i == dash) text += '-';
    }
    text += kHexDigitsUpper[bytes[i] >> kNibbleBits];
    text += kHexDigitsUpper[bytes[i] & kNibbleMask];
  }
  out = text;
  return true;
}

std::string getErrorText(int err) {
  // With -1 the current errno is used, so the call must come right after the one that failed,
  // before another library call can overwrite it.
  const int number = err == kErrnoMarker ? errno : err;
  char buffer[kErrorTextBytes];
  // The GNU strerror_r returns the text, in buffer or a static string.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return "Error " + std::to_string(number) + " " + text;
}

std::string toLower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Copies as much as fits and terminates the result even when it is cut. With dstSize 4, "abc" fits
// and returns true; "hello" leaves "hel" in dst and returns false, so false does not mean that dst
// is unchanged. src and dst must not overlap.
bool safeCopy(char* dst, int dstSize, const char* src, int /*flag*/, AbstractLogger* logger) {
  if (dst == nullptr || src == nullptr) {
    logWarn(logger, kMsgNullPointer);
    return false;
  }
  // A negative size would become a huge unsigned bound: treat it like zero.
  if (dstSize <= 0) {
    logWarn(logger, kMsgZeroLength);
    return false;
  }
  const std::size_t capacity = static_cast<std::size_t>(dstSize);
  const std::size_t length = std::strlen(src);
  const std::size_t copied = length < capacity ? length : capacity - 1;
  std::memcpy(dst, src, copied);
  dst[copied] = '\0';
  if (length < capacity) return true;
  logWarn(logger, kMsgSmallBuffer);
  return false;
}

void replaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty search text is found at each position, and with an empty replacement the loop would
  // never advance.
  if (what.empty()) return;
  std::size_t position = 0;
  while ((position = text.find(what, position)) != std::string::npos) {
    text.replace(position, what.size(), with);
    // Skipping past the inserted text keeps it from being searched again; otherwise replacing "a"
    // with "aa" would never end.
    position += with.size();
  }
}

int split(std::vector<std::string>* out, const std::string& text, const std::string& separator) {
  if (out == nullptr) return 0;
  out->clear();
  if (text.empty()) return 0;
  if (separator.empty()) {
    out->push_back(text);
    return 1;
  }
  std::size_t start = 0;
  std::size_t found = 0;
  // Empty pieces are kept: with "," as separator, "a,,b" gives "a", "" and "b", and "a," gives "a"
  // and "". The remainder after the last separator is added once the loop ends.
  while ((found = text.find(separator, start)) != std::string::npos) {
    out->push_back(text.substr(start, found - start));
    start = found + separator.size();
  }
  out->push_back(text.substr(start));
  return static_cast<int>(out->size());
}

bool parseVersion(const std::string& text, VersionQuad* out) {
  if (out == nullptr) return false;
  std::vector<std::string> parts;
  const int count = split(&parts, text, ".");
  VersionQuad version;
  std::int64_t* const fields[] = {&version.major, &version.minor, &version.micro, &version.build};
  // Parts after the fourth are ignored and absent ones keep VersionQuad's defaults. "10.x.3" gives
  // 10, 0 and 3, because a part without a number reads as 0; only a number outside 64 bits makes
  // the whole parse fail.
  for (int i = 0; i < count && i < static_cast<int>(std::size(fields)); ++i) {
    long long value = 0;
    const ParseResult result = parsePrefix(parts[i], kDecimalBase, LLONG_MIN, LLONG_MAX, &value);
    if (result == ParseResult::kOutOfRange) return false;
    *fields[i] = result == ParseResult::kOk ? value : 0;
  }
  *out = version;
  return true;
}

int compareVersions(const VersionQuad& a, const VersionQuad& b) {
  const std::int64_t left[] = {a.major, a.minor, a.micro, a.build};
  const std::int64_t right[] = {b.major, b.minor, b.micro, b.build};
  for (std::size_t i = 0; i < std::size(left); ++i) {
    if (left[i] < right[i]) return -1;
    if (left[i] > right[i]) return 1;
  }
  return 0;
}

bool regexSearch(const std::string& pattern, const std::string& text, bool caseSensitive) {
  // Boost.Regex reports a malformed pattern or a search that grows too complex by throwing; this
  // is the one place that catches it, and every such error means "no match".
  try {
    boost::regex::flag_type flags = boost::regex::perl;
    if (!caseSensitive) flags |= boost::regex::icase;
    const boost::regex expression(pattern, flags);
    return boost::regex_search(text, expression);
  } catch (...) {
    return false;
  }
}

// Inflates into a local string and moves it to *out only after a whole last member, so on failure
// *out keeps its old contents. Empty input succeeds with empty output.
bool gunzipString(const std::string& gzipData, std::string* out, std::size_t maxInflatedBytes) {
  if (out == nullptr) return false;
  if (gzipData.empty()) {
    out->clear();
    return true;
  }
  z_stream stream{};
  if (inflateInit2(&stream, kGzipOnlyWindowBits) != Z_OK) return false;
  InflateGuard guard{&stream};

  if (gzipData.size() > UINT_MAX) return false;  // one zlib call takes at most a uInt of input
  std::string inflated;
  std::vector<unsigned char> chunk(kInflateChunkBytes);
  // zlib takes a non-const input pointer but does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipData.data()));
  stream.avail_in = static_cast<uInt>(gzipData.size());

  bool complete = false;
  for (;;) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(chunk.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - stream.avail_out;
    // Written as a subtraction because adding produced to the current size could overflow.
    // inflated never exceeds the limit, so the difference cannot wrap: with a limit of 100 and 60
    // bytes stored, a chunk of 41 is refused.
    if (produced > maxInflatedBytes - inflated.size()) return false;
    inflated.append(reinterpret_cast<const char*>(chunk.data()), produced);
    if (result == Z_STREAM_END) {
      complete = true;
      // Input left after a member must start another one; trailing bytes that are not gzip make
      // the next inflate fail and, with complete cleared, the whole call.
      if (stream.avail_in == 0) break;
      // Another gzip member follows (gzip allows concatenated members).
      if (inflateReset(&stream) != Z_OK) return false;
      complete = false;
      continue;
    }
    if (result == Z_OK) continue;
    // Z_BUF_ERROR with input left cannot happen with a fresh output chunk; without input left it
    // means the data ended before the member did.
    break;
  }
  guard.ended = true;
  if (inflateEnd(&stream) != Z_OK || !complete) return false;
  *out = std::move(inflated);
  return true;
}

namespace {

// write may take only part of the data, so the loop moves on by what was accepted and repeats a
// call interrupted by a signal. A result of 0 counts as failure, which prevents endless retries.
bool writeAll(int fd, const unsigned char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

GunzipFileResult inflateFd(int in, int out, std::uint64_t maxInflatedBytes) {
  z_stream stream{};
  if (inflateInit2(&stream, kGzipOnlyWindowBits) != Z_OK) return GunzipFileResult::kCorrupt;
  InflateGuard guard{&stream};
  std::vector<unsigned char> input(kInflateChunkBytes);
  std::vector<unsigned char> output(kInflateChunkBytes);
  std::uint64_t produced = 0;
  bool complete = false;
  bool sawInput = false;
  for (;;) {
    if (stream.avail_in == 0) {
      const ssize_t got = ::read(in, input.data(), input.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return GunzipFileResult::kFileError;
      if (got == 0) break;
      sawInput = true;
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(got);
    }
    // The reset waits until more input has been read. If the file ends right after a member, the
    // loop stops at the read above with complete still true; resetting at once would make a
    // finished file look truncated.
    if (complete) {
      // Another gzip member follows (gzip allows concatenated members).
      if (inflateReset(&stream) != Z_OK) return GunzipFileResult::kCorrupt;
      complete = false;
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    const int result = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with the present buffers. With no input
    // left it leads to another read; with input left it is rejected below, since the loop could
    // not move on.
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      return GunzipFileResult::kCorrupt;
    }
    const std::size_t made = output.size() - stream.avail_out;
    if (made > maxInflatedBytes - produced) return GunzipFileResult::kTooLarge;
    produced += made;
    if (!writeAll(out, output.data(), made)) return GunzipFileResult::kFileError;
    if (result == Z_STREAM_END) complete = true;
    if (result == Z_BUF_ERROR && stream.avail_in != 0) return GunzipFileResult::kCorrupt;
  }
  guard.ended = true;
  if (inflateEnd(&stream) != Z_OK) return GunzipFileResult::kCorrupt;
  // Empty input is an empty file; anything else must end with a whole member.
  return (complete || !sawInput) ? GunzipFileResult::kInflated : GunzipFileResult::kCorrupt;
}

}  // namespace

GunzipFileResult gunzipFile(const std::string& sourcePath, const std::string& targetPath,
                            std::uint64_t maxInflatedBytes) {
  const int in = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return GunzipFileResult::kFileError;
  // O_EXCL makes an existing target an error, so a file that was already there is neither
  // overwritten nor removed by the unlink below.
  const int out =
      ::open(targetPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) {
    (void)::close(in);
    return GunzipFileResult::kFileError;
  }
  GunzipFileResult result = inflateFd(in, out, maxInflatedBytes);
  (void)::close(in);
  // Some file systems report a write error only at close, so a failure here turns success into
  // kFileError. An earlier error is kept, as it names the first cause.
  if (::close(out) != 0 && result == GunzipFileResult::kInflated) {
    result = GunzipFileResult::kFileError;
  }
  if (result != GunzipFileResult::kInflated) (void)::unlink(targetPath.c_str());
  return result;
}

void prependNameValue(const std::string& name, int value, std::string& list) {
  // The comma belongs to the new entry and is added only when something follows: "a" with 1 before
  // "b:2" gives "a:1,b:2".
  std::string entry = name + ":" + intToString(value);
  if (!list.empty()) entry += ",";
  list = entry + list;
}

}  // namespace StringUtils
}  // namespace ruxe
