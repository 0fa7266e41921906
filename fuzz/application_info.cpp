// The application description reader ("ApplicationInfo.xml"), at the installation and the
// download level.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/xml/XMLParser.h"
#include "fuzz/FuzzSupport.h"
#include "model/ApplicationDownloadInfo.h"
#include "model/ApplicationInstallationInfo.h"

namespace {

// Each call loads the text into a fresh parser and hands that to one application type. Text that
// fails to load stops there, and the reader's own result is dropped.
template <typename Application>
void read(const std::string& text) {
  // Declared before the application, so it is destroyed after it.
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(text)) return;
  Application application;
  (void)application.initWithXML(parser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kpsfuzz::text(data, size);
  read<kps::ApplicationInstallationInfo>(text);
  read<kps::ApplicationDownloadInfo>(text);
  return 0;
}
