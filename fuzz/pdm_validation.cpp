// The download manager's validation data reader ("validation.xml"), from a file as the workflow
// reads it; accepted data then checks segments of a small buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "pdm/Validator.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pdm = velmo::PackageDownloadManager;
  const std::string path = kpsfuzz::scratch() + "/validation.xml";
  kpsfuzz::writeFile(path, data, size);
  pdm::ValidatorFactory factory;
  std::unique_ptr<pdm::ValidatorBase> validator(factory.createFromValidationXml(path));
  if (validator == nullptr) return 0;
  (void)validator->getTotalSize();
  const std::uint32_t segment = validator->getSegmentSize();
  const std::vector<std::uint8_t> bytes(4096, 0x5a);
  const std::uint32_t length = segment < bytes.size() ? segment : bytes.size();
  for (std::uint32_t index = 0; index < validator->getDigestCount() + 1 && index < 8; ++index) {
    (void)validator->validateSegment(bytes.data(), length, index);
  }
  return 0;
}
