/*
 * Checks XMLParser on whole documents: XPath queries, node lists, maps, loading, building and
 * saving, then hostile input and failing memory. The fixture loads one manifest for the query
 * tests, while the other tests make parsers of their own. Output parameters are often preset to a
 * marker such as "kept" or 77, so that a failed call can be seen to leave them alone. Log lines
 * are compared through RecordingLogger as exact text or as prefixes, which makes their wording and
 * order part of the tested behaviour. Tests that swap libxml2's allocator do so in child
 * processes.
 */
#include "framework/xml/XMLParser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/tree.h>
#include <libxml/xmlmemory.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/RecordingLogger.h"
#include "tests/support/StderrCapture.h"
#include "tests/support/TestRoot.h"

namespace {

using kpstest::RecordingLogger;
using ruxe::VLNodeList;
using ruxe::XMLNode;
using ruxe::XMLParser;

// The tests rely on its details: a1 has two sizes, empty has no text, a comment and blank text
// precede the first element, and each asset stands on a single line.
const char* const kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<manifest>
  <!-- leading comment -->
  <application>
    <manifestUrl>https://cdn.example.test/app/manifest.xml</manifestUrl>
    <empty></empty>
  </application>
  <package_installation_info version="4.3.0.256"/>
  <package>
    <filters>
      <filter type="language"><config>en_US</config></filter>
      <filter type="operatingSystem"><config>10.15-99.0</config></filter>
    </filters>
  </package>
  <asset_list>
    <asset id="a1"><asset_type>zip</asset_type><size>10</size><size>99</size></asset>
    <asset id="a2"><asset_type>dmg</asset_type><size>20</size></asset>
    <asset id="a3"><asset_type>binary</asset_type><size>30</size></asset>
  </asset_list>
</manifest>
)";

class XMLParserTest : public kpstest::RootTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can count on a loaded
  // document.
  void SetUp() override { ASSERT_TRUE(parser_.initWithXMLString(kManifest)); }
  // Declared before the parser, which keeps a pointer to it, so the logger is built first and
  // destroyed last.
  RecordingLogger logger_;
  XMLParser parser_{&logger_};
};

