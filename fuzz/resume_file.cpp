// The resume file (".vqld") of a segmented download, as a resumed download reads it back: the
// signature, the header block and the progress slots.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "download_engine/VQLDFileManager.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::map<std::string, std::string> parsed;
  (void)hfq::parseHeaderText(kpsfuzz::text(data, size), &parsed);

  const std::string path = kpsfuzz::scratch() + "/download.tmp" + hfq::kResumeFileSuffix;
  kpsfuzz::writeFile(path, data, size);
  hfq::VQLDFileManager manager;
  if (!manager.init(path)) return 0;
  (void)manager.validateSignature();
  std::map<std::string, std::string> headers;
  (void)manager.readHeaders(&headers);
  // Every slot the file can hold, and one beyond its end.
  const std::uint64_t slots = size < hfq::kResumeSignatureBytes
                                  ? 1
                                  : (size - hfq::kResumeSignatureBytes) / hfq::kResumeSlotBytes + 2;
  for (std::uint64_t i = 0; i < slots && i < 256; ++i) {
    std::uint64_t bytes = 0;
    (void)manager.readSegmentProgress(i, &bytes);
  }
  manager.close();
  return 0;
}
