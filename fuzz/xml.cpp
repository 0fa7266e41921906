// XML parser: loading outside text, then the queries and node walks the readers use on it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/xml/XMLParser.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString(kpsfuzz::text(data, size))) return 0;
  std::vector<std::string> values;
  unsigned int count = 0;
  (void)parser.stringValueListForXQuery("//*", values, &count);
  (void)parser.stringValueListForXQuery("//@*", values, &count);
  std::string value;
  (void)parser.stringValueForXQuery("/*/name", value);
  (void)parser.nodeExistsXQuery("/*/*[2]");
  ruxe::VLNodeList list = parser.getNodeListForXQuery("/*/*", &count);
  for (unsigned int i = 0; i < count && i < 16; ++i) {
    ruxe::XMLNode node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    std::string xml;
    (void)parser.getNodeXMLString(node, xml);
    (void)parser.getNodeXMLStringOfNode(node, xml);
    (void)parser.getMapFromNode(node);
    (void)parser.getMapOfNode(node);
    (void)parser.getAttributeMapFromNode(node);
    (void)parser.getStringValueAtIndexFromNodeList(list, static_cast<int>(i), value);
    // A node's text loads as a document of its own, as the manifest readers do.
    ruxe::XMLParser child;
    if (!xml.empty()) (void)child.initWithXMLString(xml);
  }
  ruxe::XMLNode root = nullptr;
  if (parser.getRootNode(root)) {
    (void)parser.addChildWithNameAndValue("added", value, root);
  }
  std::string out;
  (void)parser.getXMLString(out);
  (void)ruxe::XMLParser::quoteXPathLiteral(value);
  return 0;
}
