// Property-list reader: outside text (tool output, Info.plist files); a list it accepts is written
// back and must read again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kps::platform::PlistValue value;
  std::vector<std::string> diagnostics;
  if (!kps::platform::parsePropertyList(kpsfuzz::text(data, size), value, &diagnostics)) return 0;
  (void)value.find("CFBundleShortVersionString");
  kps::platform::PlistValue again;
  if (!kps::platform::parsePropertyList(kps::platform::writePropertyList(value), again)) {
    std::fprintf(stderr, "a property list that was read does not read again once written\n");
    std::abort();
  }
  return 0;
}
