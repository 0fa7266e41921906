/*
 * Reads an AppleDouble file into memory, turns its entries into name and value pairs and sets each
 * pair as an extended attribute on an open descriptor. unpackAppleDouble does the reading and the
 * setting; in between, parseAppleDouble walks the entry table and hands what follows the Finder
 * info to parseAttributes. Parsing is complete before the first attribute is set, so a malformed
 * file changes nothing on the target. Offsets and lengths taken from the data are checked with
 * within() before bytes are read through them.
 */
#include "framework/unzip/AppleDouble.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Xattr.h"

namespace ruxe {

namespace {

// Layout of the file (all numbers big-endian).
constexpr std::uint32_t kAppleDoubleMagic = 0x00051607;
constexpr std::size_t kHeaderBytes = 26;  // magic, version, 16 filler bytes, entry count
constexpr std::size_t kEntryCountOffset = 24;
constexpr std::size_t kEntryBytes = 12;  // id, offset, length
constexpr std::uint32_t kEntryResourceFork = 2;
constexpr std::uint32_t kEntryFinderInfo = 9;
constexpr std::size_t kFinderInfoBytes = 32;
// The attribute block follows the Finder info, after two bytes of padding.
constexpr std::size_t kAttrHeaderPadBytes = 2;
constexpr std::uint32_t kAttrMagic = 0x41545452;  // "ATTR"
constexpr std::size_t kAttrHeaderBytes = 36;
constexpr std::size_t kAttrCountOffset = 34;
constexpr std::size_t kAttrEntryFixedBytes = 11;  // offset, length, flags, name length
constexpr std::size_t kAttrEntryAlign = 4;
constexpr std::size_t kMaxAppleDoubleBytes = 64u * 1024u * 1024u;

constexpr const char* kFinderInfoName = "com.apple.FinderInfo";
constexpr const char* kResourceForkName = "com.apple.ResourceFork";

// Reads four bytes without a range check, so callers check first. Each byte is widened to 32
// unsigned bits before the shift, since a byte promoted to int could overflow when shifted by 24.
std::uint32_t be32(const std::vector<std::uint8_t>& d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
         (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}
std::uint16_t be16(const std::vector<std::uint8_t>& d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// Compares by subtraction, so a huge offset plus length cannot wrap around. With 100 bytes of
// data, offset 90 allows length 10 but not 11; offset 100 allows only length 0.
bool within(const std::vector<std::uint8_t>& d, std::uint64_t offset, std::uint64_t length) {
  return offset <= d.size() && length <= d.size() - offset;
}

// The attribute block at start, if there is one; false when one is there but broken.
bool parseAttributes(const std::vector<std::uint8_t>& d, std::size_t start,
                     std::vector<AppleDoubleAttribute>& out) {
  // A missing block is no error: out stays as it is and the Finder info still counts.
  if (!within(d, start, kAttrHeaderBytes) || be32(d, start) != kAttrMagic) return true;
  const std::uint16_t count = be16(d, start + kAttrCountOffset);
  std::size_t at = start + kAttrHeaderBytes;
  for (std::uint16_t i = 0; i < count; ++i) {
    if (!within(d, at, kAttrEntryFixedBytes)) return false;
    // The value's offset counts from the start of the file, not from this block. The two flag
    // bytes at at + 8 are skipped.
    const std::uint32_t offset = be32(d, at);
    const std::uint32_t length = be32(d, at + 4);
    const std::uint8_t nameLength = d[at + 10];
    if (nameLength == 0 || !within(d, at + kAttrEntryFixedBytes, nameLength)) return false;
    const char* name = reinterpret_cast<const char*>(d.data() + at + kAttrEntryFixedBytes);
    // The stored length counts the terminating zero.
    const std::size_t textLength = strnlen(name, nameLength);
    // An empty name fails the whole file, while a value of length 0 is accepted as an empty
    // attribute.
    if (textLength == 0 || !within(d, offset, length)) return false;
    AppleDoubleAttribute attribute;
    attribute.name.assign(name, textLength);
    attribute.value.assign(d.begin() + offset, d.begin() + offset + length);
    out.push_back(std::move(attribute));
    // The record's size is rounded up to a multiple of 4: a name length of 20 gives 11 + 20 = 31,
    // so the next record starts 32 bytes on.
    at += (kAttrEntryFixedBytes + nameLength + kAttrEntryAlign - 1) & ~(kAttrEntryAlign - 1);
  }
  return true;
}

}  // namespace

bool parseAppleDouble(const std::vector<std::uint8_t>& d,
                      std::vector<AppleDoubleAttribute>& attributes) {
  if (d.size() < kHeaderBytes || be32(d, 0) != kAppleDoubleMagic) return false;
  const std::uint16_t entries = be16(d, kEntryCountOffset);
  // One check covers the whole table, so the be32 calls in the loop need none. Two entries need 26
  // + 2 * 12 = 50 bytes.
  if (!within(d, kHeaderBytes, std::uint64_t{entries} * kEntryBytes)) return false;
  // Collected aside and swapped in at the end, so the caller's vector is untouched when parsing
  // fails.
  std::vector<AppleDoubleAttribute> found;
  for (std::uint16_t i = 0; i < entries; ++i) {
    const std::size_t at = kHeaderBytes + i * kEntryBytes;
    const std::uint32_t id = be32(d, at);
    const std::uint32_t offset = be32(d, at + 4);
    const std::uint32_t length = be32(d, at + 8);
    // Applies to entries of every id, so a bad range fails the file even in an entry that is
    // otherwise ignored.
    if (!within(d, offset, length)) return false;
    if (id == kEntryFinderInfo) {
      const std::size_t infoBytes = length < kFinderInfoBytes ? length : kFinderInfoBytes;
      bool nonZero = false;
      for (std::size_t k = 0; k < infoBytes; ++k) nonZero = nonZero || d[offset + k] != 0;
      if (nonZero) {
        AppleDoubleAttribute info;
        info.name = kFinderInfoName;
        info.value.assign(d.begin() + offset, d.begin() + offset + infoBytes);
        // A short entry is padded with zeros to the full 32 bytes.
        info.value.resize(kFinderInfoBytes, 0);
        found.push_back(std::move(info));
      }
      // Runs even when the Finder info was all zero and gave no attribute. For an entry at offset
      // 50 the block is looked for at 50 + 32 + 2 = 84.
      if (length > kFinderInfoBytes &&
          !parseAttributes(d, offset + kFinderInfoBytes + kAttrHeaderPadBytes, found)) {
        return false;
      }
    } else if (id == kEntryResourceFork && length > 0) {
      AppleDoubleAttribute fork;
      fork.name = kResourceForkName;
      fork.value.assign(d.begin() + offset, d.begin() + offset + length);
      found.push_back(std::move(fork));
    }
  }
  attributes.swap(found);
  return true;
}

AppleDoubleResult unpackAppleDouble(const std::string& appleDoublePath, int targetFd,
                                    std::string& error) {
  const int fd = ::open(appleDoublePath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = std::strerror(errno);
    return AppleDoubleResult::kFailed;
  }
  std::vector<std::uint8_t> data;
  std::uint8_t chunk[8192];
  bool readOk = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = std::strerror(errno);
      readOk = false;
      break;
    }
    if (got == 0) break;
    data.insert(data.end(), chunk, chunk + got);
    // Checked after each chunk, so data exceeds the limit by at most one chunk before reading
    // stops.
    if (data.size() > kMaxAppleDoubleBytes) {
      error = "AppleDouble file too large";
      readOk = false;
      break;
    }
  }
  ::close(fd);
  if (!readOk) return AppleDoubleResult::kFailed;
  std::vector<AppleDoubleAttribute> attributes;
  if (!parseAppleDouble(data, attributes)) {
    error = "not a valid AppleDouble file";
    return AppleDoubleResult::kMalformed;
  }
  // Attributes set before a failure stay on the target; nothing is rolled back.
  for (const AppleDoubleAttribute& attribute : attributes) {
    const kps::platform::XattrResult result = kps::platform::setExtendedAttribute(
        targetFd, attribute.name, attribute.value.data(), attribute.value.size(), error);
    if (result == kps::platform::XattrResult::kUnsupported) return AppleDoubleResult::kUnsupported;
    if (result != kps::platform::XattrResult::kOk) {
      error = attribute.name + ": " + error;
      return AppleDoubleResult::kFailed;
    }
  }
  return AppleDoubleResult::kApplied;
}

}  // namespace ruxe
