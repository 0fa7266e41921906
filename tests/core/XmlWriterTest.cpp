/*
 * Feeds awkward texts through XmlElement as element text and as attribute value, then has libxml2
 * parse the result. The parser shows the output is XML at all, and a comparison with literal text
 * shows how each value was escaped.
 */
#include "core/XmlWriter.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

namespace kps {
namespace {

// Without a recovery option, xmlReadMemory returns null for text that is not well-formed.
bool wellFormed(const std::string& text) {
  xmlDocPtr doc =
      xmlReadMemory(text.data(), static_cast<int>(text.size()), "x.xml", "UTF-8", XML_PARSE_NONET);
  xmlFreeDoc(doc);
  return doc != nullptr;
}

TEST(XmlWriterTest, EveryValueComesOutWellFormed) {
  struct Case {
    const char* label;
    std::string value;
    const char* text;  // expected element text
  };
  // Bad input is replaced byte by byte with U+FFFD: the cut sequence E2 82 gives two replacements,
  // the three surrogate bytes give three.
  const Case kCases[] = {
      {"markup", "a<b>&c", "a&lt;b&gt;&amp;c"},
      {"quotes stay in text", "say \"hi\" 'x'", "say \"hi\" 'x'"},
      {"UTF-8 kept",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80",
       "Gr\xc3\xbc\xc3\x9f"
       "e \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"control character",
       std::string("a\x01"
                   "b"),
       "a\xEF\xBF\xBD"
       "b"},
      {"invalid byte",
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"overlong encoding", "\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut sequence", "x\xe2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    XmlElement root("root");
    root.addChild("value", c.value).addAttribute("attr", c.value + "\"\n\t");
    const std::string text = root.toString();
    EXPECT_TRUE(wellFormed(text)) << text;
    // The empty value is checked for well-formedness only.
    if (*c.text != '\0') {
      EXPECT_NE(std::string::npos, text.find(std::string(">") + c.text + "</value>")) << text;
    }
    EXPECT_TRUE(wellFormed(root.toDocument()));
  }
  EXPECT_EQ("<root/>", XmlElement("root").toString());
  // Line breaks and tabs become character references because a parser would otherwise normalise
  // them to spaces in an attribute.
  EXPECT_EQ("a=&quot;&#10;&#9;&#13;&lt;", escapeXmlAttribute("a=\"\n\t\r<"));
}

}  // namespace
}  // namespace kps
