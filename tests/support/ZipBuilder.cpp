/*
 * Queues entries in memory and turns them into an archive in a single pass, so nothing touches the
 * disk until write runs. The chained calls all end in add, which keeps call order and accepts
 * duplicate or odd names unchecked. Damage is done afterwards by static functions that need only
 * the path of a finished archive. The AppleDouble bytes are assembled by hand in big-endian order
 * and returned for the caller to add as an entry's data.
 */
#include "tests/support/ZipBuilder.h"

#include <gtest/gtest.h>
#include <minizip/zip.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

namespace kpstest {

namespace {

constexpr unsigned kModeShift = 16;
// The high byte 3 marks a Unix host, which tells readers to take the upper half of the external
// attributes as a Unix mode.
constexpr uLong kVersionMadeByUnix = (3u << 8) | 20u;
// Negative window bits give raw deflate without the zlib header, as zip members require.
constexpr int kWindowBits = -MAX_WBITS;
constexpr int kMemLevel = 8;

void putBe32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void putBe16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
void setBe32(std::string& out, std::size_t at, std::uint32_t v) {
  std::string tmp;
  putBe32(tmp, v);
  out.replace(at, 4, tmp);
}

}  // namespace

ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& data, std::uint32_t mode) {
  return add({name, data, mode, false});
}

// Adds no trailing slash: the name is recorded as given.
ZipBuilder& ZipBuilder::folder(const std::string& name, std::uint32_t mode) {
  return add({name, "", mode, false});
}

// The target path is stored as the entry's data; only the type bits in the mode make it a link.
ZipBuilder& ZipBuilder::link(const std::string& name, const std::string& target) {
  return add({name, target, kZipLinkMode, false});
}

ZipBuilder& ZipBuilder::add(const Entry& entry) {
  entries_.push_back(entry);
  return *this;
}

bool ZipBuilder::write(const std::string& zipPath) const {
  zipFile zf = zipOpen(zipPath.c_str(), APPEND_STATUS_CREATE);
  if (zf == nullptr) {
    ADD_FAILURE() << "cannot create " << zipPath;
    return false;
  }
  bool ok = true;
  for (const Entry& e : entries_) {
    zip_fileinfo info{};
    // Mode 0100644 (0x81A4) becomes 0x81A40000.
    info.external_fa = static_cast<uLong>(e.mode) << kModeShift;
    const int method = e.stored ? 0 : Z_DEFLATED;
    const int level = e.stored ? 0 : Z_DEFAULT_COMPRESSION;
    if (zipOpenNewFileInZip4(zf, e.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                             level, 0, kWindowBits, kMemLevel, Z_DEFAULT_STRATEGY, nullptr, 0,
                             kVersionMadeByUnix, 0) != ZIP_OK ||
        (!e.data.empty() &&
         zipWriteInFileInZip(zf, e.data.data(), static_cast<unsigned>(e.data.size())) != ZIP_OK) ||
        zipCloseFileInZip(zf) != ZIP_OK) {
      ADD_FAILURE() << "cannot add " << e.name << " to " << zipPath;
      ok = false;
      // Leaves only the loop, so zipClose below still releases the handle.
      break;
    }
  }
  if (zipClose(zf, nullptr) != ZIP_OK) ok = false;
  return ok;
}

// Flips the lowest bit of the middle byte, so "core" becomes "cose". The length stays the same,
// keeping all offsets valid while the recorded CRC no longer matches. The search covers raw
// archive bytes, so data must not also occur earlier, for instance in an entry name.
bool ZipBuilder::corruptData(const std::string& zipPath, const std::string& data) {
  std::ifstream in(zipPath, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  std::string bytes = text.str();
  const std::size_t at = bytes.find(data);
  // An empty string would be found at position 0, hence the separate test.
  if (data.empty() || at == std::string::npos) {
    ADD_FAILURE() << "data not found in " << zipPath;
    return false;
  }
  bytes[at + data.size() / 2] = static_cast<char>(bytes[at + data.size() / 2] ^ 0x01);
  std::ofstream out(zipPath, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

bool ZipBuilder::truncate(const std::string& zipPath, std::uint64_t keepBytes) {
  // The central directory sits at the end, so even a short cut damages it.
  return ::truncate(zipPath.c_str(), static_cast<off_t>(keepBytes)) == 0;
}

std::string ZipBuilder::appleDouble(
    const std::vector<std::pair<std::string, std::string>>& attributes) {
  // Header with two entries (Finder info with the attribute block, empty resource fork).
  constexpr std::size_t kFinderInfoOffset = 50;
  constexpr std::size_t kAttrHeaderOffset = kFinderInfoOffset + 32 + 2;
  constexpr std::size_t kAttrHeaderBytes = 36;
  std::string entriesTable;
  std::size_t entriesBytes = 0;
  for (const auto& [name, value] : attributes) {
    // Eleven fixed bytes, the name and its terminating zero, rounded up to a multiple of 4: a
    // 6-byte name gives 18, so 20. This must equal the padded entry built below.
    const std::size_t length = (11 + name.size() + 1 + 3) & ~std::size_t{3};
    entriesBytes += length;
  }
  // Value offsets count from the start of the file, so the table's size has to be known first. One
  // 6-byte name gives 84 + 36 + 20 = 140.
  const std::size_t dataStart = kAttrHeaderOffset + kAttrHeaderBytes + entriesBytes;
  std::string values;
  for (const auto& [name, value] : attributes) {
    std::string entry;
    putBe32(entry, static_cast<std::uint32_t>(dataStart + values.size()));
    putBe32(entry, static_cast<std::uint32_t>(value.size()));
    putBe16(entry, 0);
    // The length includes the terminating zero and must fit one byte, which limits names to 254
    // bytes.
    entry.push_back(static_cast<char>(name.size() + 1));
    entry += name;
    entry.push_back('\0');
    while (entry.size() % 4 != 0) entry.push_back('\0');
    entriesTable += entry;
    values += value;
  }
  const std::size_t total = dataStart + values.size();
  std::string out;
  putBe32(out, 0x00051607);
  putBe32(out, 0x00020000);
  out.append(16, '\0');
  putBe16(out, 2);
  putBe32(out, 9);  // Finder info
  putBe32(out, kFinderInfoOffset);
  // The Finder info entry runs to the end of the file, so it encloses the attribute header, table
  // and values.
  putBe32(out, static_cast<std::uint32_t>(total - kFinderInfoOffset));
  putBe32(out, 2);  // resource fork, empty, at the end
  putBe32(out, static_cast<std::uint32_t>(total));
  putBe32(out, 0);
  out.append(32 + 2, '\0');  // Finder info and padding
  putBe32(out, 0x41545452);  // "ATTR"
  putBe32(out, 0);
  putBe32(out, static_cast<std::uint32_t>(total));
  putBe32(out, static_cast<std::uint32_t>(dataStart));
  putBe32(out, static_cast<std::uint32_t>(values.size()));
  out.append(12, '\0');
  putBe16(out, 0);
  putBe16(out, static_cast<std::uint16_t>(attributes.size()));
  out += entriesTable;
  out += values;
  setBe32(out, 0, 0x00051607);
  return out;
}

}  // namespace kpstest
