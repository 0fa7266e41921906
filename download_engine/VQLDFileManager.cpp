/*
 * Reads and writes the resume file at fixed offsets through one FileHandler, so a segment's
 * progress can be updated without touching the rest. init opens the file, and the read and write
 * methods refuse to work until it has; reset starts an empty file, after which the signature goes
 * in before any progress. File failures are copied into error_, while a missing signature or
 * malformed header block gives a plain false and leaves error_ alone. Header text is built and
 * parsed by two free functions that need no file.
 */
#include "download_engine/VQLDFileManager.h"

#include <cstdio>
#include <cstring>

#include "download_engine/DleFileUtils.h"
#include "download_engine/DleLog.h"

namespace hfq {
namespace {

constexpr const char* kHeadersOpen = "<headers>";
constexpr const char* kHeadersClose = "</headers>";
constexpr const char* kEntryStart = "@START@";
constexpr const char* kEntryEnd = "@END@";
constexpr const char* kKeyValueSeparator = "{|}";
constexpr char kSignatureLineEnd = '\n';

std::size_t length(const char* text) { return std::strlen(text); }

}  // namespace

// A map with ETAG = x becomes "<headers>@START@ETAG{|}x@END@</headers>". An empty map gives just
// the two outer tags, which parseHeaderText accepts.
std::string buildHeaderText(const std::map<std::string, std::string>& headers) {
  std::string text = kHeadersOpen;
  // std::map orders keys by byte value, the order the file format asks for.
  for (const auto& entry : headers) {
    text += kEntryStart;
    text += entry.first;
    text += kKeyValueSeparator;
    text += entry.second;
    text += kEntryEnd;
  }
  text += kHeadersClose;
  return text;
}

// Adds to the map without clearing it, so keys already there stay unless the text has them too.
// With a null map only the outer tags are checked.
bool parseHeaderText(const std::string& text, std::map<std::string, std::string>* headers) {
  const std::size_t open = text.find(kHeadersOpen);
  const std::size_t close = text.find(kHeadersClose);
  if (open == std::string::npos || close == std::string::npos || close < open) {
    dleWarn("header xml is malformed.");
    return false;
  }
  // Cannot wrap below zero: the closing tag cannot start inside the opening one, so close is at
  // least open + 9.
  std::string rest = text.substr(open + length(kHeadersOpen), close - open - length(kHeadersOpen));
  while (true) {
    const std::size_t start = rest.find(kEntryStart);
    const std::size_t end = rest.find(kEntryEnd);
    if (start == std::string::npos || end == std::string::npos || end < start) return true;
    const std::size_t entryStart = start + length(kEntryStart);
    // The two markers can share an '@'. In "@START@END@" end is 6 but entryStart is 7, and the
    // unsigned difference would wrap to a huge length; such an entry counts as empty.
    const std::string entry =
        end >= entryStart ? rest.substr(entryStart, end - entryStart) : std::string();
    // Splits at the first separator, so a value may contain it: "K{|}a{|}b" gives K the value
    // "a{|}b".
    const std::size_t separator = entry.find(kKeyValueSeparator);
    if (separator != std::string::npos && headers != nullptr) {
      (*headers)[entry.substr(0, separator)] = entry.substr(separator + length(kKeyValueSeparator));
    }
    rest = rest.substr(end + length(kEntryEnd));
  }
}

void VQLDFileManager::keepHandlerError() { file_.getError(&error_); }

bool VQLDFileManager::init(const std::string& path) {
  // An open manager keeps its current file, and the given path is ignored; call close() first to
  // switch files.
  if (open_) return true;
  // Kept even when the open below fails, so that reset() can create the file at this path.
  path_ = path;
  if (!file_.open(path)) {
    keepHandlerError();
    dleError("Failed to initialize the vqld file");
    return false;
  }
  open_ = true;
  return true;
}

void VQLDFileManager::close() {
  if (!open_) return;
  (void)file_.close();
  open_ = false;
}

bool VQLDFileManager::deleteFile() {
  close();
  if (path_.empty()) return true;
  std::uint64_t err = 0;
  // Qualified because the member function of the same name hides the free one.
  if (!hfq::deleteFile(path_.c_str(), &err)) {
    error_ = JobErrorRecord{};
    error_.type = DleErrorType::kFileSystem;
    error_.code = static_cast<std::int64_t>(err);
    error_.message = "Failed to delete the file meta file.";
    return false;
  }
  return true;
}

bool VQLDFileManager::reset() {
  // Besides releasing the file, this clears open_; otherwise the init() at the end would return
  // early without opening the new file.
  close();
  if (!path_.empty() && !deleteFile()) return false;
  std::uint64_t err = 0;
  if (!util_CreateFile(path_, &err)) {
    error_ = JobErrorRecord{};
    error_.type = DleErrorType::kFileSystem;
    error_.code = static_cast<std::int64_t>(err);
    error_.message = "Failed to create the file meta file.";
    return false;
  }
  return init(path_);
}

bool VQLDFileManager::writeVQLDMetaInfoString() {
  if (!open_) {
    dleWarn("writeVQLDMetaInfoString: unintialized. Invalid params");
    return false;
  }
  std::string text = kResumeSignature;
  text += kSignatureLineEnd;
  // Writes 19 bytes, and the last one, at offset 18, is the first byte of slot 0. Calling this
  // after progress of segment 0 has been stored would damage that slot.
  if (!file_.writeAt(0, text.data(), static_cast<std::uint32_t>(text.size()))) {
    keepHandlerError();
    return false;
  }
  return true;
}

bool VQLDFileManager::writeSegmentProgress(std::uint64_t index, std::uint64_t bytes) {
  if (!open_) {
    dleInfo("VQLDFileManager: unintialized. Invalid params");
    return false;
  }
  // A local buffer: slots may be written from more than one thread.
  char slot[kResumeSlotBytes + 1];
  // The largest 64-bit count has 20 digits, so the text is always 21 characters plus the
  // terminator, which is not written. For index 2 and 1500 bytes, 16 spaces, "1500" and a newline
  // go to offsets 60 to 80.
  std::snprintf(slot, sizeof(slot), "%20llu\n", static_cast<unsigned long long>(bytes));
  if (!file_.writeAt(resumeSlotOffset(index), slot, kResumeSlotBytes)) {
    keepHandlerError();
    return false;
  }
  return true;
}

bool VQLDFileManager::readSegmentProgress(std::uint64_t index, std::uint64_t* bytes) {
  if (!open_) {
    dleWarn("vqld file manager is not initialized. Hence invalid parameters");
    return false;
  }
  char slot[kResumeSlotBytes + 1] = {};
  std::uint32_t got = 0;
  if (!file_.readAt(resumeSlotOffset(index), slot, kResumeSlotBytes, &got)) {
    keepHandlerError();
    return false;
  }
  std::uint64_t value = 0;
  // Nothing read means the slot lies past the end of the file, and a zero byte means it was never
  // written. Both give 0 and true; false is kept for a closed file or a failed read.
  if (got > 0 && slot[0] != '\0') {
    const std::string text(slot, got);
    std::size_t pos = text.find_first_not_of(' ');
    // A count beyond 64 bits is damage: it reads as nothing written.
    if (pos == std::string::npos || !util_ReadDecimal(text, &pos, &value)) value = 0;
  }
  if (bytes != nullptr) *bytes = value;
  return true;
}

bool VQLDFileManager::validateSignature() {
  if (!open_) {
    dleWarn("VQLDFileManager: unintialized. Invalid params");
    return false;
  }
  char head[kResumeSignatureBytes + 1] = {};
  std::uint32_t got = 0;
  // Stops short of offset 18, so the check does not depend on whether slot 0 has already replaced
  // the newline.
  if (!file_.readAt(0, head, kResumeSignatureBytes, &got)) {
    keepHandlerError();
    return false;
  }
  std::string text(head, got);
  // Leading blanks do not help a file pass: one space leaves room for only 17 characters of the
  // signature in the 18 bytes read.
  const std::size_t first = text.find_first_not_of(" \t\n");
  if (first == std::string::npos) return false;
  const std::size_t last = text.find_first_of(" \t\n", first);
  const std::string word =
      text.substr(first, last == std::string::npos ? std::string::npos : last - first);
  return word == kResumeSignature;
}

bool VQLDFileManager::writeHeaders(const std::map<std::string, std::string>& headers,
                                   std::uint64_t wholeSegments) {
  if (!open_) {
    dleWarn("writeHeaders: vqld file is not open. Invalid params");
    return false;
  }
  const std::string text = buildHeaderText(headers);
  // The block starts right after the last slot. With 4 whole segments, slots 0 to 4 fill offsets
  // 18 to 122 and the block begins at 123. A wrong count would put it over slots or leave a gap.
  if (!file_.writeAt(resumeHeaderOffset(wholeSegments), text.data(),
                     static_cast<std::uint32_t>(text.size()))) {
    keepHandlerError();
    return false;
  }
  return true;
}

bool VQLDFileManager::readHeaders(std::map<std::string, std::string>* headers) {
  if (!open_) {
    dleWarn("readHeaders: vqld file is not open. Invalid params");
    return false;
  }
  std::unique_ptr<std::uint8_t[]> data;
  std::uint64_t size = 0;
  if (!file_.readToEnd(&data, &size, 0)) {
    keepHandlerError();
    return false;
  }
  const std::string all(reinterpret_cast<const char*>(data.get()), size);
  // Neither the signature nor a progress slot contains '<', so the block is found without knowing
  // the segment count. Without any '<' the text stays empty and parsing fails.
  const std::size_t open = all.find('<');
  std::string text;
  if (open != std::string::npos) {
    const std::size_t zero = all.find('\0', open);
    text = all.substr(open, zero == std::string::npos ? std::string::npos : zero - open);
  }
  return parseHeaderText(text, headers);
}

}  // namespace hfq