TEST_F(XMLParserTest, StringQueriesOfEveryPathForm) {
  struct Case {
    const char* label;
    const char* query;
    bool found;
    // When found is false this is the marker "kept", meaning the output string must not change.
    const char* value;
  };
  static const Case kCases[] = {
      {"absolute path", "/manifest/application/manifestUrl", true,
       "https://cdn.example.test/app/manifest.xml"},
      {"descendant path", "//asset_list/asset/asset_type", true, "zip"},
      {"attribute step", "//package_installation_info/@version", true, "4.3.0.256"},
      {"attribute predicate", "/manifest/package/filters/filter[@type='operatingSystem']/config",
       true, "10.15-99.0"},
      {"empty element", "/manifest/application/empty", true, ""},
      {"element string value concatenates descendants", "//asset[@id='a2']", true, "dmg20"},
      {"absent path", "/manifest/nothing", false, "kept"},
      {"syntax error", "//asset[", false, "kept"},
      {"not a node set", "count(//asset)", false, "kept"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string value = "kept";
    // The three kinds of query must agree. An empty element counts as found with an empty value,
    // while count(//asset) yields a number and not nodes, so it counts as a failure. Where several
    // nodes match, as with //asset_list/asset/asset_type, the first in document order supplies the
    // value.
    EXPECT_EQ(parser_.stringValueForXQuery(c.query, value), c.found);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(parser_.nodeExistsXQuery(c.query), c.found);
    EXPECT_EQ(parser_.getNodeForXQuery(c.query) != nullptr, c.found);
  }
}

TEST_F(XMLParserTest, StringListAppendsAndCounts) {
  std::vector<std::string> values = {"before"};
  unsigned int count = 77;
  ASSERT_TRUE(parser_.stringValueListForXQuery("//asset/asset_type", values, &count));
  // The count covers this query's matches only: 3, although the vector now holds 4 strings with
  // the one that was there before.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(values, (std::vector<std::string>{"before", "zip", "dmg", "binary"}));

  count = 77;
  // No match is a success with a count of 0 here, whereas stringValueForXQuery returns false for
  // an absent path.
  ASSERT_TRUE(parser_.stringValueListForXQuery("//nothing", values, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(values.size(), 4u);

  count = 77;
  // A query that does not compile fails and touches neither the count nor the list.
  EXPECT_FALSE(parser_.stringValueListForXQuery("//asset[", values, &count));
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(values.size(), 4u);
  // The count pointer may be null. The ids are appended in document order, so a3 comes last.
  ASSERT_TRUE(parser_.stringValueListForXQuery("//asset/@id", values, nullptr));
  EXPECT_EQ(values.back(), "a3");
}

TEST_F(XMLParserTest, NodeListHandlesOutliveLaterQueriesAndRoundTrip) {
  unsigned int count = 99;
  // This list and the node below are fetched before the hundred queries of the loop and used after
  // them, so no later query may free or replace them.
  VLNodeList assets = parser_.getNodeListForXQuery("//manifest/asset_list/asset", &count);
  ASSERT_NE(assets, nullptr);
  ASSERT_EQ(count, 3u);
  XMLNode first = parser_.getNodeForXQuery("//asset[@id='a1']");
  ASSERT_NE(first, nullptr);
  // Many later queries, each keeping a result of its own.
  for (int i = 0; i < 50; ++i) {
    unsigned int n = 0;
    (void)parser_.getNodeListForXQuery("//asset/size", &n);  // result kept by the parser
    (void)parser_.getNodeForXQuery("//filter");
  }
  static const char* const kTypes[] = {"zip", "dmg", "binary"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(kTypes[i]);
    XMLNode asset = parser_.getNodeAtIndexFromNodeList(assets, i);
    ASSERT_NE(asset, nullptr);
    std::string xml;
    ASSERT_TRUE(parser_.getNodeXMLStringOfNode(asset, xml));
    // The asset has no line break in the manifest, so one found here would have been added by the
    // serializer.
    EXPECT_EQ(xml.find('\n'), std::string::npos) << xml;
    // Loading the text as a document of its own shows that it is complete and well formed, with
    // asset as its root.
    XMLParser fragment;
    ASSERT_TRUE(fragment.initWithXMLString(xml));
    std::string type;
    ASSERT_TRUE(fragment.stringValueForXQuery("//asset/asset_type", type));
    EXPECT_EQ(type, kTypes[i]);
    std::string whole;
    EXPECT_TRUE(parser_.getStringValueAtIndexFromNodeList(assets, i, whole));
    // The string value of an asset joins its children's texts, type first: a1 gives "zip1099" from
    // zip, 10 and 99.
    EXPECT_EQ(whole.substr(0, type.size()), type);
  }
  EXPECT_EQ(parser_.getAttributeMapFromNode(first).at("id"), "a1");
}

TEST_F(XMLParserTest, NodeListEdgesAndTheirMessages) {
  unsigned int count = 5;
  // An empty result comes back as a null list with a count of 0 and no log line, unlike a bad
  // index or a null list below.
  EXPECT_EQ(parser_.getNodeListForXQuery("//nothing", &count), nullptr);
  EXPECT_EQ(count, 0u);
  // The streamed front() is evaluated only if the check fails, so it is not called on an empty
  // log.
  EXPECT_TRUE(logger_.formatted().empty()) << logger_.formatted().front();

  VLNodeList list = parser_.getNodeListForXQuery("//asset", &count);
  ASSERT_NE(list, nullptr);
  struct Case {
    const char* label;
    VLNodeList list;
    int index;
    const char* message;
  };
  // The list has 3 entries with valid indexes 0 to 2, so -1 and 3 are the nearest values outside
  // on either side.
  const Case cases[] = {
      {"index -1", list, -1,
       "20|XMLParser|Error in getNodeAtIndexFromNodeList, invalid index - -1 "},
      {"index = length", list, 3,
       "20|XMLParser|Error in getNodeAtIndexFromNodeList, invalid index - 3 "},
      {"null list", nullptr, 0,
       "20|XMLParser|Error in getNodeAtIndexFromNodeList, VLNodeList is NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    logger_.clear();
    EXPECT_EQ(parser_.getNodeAtIndexFromNodeList(c.list, c.index), nullptr);
    std::string value = "kept";
    EXPECT_FALSE(parser_.getStringValueAtIndexFromNodeList(c.list, c.index, value));
    EXPECT_EQ(value, "kept");
    // Both calls log the same line once each, so the string getter reports its errors under the
    // name getNodeAtIndexFromNodeList.
    EXPECT_EQ(logger_.formatted(), (std::vector<std::string>{c.message, c.message}));
  }
}

TEST_F(XMLParserTest, NodeTextsAndMaps) {
  XMLNode root = nullptr;
  ASSERT_TRUE(parser_.getRootNode(root));
  // Blank text and the comment are skipped: the first real child is the application element.
  std::string xml;
  // getNodeXMLString writes the first element child of the node it is given, while
  // getNodeXMLStringOfNode writes the node itself.
  ASSERT_TRUE(parser_.getNodeXMLString(root, xml));
  EXPECT_EQ(xml.rfind("<application>", 0), 0u) << xml;

  XMLNode asset = parser_.getNodeForXQuery("//asset[@id='a1']");
  ASSERT_NE(asset, nullptr);
  const auto children = parser_.getMapFromNode(asset);
  // a1 has sizes 10 and 99. The map keeps the first value for a repeated name, hence 10.
  EXPECT_EQ(children, (std::map<std::string, std::string>{{"asset_type", "zip"}, {"size", "10"}}));
  // getMapOfNode describes the node itself as a single name and text pair, where getMapFromNode
  // describes its children.
  EXPECT_EQ(parser_.getMapOfNode(parser_.getNodeForXQuery("//asset[@id='a2']/size")),
            (std::map<std::string, std::string>{{"size", "20"}}));
  // Nodes that are not elements, here text, a comment and an attribute, give empty maps.
  EXPECT_TRUE(parser_.getMapOfNode(parser_.getNodeForXQuery("//asset_type/text()")).empty());
  EXPECT_TRUE(parser_.getMapOfNode(parser_.getNodeForXQuery("//comment()")).empty());
  EXPECT_EQ(parser_.getAttributeMapFromNode(parser_.getNodeForXQuery("//filter")),
            (std::map<std::string, std::string>{{"type", "language"}}));
  EXPECT_TRUE(parser_.getAttributeMapFromNode(parser_.getNodeForXQuery("//filter/@type")).empty());

  XMLParser comments;
  ASSERT_TRUE(comments.initWithXMLString("<a><!-- one --><!-- two --></a>"));
  // From here on root refers to a node of the second parser, so it must be passed to that one.
  ASSERT_TRUE(comments.getRootNode(root));
  // The root holds nothing but comments, so there is no element child to write and the call fails.
  EXPECT_FALSE(comments.getNodeXMLString(root, xml));
}

TEST(XMLParserLoad, SecondLoadIsRefusedAndKeepsTheFirstDocument) {
  kpstest::TestRoot root;
  kpstest::writeFile(root / "/doc.xml", "<second/>");
  RecordingLogger logger;
  XMLParser parser(&logger);
  ASSERT_TRUE(parser.initWithXMLString("<first>1</first>"));
  EXPECT_FALSE(parser.initWithXMLString("<second/>"));
  EXPECT_FALSE(parser.initWithXMLPath(root / "/doc.xml"));
  // The string load logs the first line and the path load the second. Their wording differs
  // slightly and is compared letter for letter.
  EXPECT_EQ(
      logger.formatted(),
      (std::vector<std::string>{
          "40|XMLParser|Error Description : XML is already initialized, tring to initilize again.",
          "40|XMLParser|Error Description : XML is already initialized, trying to initilize "
          "again."}));
  std::string value;
  // The first document still answers queries, so the refused loads did not disturb it.
  EXPECT_TRUE(parser.stringValueForXQuery("/first", value));
  EXPECT_EQ(value, "1");
}

TEST(XMLParserLoad, FailedLoadsLogAndLeaveTheParserEmpty) {
  kpstest::TestRoot root;
  kpstest::writeFile(root / "/bad.xml", "<a><b></a>");
  kpstest::writeFile(root / "/good.xml", "<a><b>x</b></a>");
  // A directory with an .xml name: the path exists, but it cannot be read as a file.
  kpstest::makeFolders(root / "/folder.xml");
  struct Case {
    const char* label;
    std::string path;
    // Prefixes, because the text for malformed XML ends in libxml2's own description. The number
    // of lines must still match exactly.
    std::vector<std::string> prefixes;
  };
  const Case cases[] = {
      {"missing file",
       root / "/missing.xml",
       {"40|XMLParser|ERROR invalid xml file path. Could not read data from path " +
            (root / "/missing.xml"),
        "40|XMLParser|Error Description No such file or directory"}},
      {"folder",
       root / "/folder.xml",
       {"40|XMLParser|ERROR invalid xml file path. Could not read data from path " +
            (root / "/folder.xml"),
        "40|XMLParser|Error Description Is a directory"}},
      {"malformed file",
       root / "/bad.xml",
       {"40|XMLParser|Error in initWithXMLPath " + (root / "/bad.xml"),
        "40|XMLParser|Error Description "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingLogger logger;
    // A new parser for each case, so that the good load at the end of the pass shows that this
    // particular failure left it empty.
    XMLParser parser(&logger);
    EXPECT_FALSE(parser.initWithXMLPath(c.path));
    ASSERT_EQ(logger.formatted().size(), c.prefixes.size());
    for (std::size_t i = 0; i < c.prefixes.size(); ++i) {
      EXPECT_EQ(logger.formatted()[i].rfind(c.prefixes[i], 0), 0u) << logger.formatted()[i];
    }
    // Still empty: a later load succeeds.
    EXPECT_TRUE(parser.initWithXMLPath(root / "/good.xml"));
  }
  RecordingLogger logger;
  XMLParser parser(&logger);
  EXPECT_FALSE(parser.initWithXMLString("not xml"));
  // A malformed string logs a single line, where a malformed file logs two, the first naming the
  // path.
  ASSERT_EQ(logger.formatted().size(), 1u);
  EXPECT_EQ(logger.formatted()[0].rfind(
                "20|XMLParser|Error in initWithXMLString, error description - ", 0),
            0u);
  EXPECT_TRUE(parser.initWithXMLString("<ok/>"));
}

TEST(XMLParserLoad, EveryOperationOnAnEmptyParserFailsWithItsMessage) {
  RecordingLogger logger;
  XMLParser parser(&logger);
  XMLParser other;
  ASSERT_TRUE(other.initWithXMLString("<a><b/></a>"));
  // A real node from another document, so the calls that take a node cannot fail merely because it
  // is null. Only the missing document in parser is left as a reason.
  XMLNode foreign = other.getNodeForXQuery("/a");
  const std::string q = "/a";
  const std::string notInit = "20|XMLParser|XML Not initialized";
  struct Case {
    const char* label;
    // A plain function pointer is enough because the lambdas capture nothing. Each turns its
    // method's result into a bool that is true if the empty parser gave an answer.
    bool (*call)(XMLParser&, XMLNode, const std::string&);
    std::vector<std::string> lines;
  };
  static const Case kCases[] = {
      {"nodeExistsXQuery",
       [](XMLParser& p, XMLNode, const std::string& s) { return p.nodeExistsXQuery(s); },
       {"Error in nodeExistsXQuery for query - /a"}},
      {"stringValueForXQuery",
       [](XMLParser& p, XMLNode, const std::string& s) {
         std::string v;
         return p.stringValueForXQuery(s, v);
       },
       {"Error in stringValueForXQuery for query - /a"}},
      {"stringValueListForXQuery",
       [](XMLParser& p, XMLNode, const std::string& s) {
         std::vector<std::string> v;
         return p.stringValueListForXQuery(s, v, nullptr);
       },
       {"Error in stringValueListForXQuery - /a"}},
      {"getNodeForXQuery",
       [](XMLParser& p, XMLNode, const std::string& s) { return p.getNodeForXQuery(s) != nullptr; },
       {"Error in getNodeForXQuery for query - /a"}},
      {"getNodeListForXQuery",
       [](XMLParser& p, XMLNode, const std::string& s) {
         return p.getNodeListForXQuery(s, nullptr) != nullptr;
       },
       {"Error in getNodeListForXQuery for query - /a"}},
      {"getNodeAtIndexFromNodeList",
       [](XMLParser& p, XMLNode, const std::string&) {
         return p.getNodeAtIndexFromNodeList(nullptr, 0) != nullptr;
       },
       {"Error in getNodeAtIndexFromNodeList"}},
      {"getNodeXMLString",
       [](XMLParser& p, XMLNode n, const std::string&) {
         std::string v;
         return p.getNodeXMLString(n, v);
       },
       {"Error in getNodeXMLString"}},
      {"getNodeXMLStringOfNode",
       [](XMLParser& p, XMLNode n, const std::string&) {
         std::string v;
         return p.getNodeXMLStringOfNode(n, v);
       },
       {"Error invalid access in getNodeXMLStringOfNode"}},
      {"getMapFromNode",
       [](XMLParser& p, XMLNode n, const std::string&) { return !p.getMapFromNode(n).empty(); },
       {"Error in getMapFromNode"}},
      {"getAttributeMapFromNode",
       [](XMLParser& p, XMLNode n, const std::string&) {
         // The line expected for this call names getMapFromNode, the same text as in the case
         // before it.
         return !p.getAttributeMapFromNode(n).empty();
       },
       {"Error in getMapFromNode"}},
      {"getMapOfNode",
       [](XMLParser& p, XMLNode n, const std::string&) { return !p.getMapOfNode(n).empty(); },
       {"Error in getMapOfNode"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    logger.clear();
    EXPECT_FALSE(c.call(parser, foreign, q));
    // Exactly two lines per call: first the general one about the missing document, then the one
    // of the method itself.
    ASSERT_EQ(logger.formatted().size(), 2u);
    EXPECT_EQ(logger.formatted()[0], notInit);
    EXPECT_EQ(logger.formatted()[1], "20|XMLParser|" + c.lines[0]);
  }
  logger.clear();
  XMLNode root = nullptr;
  std::string xml = "kept";
  // These three break the pattern above: getRootNode and getXMLString log one line without the
  // general message, and saveXMLToFile logs nothing.
  EXPECT_FALSE(parser.getRootNode(root));
  EXPECT_FALSE(parser.getXMLString(xml));
  EXPECT_FALSE(parser.saveXMLToFile("unused"));
  EXPECT_EQ(xml, "kept");
  EXPECT_EQ(logger.formatted(), (std::vector<std::string>{"20|XMLParser|Error in getRootNode",
                                                          "20|XMLParser|Error in getXMLString"}));
}

TEST(XMLParserHostile, EntitiesAndExternalReferencesAreContained) {
  kpstest::TestRoot root;
  const std::string secretPath = root / "/secret.txt";
  // The text is a marker. If any of it turns up in a parser's output, the parser has read the file
  // through an entity or a DTD.
  kpstest::writeFile(secretPath, "TOP-SECRET-CONTENT");
  std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  // Each level names the one below it ten times, so lol9 stands for 10^9 copies of "lol", about 3
  // GB of text from a document of a few hundred bytes per level.
  for (int i = 1; i <= 9; ++i) {
    // Level 1 refers to the unnumbered &lol; and level 2 to &lol1;, which is why i == 1 gets an
    // empty suffix.
    std::string refs;
    for (int j = 0; j < 10; ++j)
      refs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"" + refs + "\">\n";
  }
  laughs += "]>\n<lolz>&lol9;</lolz>\n";
  struct Case {
    const char* label;
    std::string xml;
  };
  const Case cases[] = {
      {"external general entity",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secretPath +
           "\">]><r>&x;</r>"},
      {"external parameter entity",
       "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY % p SYSTEM \"file://" + secretPath +
           "\"> %p;]><r>text</r>"},
      {"external DTD",
       "<?xml version=\"1.0\"?><!DOCTYPE r SYSTEM \"file://" + secretPath + "\"><r>text</r>"},
      {"entity bomb", laughs},
      {"internal entity", "<!DOCTYPE r [<!ENTITY e \"expanded\">]><r>&e;</r>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both ways of loading are tried, since each could set up libxml2 differently.
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
      XMLParser parser;
      bool loaded = false;
      if (fromFile != 0) {
        kpstest::writeFile(root / "/hostile.xml", c.xml);
        loaded = parser.initWithXMLPath(root / "/hostile.xml");
      } else {
        loaded = parser.initWithXMLString(c.xml);
      }
      // A load that succeeds is fine too, as long as none of the checks below finds expanded or
      // foreign text.
      if (!loaded) continue;  // refused: contained
      std::string text;
      ASSERT_TRUE(parser.getXMLString(text));
      EXPECT_EQ(text.find("TOP-SECRET"), std::string::npos) << text;
      EXPECT_EQ(text.find("expanded"), std::string::npos) << text;
      // The limit is far above the size of these documents, yet tiny next to even a partly
      // expanded lol9.
      EXPECT_LT(text.size(), 4096u);
      std::string value;
      // The query may fail without harm. Only a value that is actually returned is checked.
      if (parser.stringValueForXQuery("/*", value)) {
        EXPECT_EQ(value.find("TOP-SECRET"), std::string::npos);
        EXPECT_LT(value.size(), 4096u);
      }
    }
  }
  // Ordinary character references and the predefined entities still work.
  XMLParser plain;
  ASSERT_TRUE(plain.initWithXMLString("<r>a &amp; b &lt; c &#x41;</r>"));
  std::string value;
  ASSERT_TRUE(plain.stringValueForXQuery("/r", value));
  EXPECT_EQ(value, "a & b < c A");
}

TEST(XMLParserHostile, DtdSubsetsAndUnknownEntitiesAreRefusedAndLogged) {
  kpstest::TestRoot root;
  struct Case {
    const char* label;
    std::string xml;
    bool accepted;
    // Null for refused documents, whose pass ends before the value is read.
    const char* value;  // string value of /r when accepted
  };
  // An undeclared entity or any internal subset, even an empty one, gets a document refused. A
  // DOCTYPE that only names an external DTD is accepted, and the test creates no r.dtd, so the
  // load cannot depend on one.
  const Case cases[] = {
      {"undeclared entity after a SYSTEM DOCTYPE", "<!DOCTYPE r SYSTEM \"r.dtd\"><r>a&e;b</r>",
       false, nullptr},
      {"undeclared entity after a PUBLIC DOCTYPE",
       "<!DOCTYPE r PUBLIC \"-//X//Y//EN\" \"r.dtd\"><r>a&e;b</r>", false, nullptr},
      {"undeclared entity in an attribute after a SYSTEM DOCTYPE",
       "<!DOCTYPE r SYSTEM \"r.dtd\"><r a=\"x&e;y\">t</r>", false, nullptr},
      {"undeclared entity without DOCTYPE", "<r>a&e;b</r>", false, nullptr},
      {"internal subset without entities", "<!DOCTYPE r [<!ELEMENT r ANY>]><r>t</r>", false,
       nullptr},
      {"empty internal subset", "<!DOCTYPE r []><r>t</r>", false, nullptr},
      {"internal subset after a SYSTEM identifier",
       "<!DOCTYPE r SYSTEM \"r.dtd\" [<!ATTLIST r a CDATA \"d\">]><r>t</r>", false, nullptr},
      {"DOCTYPE without internal subset", "<!DOCTYPE r SYSTEM \"r.dtd\"><r>ok</r>", true, "ok"},
      {"predefined and character references", "<r>&lt;&amp;&gt;&quot;&apos;&#65;&#x42;</r>", true,
       "<&>\"'AB"},
  };
  // Set up before the first load so that it covers every case. By default libxml2 prints its parse
  // errors to standard error.
  kpstest::StderrCapture captured(root / "/stderr.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (int fromFile = 0; fromFile < 2; ++fromFile) {
      // A new logger for each load, so that the last line checked below belongs to this load.
      RecordingLogger logger;
      XMLParser parser(&logger);
      bool loaded = false;
      if (fromFile != 0) {
        kpstest::writeFile(root / "/doc.xml", c.xml);
        loaded = parser.initWithXMLPath(root / "/doc.xml");
      } else {
        loaded = parser.initWithXMLString(c.xml);
      }
      EXPECT_EQ(loaded, c.accepted);
      if (!c.accepted) {
        // The reason reaches the log through the parser's logger.
        const std::string expected = fromFile != 0 ? "40|XMLParser|Error Description "
                                                   : "20|XMLParser|Error in initWithXMLString";
        ASSERT_FALSE(logger.formatted().empty());
        // The last line is the one to check, because a failed file load logs the path first and
        // the reason after it.
        EXPECT_EQ(logger.formatted().back().rfind(expected, 0), 0u) << logger.formatted().back();
        // More than 20 characters after the prefix show that a reason follows it and not just the
        // bare heading.
        EXPECT_GT(logger.formatted().back().size(), expected.size() + 20);
        continue;
      }
      std::string value;
      ASSERT_TRUE(parser.stringValueForXQuery("/r", value));
      EXPECT_EQ(value, c.value);
    }
  }
  EXPECT_EQ(captured.text(), "") << "libxml2 printed to standard error";
}

// libxml2's allocator, failing every allocation once a budget of bytes is spent (in a child
// process only: the hooks are process-wide).
std::size_t gXmlBudget = 0;
// Sums the sizes granted since the start and is not lowered on free, so the budget limits total
// allocation over time and not the memory in use.
std::size_t gXmlSpent = 0;
// Lets the child tell a load that failed for lack of memory from one that failed for some other
// reason.
bool gXmlFailed = false;
// A refused size is not added to the sum, so a smaller request may still succeed later: with a
// budget of 100 and 90 spent, 20 is refused but 10 is granted.
bool takeBudget(std::size_t size) {
  if (gXmlSpent + size > gXmlBudget) {
    gXmlFailed = true;
    return false;
  }
  gXmlSpent += size;
  return true;
}
void* budgetMalloc(std::size_t size) { return takeBudget(size) ? std::malloc(size) : nullptr; }
// Charges the full new size and not just the growth, so going from 100 to 200 bytes costs another
// 200. After a refusal the old block stays valid, as with realloc itself.
void* budgetRealloc(void* p, std::size_t size) {
  return takeBudget(size) ? std::realloc(p, size) : nullptr;
}
char* budgetStrdup(const char* text) {
  // The terminating zero byte is counted and copied too.
  const std::size_t size = std::strlen(text) + 1;
  if (!takeBudget(size)) return nullptr;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

TEST(XMLParserHostile, AnAllocationFailingInsideTheParserFailsTheLoad) {
  // A description of many packages, the one mandatory update last.
  constexpr int kPackages = 100000;
  // A tree cut short loses its last package first, so the query for the mandatory one would notice
  // what a silent truncation had dropped.
  std::string xml = "<application><packages>";
  for (int i = 0; i < kPackages; ++i) {
    xml += "<package><name>p" + std::to_string(i) + "</name><version>1.0." + std::to_string(i) +
           "</version></package>";
  }
  xml += "<package><name>mandatory</name><mandatory>true</mandatory></package>";
  xml += "</packages></application>";
  // Each budget is tried in a child; the child reports what the parser gave. Exit codes: 0 the
  // load failed, 1 loaded whole and both queries answered in full, 2 loaded whole and a query
  // failed, 3 loaded with packages missing (the fault), 4 no allocation failed at all, 5 a query
  // answered with nodes missing (a fault too).
  auto run = [&](std::size_t budget) {
    // The hooks and counters changed here vanish with the child, so every budget starts afresh and
    // the test process keeps its normal allocator.
    return kpstest::runInChild([&] {
      gXmlBudget = budget;
      gXmlSpent = 0;
      gXmlFailed = false;
      // Installed before the child creates its parser, so that the parser's libxml2 memory is
      // taken and released through one matching set of functions.
      if (xmlMemSetup(std::free, budgetMalloc, budgetRealloc, budgetStrdup) != 0) return 9;
      XMLParser parser;
      const bool loaded = parser.initWithXMLString(xml);
      // 0 is the expected answer to a tight budget. 8 means the load failed although no allocation
      // was refused, which the test does not accept.
      if (!loaded) return gXmlFailed ? 0 : 8;
      // Counted in the tree itself, which allocates nothing.
      XMLNode root = nullptr;
      if (!parser.getRootNode(root)) return 7;
      // The handle is cast back to libxml2's own node type. The text was built without blanks, so
      // the root's first child is the packages element.
      const xmlNode* packages = reinterpret_cast<xmlNodePtr>(root)->children;
      std::size_t found = 0;
      for (const xmlNode* n = packages != nullptr ? packages->children : nullptr; n != nullptr;
           n = n->next) {
        found += n->type == XML_ELEMENT_NODE ? 1 : 0;
      }
      // The expected number is 100001: the numbered packages and the mandatory one.
      if (found != kPackages + 1) return 3;
      // The queries on a complete document either fail or answer in full.
      unsigned int count = 0;
      const bool listed = parser.getNodeListForXQuery("//package", &count) != nullptr;
      const bool mandatory = parser.nodeExistsXQuery("//package[mandatory='true']");
      // Tested after the queries, so that 4 means neither the parse nor the queries were refused
      // memory.
      if (!gXmlFailed) return 4;
      if (!listed) return 2;
      // Both answers must be whole: the full count of packages, and the mandatory one found at the
      // very end.
      return count == kPackages + 1 && mandatory ? 1 : 5;
    });
  };
  // The whole parse and both queries within an unlimited budget, to scale the others.
  ASSERT_EQ(run(std::numeric_limits<std::size_t>::max() / 2), 4);
  // The first six budgets grow fourfold: 1024 + 7919 = 8943 bytes for step 1, up to 1096090 for
  // step 6. After that they grow by about 4 MB a step, from 4055433 for step 7 to 72190056 for
  // step 24.
  constexpr std::size_t kSteps = 24;
  for (std::size_t step = 1; step <= kSteps; ++step) {
    // Budgets from a few kilobytes to past what the parse itself needs.
    const std::size_t budget = step <= 6 ? (std::size_t{1} << (8 + 2 * step)) + step * 7919
                                         : (step - 6) * 4000000 + step * 7919;
    SCOPED_TRACE("budget " + std::to_string(budget));
    const int code = run(budget);
    // Codes 3 and 5, for missing nodes, fail the test, and so do 7, 8 and 9 for a child that could
    // not do its work.
    EXPECT_TRUE(code == 0 || code == 1 || code == 2 || code == 4) << "child gave " << code;
  }
  // A query that runs out of memory fails; it never answers with part of the nodes. Exit codes:
  // 0 the query failed, 1 it answered in full, 3 it answered with nodes missing.
  for (std::size_t extra : {std::size_t{64}, std::size_t{4096}, std::size_t{65536},
                            std::size_t{300000}, std::size_t{1000000}, std::size_t{1600000}}) {
    SCOPED_TRACE("query budget " + std::to_string(extra));
    const int code = kpstest::runInChild([&] {
      // Half the maximum is practically unlimited, yet leaves room for the sum in takeBudget to
      // stay clear of overflow.
      gXmlBudget = std::numeric_limits<std::size_t>::max() / 2;
      if (xmlMemSetup(std::free, budgetMalloc, budgetRealloc, budgetStrdup) != 0) return 9;
      XMLParser parser;
      if (!parser.initWithXMLString(xml)) return 8;
      // From here only extra more bytes are granted beyond what the load has used, so the limit
      // strikes the query and not the parse.
      gXmlBudget = gXmlSpent + extra;
      unsigned int count = 0;
      if (parser.getNodeListForXQuery("//package", &count) == nullptr) return 0;
      return count == kPackages + 1 ? 1 : 3;
    });
    // Codes 8 and 9 fail here too, since the load had all the memory it wanted.
    EXPECT_TRUE(code == 0 || code == 1) << "child gave " << code;
  }
}

TEST(XMLParserBuild, BuildsMovesAndWritesDocuments) {
  kpstest::TestRoot root;
  XMLParser parser;
  // Building works before anything is loaded.
  XMLNode detached = nullptr;
  // Made before any document exists, yet it must stay usable after the load below and be attached
  // to that document.
  ASSERT_TRUE(parser.createNodeWithNameAndValue("package", "a<b>&c", detached));
  ASSERT_TRUE(parser.addAttributeToNode(detached, "name", "x\"y"));
  ASSERT_TRUE(parser.initWithXMLString(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><result><status>0</status></result>"));
  XMLNode rootNode = nullptr;
  ASSERT_TRUE(parser.getRootNode(rootNode));
  XMLNode info = nullptr;
  // The value is UTF-8 with a two-byte é, although the document declares ISO-8859-1: text goes in
  // and out of the parser as UTF-8 whatever the declaration says.
  ASSERT_TRUE(parser.addChildWithNameAndValueGetNode("info", "caf\xc3\xa9", rootNode, info));
  // An element without text, which therefore adds nothing to the string value of info checked
  // below.
  ASSERT_TRUE(parser.addChildWithNameAndValue("empty", "", info));
  ASSERT_TRUE(parser.addChildToNode(detached, info));
  // Moving a text node next to another text node must keep both handles alive.
  XMLNode statusText = parser.getNodeForXQuery("/result/status/text()");
  ASSERT_NE(statusText, nullptr);
  // This moves the node and does not copy it: the status element has no text afterwards, as
  // checked below.
  ASSERT_TRUE(parser.addChildToNode(statusText, info));
  // info is a child of the root, so putting the root below it would close a cycle in the tree.
  EXPECT_FALSE(parser.addChildToNode(rootNode, info)) << "a node cannot go below itself";
  EXPECT_FALSE(parser.addChildToNode(nullptr, info));
  // An XML element name cannot contain a space, so no node may be created.
  EXPECT_FALSE(parser.addChildWithNameAndValue("bad name", "v", rootNode));
  EXPECT_FALSE(parser.addChildWithNameAndValue("ok", "v", nullptr));

  std::string value;
  ASSERT_TRUE(parser.stringValueForXQuery("/result/info/package/@name", value));
  EXPECT_EQ(value, "x\"y");
  ASSERT_TRUE(parser.stringValueForXQuery("/result/info/package", value));
  // The value comes back as it was given: the markup characters were stored as text and not parsed
  // as tags or entities.
  EXPECT_EQ(value, "a<b>&c");
  ASSERT_TRUE(parser.stringValueForXQuery("/result/info", value));
  // The texts follow in child order: info's own text, nothing from empty, the package's text, then
  // the moved "0".
  EXPECT_EQ(value,
            "caf\xc3\xa9"
            "a<b>&c"
            "0");
  EXPECT_FALSE(parser.nodeExistsXQuery("/result/status/text()"));

  // The document is written in its declared Latin-1, which is not UTF-8 text.
  std::string xml = "kept";
  EXPECT_FALSE(parser.getXMLString(xml));
  EXPECT_EQ(xml, "kept");

  const std::string file = root / "/out/result.xml";
  // The folder has to exist first. Saving does not create it, as the missing-folder case at the
  // end shows.
  kpstest::makeFolders(root / "/out");
  ASSERT_TRUE(parser.saveXMLToFile(file));
  const std::string saved = kpstest::readFile(file);
  // Saving writes UTF-8 and declares it, whatever encoding the document itself names.
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << saved;
  EXPECT_NE(saved.find("caf\xc3\xa9"), std::string::npos) << "written as UTF-8";
  // The document itself still declares its own encoding afterwards.
  EXPECT_FALSE(parser.getXMLString(xml));

  XMLParser reread;
  ASSERT_TRUE(reread.initWithXMLPath(file));
  ASSERT_TRUE(reread.stringValueForXQuery("//info/package", value));
  EXPECT_EQ(value, "a<b>&c");
  // Succeeds here but not on the original parser, because the saved file declares UTF-8.
  ASSERT_TRUE(reread.getXMLString(xml));
  // Loading the file and writing it out again gives the same bytes, so indentation and escaping
  // are stable.
  EXPECT_EQ(xml, saved);
  // The output is indented: a child of the root starts on its own line after two spaces.
  EXPECT_NE(xml.find("\n  <info>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("&lt;b&gt;&amp;c"), std::string::npos) << xml;

  EXPECT_FALSE(parser.saveXMLToFile(""));
  EXPECT_FALSE(parser.saveXMLToFile(root / "/missing-folder/result.xml"));
  EXPECT_EQ(kpstest::readFile(file), saved) << "a failed save leaves the old file";
}

TEST(XMLParserBuild, QuotedLiteralsMatchExactly) {
  // XPath 1.0 has no escape inside a string literal, so a value with both kinds of quote does not
  // fit into a single one. The last value, put plainly between single quotes, would give @name='x'
  // or '1'='1', which is true for every node.
  static const char* const kValues[] = {"plain",         "it's", "say \"hi\"",
                                        "both ' and \"", "'\"'", "x' or '1'='1"};
  for (const char* v : kValues) {
    SCOPED_TRACE(v);
    XMLParser parser;
    XMLNode rootNode = nullptr;
    ASSERT_TRUE(parser.initWithXMLString("<r/>"));
    ASSERT_TRUE(parser.getRootNode(rootNode));
    // A second p with another name. A predicate that is true for every node would return "decoy"
    // as well as "target".
    XMLNode decoy = nullptr;
    ASSERT_TRUE(parser.addChildWithNameAndValueGetNode("p", "decoy", rootNode, decoy));
    ASSERT_TRUE(parser.addAttributeToNode(decoy, "name", "1"));
    XMLNode target = nullptr;
    ASSERT_TRUE(parser.addChildWithNameAndValueGetNode("p", "target", rootNode, target));
    // The attribute holds the raw value, so the query matches only if the quoted literal evaluates
    // to exactly the same characters.
    ASSERT_TRUE(parser.addAttributeToNode(target, "name", v));
    std::vector<std::string> found;
    ASSERT_TRUE(parser.stringValueListForXQuery(
        "/r/p[@name=" + XMLParser::quoteXPathLiteral(v) + "]", found, nullptr));
    // Exactly one match: an empty list would mean the quoting altered the value, and two entries
    // that it changed the predicate.
    EXPECT_EQ(found, std::vector<std::string>{"target"});
  }
}

}  // namespace
