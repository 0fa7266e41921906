// Property lists: the reader accepts the forms the tools print, refuses malformed ones, never
// expands entities or loads external documents, and reads what the writer writes.

#include "platform/PropertyList.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/StderrCapture.h"
#include "tests/support/TestRoot.h"

namespace {

using kps::platform::PlistValue;

// count arrays, each inside the one before.
std::string nestedArrays(int count) {
  // All opening tags come before all closing ones, so a count of 2 gives
  // <array><array></array></array>, and 0 gives an empty string.
  std::string deep;
  for (int i = 0; i < count; ++i) deep += "<array>";
  for (int i = 0; i < count; ++i) deep += "</array>";
  return deep;
}

// The plist element is left open here: a case appends its content and its own closing tag. The
// "malformed" case leaves that tag out on purpose.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
// Unlike kHead this stops after the DOCTYPE, so whatever is appended has to open the plist element
// itself.
const std::string kDoctype =
    "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">";

// Runs each document through the parser and compares only the verdict for accepted ones; their
// contents are checked by the read-back tests further down. For refused ones it also checks that
// the output value was left alone.
TEST(PropertyListTest, AcceptsAndRefuses) {
  struct Case {
    const char* label;
    std::string xml;
    bool result;
  };
  // Most refused rows differ from an accepted form in one respect, so a wrong verdict points at
  // one rule. The entity rows, for example, stand against the last row, where &amp; and &#x43;
  // need no declaration and are accepted under the same DOCTYPE.
  const Case cases[] = {
      {"nested",
       kHead + "<dict><key>a</key><array><string>x</string><integer>1</integer><true/>"
               "<dict/></array></dict></plist>",
       true},
      {"doctype",
       "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist><string>s</string></plist>",
       true},
      {"key without value", kHead + "<dict><key>a</key></dict></plist>", false},
      {"value without key", kHead + "<dict><string>a</string></dict></plist>", false},
      {"unknown element", kHead + "<dict><key>a</key><blob/></dict></plist>", false},
      {"two roots", kHead + "<string/><string/></plist>", false},
      {"not a plist", "<html><string>x</string></html>", false},
      {"malformed", kHead + "<dict>", false},
      {"empty", "", false},
      {"too deep", kHead + nestedArrays(200) + "</plist>", false},
      {"undeclared entity after the plain DOCTYPE",
       kDoctype + "<plist><string>a&e;b</string></plist>", false},
      {"undeclared entity in a key",
       kDoctype + "<plist><dict><key>k&e;</key><string>v</string>"
                  "</dict></plist>",
       false},
      {"undeclared entity without DOCTYPE", kHead + "<string>a&e;b</string></plist>", false},
      {"internal subset",
       "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ELEMENT plist ANY>]>"
       "<plist><string>s</string></plist>",
       false},
      {"empty internal subset",
       "<?xml version=\"1.0\"?><!DOCTYPE plist []>"
       "<plist><string>s</string></plist>",
       false},
      {"predefined and character references",
       kDoctype + "<plist><string>a&amp;b&#x43;</string>"
                  "</plist>",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh marker for each case: a parser that filled the output before finding the error would
    // overwrite this text and fail the check below.
    PlistValue value = PlistValue::string("untouched");
    EXPECT_EQ(kps::platform::parsePropertyList(c.xml, value), c.result);
    if (!c.result) {
      EXPECT_EQ(value.text, "untouched");
    }
  }
}

// A suite of its own because these tests need root_ from the fixture, and GoogleTest does not let
// TEST and TEST_F share one suite name.
class PropertyListFileTest : public kpstest::RootTest {};

// Either outcome passes: the parser may refuse the document, or accept it as long as the file's
// content does not turn up in the value.
TEST_F(PropertyListFileTest, EntitiesAreNeitherExpandedNorLoaded) {
  kpstest::writeFile(root_ / "/secret.txt", "SECRET");
  const std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" +
                          (root_ / "/secret.txt") + "\">]><plist><string>&x;</string></plist>";
  PlistValue value;
  if (kps::platform::parsePropertyList(xml, value)) {
    EXPECT_EQ(value.text.find("SECRET"), std::string::npos);
  }
}

TEST_F(PropertyListFileTest, RefusalsReachTheCallerNotStandardError) {
  PlistValue value;
  std::vector<std::string> diagnostics;
  // The capture is set up before the first parse and its text is read after the second, so output
  // from either one would show.
  kpstest::StderrCapture captured(root_ / "/stderr.txt");
  // Two kinds of refusal are tried: here the tags are balanced but an entity is undeclared, while
  // the next document simply ends too early.
  EXPECT_FALSE(kps::platform::parsePropertyList(kDoctype + "<plist><string>a&e;b</string></plist>",
                                                value, &diagnostics));
  EXPECT_FALSE(diagnostics.empty());
  EXPECT_FALSE(kps::platform::parsePropertyList(kHead + "<dict>", value, &diagnostics));
  EXPECT_FALSE(diagnostics.empty());
  EXPECT_EQ(captured.text(), "");
  // A FIFO at a list's name is refused at once, not waited on.
  const std::string fifo = root_ / "/Info.plist";
  // This has to succeed before the read below means anything, since a missing file is refused as
  // well. Nothing opens the FIFO for writing, so an ordinary blocking open for reading would hang
  // the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(kps::platform::readPropertyListFile(fifo, value));
}

TEST_F(PropertyListFileTest, WrittenListsReadBack) {
  // The tree is root, then "images", then one dictionary. Children are stored by value, so each is
  // filled in before it is added to its parent; a later change to image would not reach root.
  PlistValue root = PlistValue::dict();
  PlistValue images = PlistValue::array();
  PlistValue image = PlistValue::dict();
  // The ampersand and angle brackets are markup in XML, so the text survives only if the writer
  // escapes them and the reader turns them back.
  image.entries.emplace_back("image-path", PlistValue::string("/a & b/<img>.dmg"));
  images.items.push_back(image);
  root.entries.emplace_back("images", images);
  kpstest::writeFile(root_ / "/out.plist", kps::platform::writePropertyList(root));
  PlistValue back;
  ASSERT_TRUE(kps::platform::readPropertyListFile(root_ / "/out.plist", back));
  const PlistValue* list = back.find("images");
  // find answers null for an absent key, so the result is asserted before it is dereferenced.
  ASSERT_NE(list, nullptr);
  ASSERT_TRUE(list->isArray());
  ASSERT_EQ(list->items.size(), 1u);
  const PlistValue* path = list->items[0].find("image-path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->text, "/a & b/<img>.dmg");
  EXPECT_EQ(back.find("missing"), nullptr);
  // A missing file is a plain false. This comes last because back is handed over again as the
  // output, after the last use of list and path.
  EXPECT_FALSE(kps::platform::readPropertyListFile(root_ / "/none.plist", back));
}

TEST(PropertyListTest, EveryValueTypeReadsBackAsWritten) {
  struct Case {
    const char* label;
    PlistValue::Type type;
    const char* text;
    bool boolean;
  };
  // Booleans carry their value in the boolean field and leave text empty; the other types do the
  // reverse.
  const Case cases[] = {
      {"string", PlistValue::Type::kString, "a < b & c", false},
      {"integer", PlistValue::Type::kInteger, "-42", false},
      {"real", PlistValue::Type::kReal, "2.5", false},
      {"date", PlistValue::Type::kDate, "2024-01-02T03:04:05Z", false},
      {"data", PlistValue::Type::kData, "AAEC", false},
      {"true", PlistValue::Type::kBool, "", true},
      {"false", PlistValue::Type::kBool, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PlistValue value;
    // The fields are set directly rather than through the factory functions, so one loop can build
    // every type from its row.
    value.type = c.type;
    value.text = c.text;
    value.boolean = c.boolean;
    // The value is wrapped in a dictionary so that it can be fetched by key after reading.
    PlistValue root = PlistValue::dict();
    root.entries.emplace_back("value", value);
    const std::string xml = kps::platform::writePropertyList(root);
    PlistValue back;
    ASSERT_TRUE(kps::platform::parsePropertyList(xml, back)) << xml;
    const PlistValue* read = back.find("value");
    ASSERT_NE(read, nullptr) << xml;
    EXPECT_EQ(read->type, c.type) << xml;
    // Text and flag are compared for every type, so the unused field must come back at its neutral
    // value too. Numbers and dates are compared as text, so a real written as 2.5 may not return
    // as 2.50.
    EXPECT_EQ(read->text, c.text) << xml;
    EXPECT_EQ(read->boolean, c.boolean) << xml;
  }
}

}  // namespace
