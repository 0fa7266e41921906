// The download manager's manifest reader, as its workflow reads a manifest: the version, each
// asset element through the asset factory (and its actions through the action factory).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "framework/xml/XMLParser.h"
#include "fuzz/FuzzSupport.h"
#include "pdm/Asset.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pdm = velmo::PackageDownloadManager;
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(kpsfuzz::text(data, size))) return 0;
  std::string version;
  (void)parser.stringValueForXQuery("//manifest/version", version);
  unsigned int count = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  pdm::AssetFactory factory;
  for (unsigned int i = 0; i < count && i < 16; ++i) {
    std::string xml;
    ruxe::XMLNode node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    if (!parser.getNodeXMLStringOfNode(node, xml)) continue;
    std::unique_ptr<pdm::AssetBase> asset(factory.createAsset(xml, "https://127.0.0.1/base/"));
    if (asset == nullptr) continue;
    (void)asset->getAssetPath();
    (void)asset->getValidationDataPath();
    (void)asset->getAssetSize();
    (void)asset->actionCount();
  }
  return 0;
}
