// The package signature file (".sig") as the installation engine reads it: file name, size and
// signature text of each signed file, the signature checked against a small file with the
// built-in key. Input that is not XML is taken as a signature text itself.

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/util/PackageSignature.h"
#include "framework/util/StringUtils.h"
#include "framework/xml/XMLParser.h"
#include "fuzz/FuzzSupport.h"

namespace {

const std::string& signedFile() {
  static const std::string path = [] {
    const std::string p = kpsfuzz::scratch() + "/package.kpsx";
    const std::string content = "<package><name>fuzz</name></package>\n";
    kpsfuzz::writeFile(p, reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    return p;
  }();
  return path;
}

void check(const std::string& sizeText, const std::string& signature) {
  const std::int64_t size = ruxe::StringUtils::parseInteger(sizeText);
  const ruxe::PackageSignatureRequest request =
      ruxe::fileSignatureRequest(signedFile(), size < 0 ? 0 : static_cast<std::uint64_t>(size),
                                 signature, ruxe::packageSigningPublicKey());
  (void)ruxe::verifyPackageSignature(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = kpsfuzz::text(data, size);
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(text)) {
    check("38", text);
    return 0;
  }
  for (const char* file : {"kpsx", "kpsa"}) {
    const std::string base = std::string("/Signature/") + file + "/";
    std::string name, sizeText, signature;
    (void)parser.stringValueForXQuery(base + "FileName", name);
    (void)parser.stringValueForXQuery(base + "FileSize", sizeText);
    (void)parser.stringValueForXQuery(base + "CheckSum", signature);
    check(sizeText, signature);
  }
  return 0;
}
