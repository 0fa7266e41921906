#pragma once
// VQLDFileManager: the resume file of a segmented download ("<temp path>.vqld").
//
// Layout (ASCII): the signature "Velmo_Download_001" and a newline at offset 0; one 21-byte
// progress slot per segment at 18 + 21*i (i = 0..n, n = bytes / segment size), each "%20lu\n"
// giving the bytes of segment i already written; the header block at 39 + 21*n:
// "<headers>" + per key in ascending byte order "@START@" key "{|}" value "@END@" + "</headers>".
// Slot 0 overwrites the signature's newline. Unwritten slots hold zero bytes.
//
// Thread rule: set-up uses it before the threads start, then the serializer thread. Slot texts are
// formatted into locals, so a slot written from another thread never garbles one in progress; the
// file handler serialises the positioned writes. Failures never reach the client: they answer
// false and are kept in the manager's own error record.

#include <cstdint>
#include <map>
#include <string>

#include "download_engine/DownloadErrorHandler.h"
#include "download_engine/FileHandler.h"

namespace hfq {

inline constexpr const char* kResumeSignature = "Velmo_Download_001";
inline constexpr std::uint64_t kResumeSignatureBytes = 18;
inline constexpr std::uint64_t kResumeSlotBytes = 21;
inline constexpr const char* kResumeFileSuffix = ".vqld";

// Header keys.
inline constexpr const char* kResumeKeyStartAddress = "DOWNLOAD_START_ADDRESS";
inline constexpr const char* kResumeKeyEtag = "ETAG";
inline constexpr const char* kResumeKeyFileSize = "FILE_SIZE";
inline constexpr const char* kResumeKeyBytesToDownload = "NO_Of_BYTES_TO_DOWNLOAD";
inline constexpr const char* kResumeKeySegmentSize = "SEGMENT_SIZE";
inline constexpr const char* kResumeKeyServerPath = "SERVER_PATH";

// Offset of slot `index` / of the header block for n whole segments.
constexpr std::uint64_t resumeSlotOffset(std::uint64_t index) {
  return kResumeSignatureBytes + kResumeSlotBytes * index;
}
constexpr std::uint64_t resumeHeaderOffset(std::uint64_t wholeSegments) {
  return kResumeSignatureBytes + kResumeSlotBytes * (wholeSegments + 1);
}

// The header block text of a map.
std::string buildHeaderText(const std::map<std::string, std::string>& headers);
// Parses a header block; false (logged) when "<headers>" or "</headers>" is missing or reversed.
// Entries are read until the first missing or reversed "@START@"/"@END@" pair; a later equal key
// overwrites; an entry without "{|}" adds nothing.
[[nodiscard]] bool parseHeaderText(const std::string& text,
                                   std::map<std::string, std::string>* headers);

class VQLDFileManager {
 public:
  VQLDFileManager() = default;
  ~VQLDFileManager() = default;
  VQLDFileManager(const VQLDFileManager&) = delete;
  VQLDFileManager& operator=(const VQLDFileManager&) = delete;

  // Opens an existing file for reading and writing (true when already open).
  [[nodiscard]] bool init(const std::string& path);
  void close();
  // Closes and deletes the file (a missing file counts as deleted).
  [[nodiscard]] bool deleteFile();
  // Closes, deletes, creates an empty file and opens it.
  [[nodiscard]] bool reset();
  [[nodiscard]] bool writeVQLDMetaInfoString();
  [[nodiscard]] bool writeSegmentProgress(std::uint64_t index, std::uint64_t bytes);
  // A never-written or unparsable slot reads as 0.
  [[nodiscard]] bool readSegmentProgress(std::uint64_t index, std::uint64_t* bytes);
  [[nodiscard]] bool validateSignature();
  [[nodiscard]] bool writeHeaders(const std::map<std::string, std::string>& headers,
                                  std::uint64_t wholeSegments);
  [[nodiscard]] bool readHeaders(std::map<std::string, std::string>* headers);

  bool isOpen() const { return open_; }
  const std::string& path() const { return path_; }
  JobErrorRecord lastError() const { return error_; }

 private:
  void keepHandlerError();

  bool open_ = false;
  FileHandler file_;
  std::string path_;
  JobErrorRecord error_;
};

}  // namespace hfq
