// The package installation file (".kpsx") reader, from a file as the installation engine reads it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "model/PackageInstallationInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kps::PackageInstallationInfo package;
  package.kpsxPath = kpsfuzz::scratch() + "/package.kpsx";
  kpsfuzz::writeFile(package.kpsxPath, data, size);
  (void)package.parseKpsxFile();
  return 0;
}
