#pragma once
// Builds real zip archives for tests, through minizip: files, folders and symbolic links with
// their Unix modes (external attributes, as archivers on Unix record them), any entry name
// (backslashes, "..", absolute names, "__MACOSX/" members), stored or deflated, and AppleDouble
// data carrying extended attributes. Faults are made on the written file: corruptData flips a
// byte of an entry's stored data (a CRC error), truncate cuts the archive.
//
// One thread uses a builder at a time. Failures are reported as test failures and false.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kpstest {

inline constexpr std::uint32_t kZipFileMode = 0100644;
inline constexpr std::uint32_t kZipFolderMode = 040755;
inline constexpr std::uint32_t kZipLinkMode = 0120777;

class ZipBuilder {
 public:
  struct Entry {
    std::string name;
    std::string data;
    std::uint32_t mode = kZipFileMode;  // full Unix mode with type bits; 0 records none
    bool stored = false;                // stored instead of deflated
  };

  ZipBuilder& file(const std::string& name, const std::string& data,
                   std::uint32_t mode = kZipFileMode);
  ZipBuilder& folder(const std::string& name, std::uint32_t mode = kZipFolderMode);
  ZipBuilder& link(const std::string& name, const std::string& target);
  ZipBuilder& add(const Entry& entry);

  // Writes the archive (an empty builder writes an archive without entries).
  [[nodiscard]] bool write(const std::string& zipPath) const;

  // Flips one byte of the first occurrence of data in the archive (store the entry to find it).
  [[nodiscard]] static bool corruptData(const std::string& zipPath, const std::string& data);
  // Keeps only the first bytes of the archive.
  [[nodiscard]] static bool truncate(const std::string& zipPath, std::uint64_t keepBytes);

  // The bytes of an AppleDouble file with the given extended attributes (name, value).
  static std::string appleDouble(
      const std::vector<std::pair<std::string, std::string>>& attributes);

 private:
  std::vector<Entry> entries_;
};

}  // namespace kpstest
