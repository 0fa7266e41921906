/*
 * Turns property-list XML into a tree of PlistValue and back. Reading goes from file to text to a
 * libxml2 document, whose single value below the "plist" root is converted by a recursive descent;
 * writing walks the tree the same way and appends to one string. Both directions share a table
 * that links value types to element names. Numbers, dates and data stay as the text found in the
 * element, without conversion or checking, so a caller that needs a number must parse it.
 */
#include "platform/PropertyList.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/XmlStrictRead.h"

namespace kps::platform {
namespace {

// Deeper nesting than any real property list; bounds the recursion on hostile input.
constexpr int kMaxDepth = 64;
// No network, no DTD, no entity substitution.
constexpr int kParseOptions = XML_PARSE_NONET;
constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";
constexpr const char* kFooter = "</plist>\n";
constexpr int kIndentSpaces = 1;  // one tab per level, as the tools print
constexpr std::size_t kReadChunkBytes = 65536;

struct DocFreer {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

bool isNamed(const xmlNode* node, const char* name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE &&
         std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// Joins the direct text and CDATA children, since libxml2 may split one element's text over
// several nodes: "a<![CDATA[b]]>c" gives "abc". Text inside nested elements is not included, and
// an element without children gives an empty text.
std::string textOf(const xmlNode* node) {
  std::string text;
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content != nullptr) text += reinterpret_cast<const char*>(child->content);
    }
  }
  return text;
}

// Returns node itself when it is already an element, so callers pass the next sibling to move on.
// Skipping the other node types lets indentation and comments stand between values.
const xmlNode* nextElement(const xmlNode* node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) node = node->next;
  return node;
}

// The elements whose value is their text, read and written alike.
struct TextElement {
  PlistValue::Type type;
  const char* name;
};
// A type listed here is handled completely by the table lookups in parseValue and writeValue.
// Booleans, arrays and dicts are absent because their value is not held in text, so a lookup for
// them gives null.
constexpr TextElement kTextElements[] = {
    {PlistValue::Type::kString, "string"}, {PlistValue::Type::kInteger, "integer"},
    {PlistValue::Type::kReal, "real"},     {PlistValue::Type::kDate, "date"},
    {PlistValue::Type::kData, "data"},
};

const TextElement* textElementNamed(const char* name) {
  for (const TextElement& element : kTextElements) {
    if (std::strcmp(name, element.name) == 0) return &element;
  }
  return nullptr;
}

const TextElement* textElementOf(PlistValue::Type type) {
  for (const TextElement& element : kTextElements) {
    if (element.type == type) return &element;
  }
  return nullptr;
}

bool parseValue(const xmlNode* node, int depth, PlistValue& out) {
  // The root value has depth 0 and each container adds one, so a value at depth 64 is still read
  // and one at 65 refuses the whole list.
  if (depth > kMaxDepth || node == nullptr) return false;
  const char* name = reinterpret_cast<const char*>(node->name);
  PlistValue value;
  if (const TextElement* element = textElementNamed(name)) {
    value.type = element->type;
    value.text = textOf(node);
  } else if (std::strcmp(name, "true") == 0 || std::strcmp(name, "false") == 0) {
    value.type = PlistValue::Type::kBool;
    value.boolean = name[0] == 't';
  } else if (std::strcmp(name, "array") == 0) {
    value.type = PlistValue::Type::kArray;
    for (const xmlNode* child = nextElement(node->children); child != nullptr;
         child = nextElement(child->next)) {
      PlistValue item;
      if (!parseValue(child, depth + 1, item)) return false;
      value.items.push_back(std::move(item));
    }
  } else if (std::strcmp(name, "dict") == 0) {
    value.type = PlistValue::Type::kDict;
    // Consumes two elements per round, a key and the value after it, and then steps past the
    // value. With key a, string x, key b, the first round stores a and the second fails because b
    // has no value. Repeated keys are all stored in document order; find returns the first.
    for (const xmlNode* key = nextElement(node->children); key != nullptr;) {
      if (!isNamed(key, "key")) return false;
      const xmlNode* item = nextElement(key->next);
      PlistValue entry;
      if (item == nullptr || !parseValue(item, depth + 1, entry)) return false;
      value.entries.emplace_back(textOf(key), std::move(entry));
      key = nextElement(item->next);
    }
  } else {
    return false;
  }
  // Assigned only once the whole subtree has been read, so a failure deep inside leaves the
  // caller's value untouched.
  out = std::move(value);
  return true;
}

std::string escape(const std::string& text) {
  std::string out;
  // One pass over the source characters, so the ampersand of an inserted entity is not escaped
  // again: "a<b&c" becomes "a&lt;b&amp;c".
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

void writeValue(const PlistValue& value, int depth, std::string& out) {
  const std::string indent(static_cast<std::size_t>(depth * kIndentSpaces), '\t');
  if (const TextElement* element = textElementOf(value.type)) {
    const std::string name = element->name;
    out += indent + "<" + name + ">" + escape(value.text) + "</" + name + ">\n";
    return;
  }
  switch (value.type) {
    case PlistValue::Type::kString:
    case PlistValue::Type::kInteger:
    case PlistValue::Type::kReal:
    case PlistValue::Type::kDate:
    case PlistValue::Type::kData: break;  // written above
    case PlistValue::Type::kBool:
      out += indent + (value.boolean ? "<true/>\n" : "<false/>\n");
      break;
    case PlistValue::Type::kArray:
      out += indent + "<array>\n";
      for (const PlistValue& item : value.items) writeValue(item, depth + 1, out);
      out += indent + "</array>\n";
      break;
    case PlistValue::Type::kDict:
      out += indent + "<dict>\n";
      for (const auto& entry : value.entries) {
        // Keys sit one tab deeper than their dict, level with the values written at depth + 1.
        out += indent + "\t<key>" + escape(entry.first) + "</key>\n";
        writeValue(entry.second, depth + 1, out);
      }
      out += indent + "</dict>\n";
      break;
  }
}

}  // namespace

const PlistValue* PlistValue::find(const std::string& key) const {
  if (type != Type::kDict) return nullptr;
  // The returned pointer refers into entries, so it is valid only while this value lives and its
  // entries are not changed.
  for (const auto& entry : entries) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

PlistValue PlistValue::string(const std::string& text) {
  PlistValue value;
  value.type = Type::kString;
  value.text = text;
  return value;
}

PlistValue PlistValue::array() {
  PlistValue value;
  value.type = Type::kArray;
  return value;
}

PlistValue PlistValue::dict() {
  PlistValue value;
  value.type = Type::kDict;
  return value;
}

bool parsePropertyList(const std::string& xml, PlistValue& out,
                       std::vector<std::string>* diagnostics) {
  // libxml2 takes buffer lengths as int, hence the upper limit. Diagnostics are not touched when
  // the text is refused here.
  if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX)) return false;
  // Strict: any error, an internal DTD subset or an entity reference refuses the list (a plain
  // property-list DOCTYPE is fine); libxml2's messages go to the caller, never to stderr.
  XmlReadResult read = readXmlStrictly(xml.data(), xml.size(), nullptr, kParseOptions);
  // Takes ownership before the checks below, so a document that came with a refused read is freed
  // too. The messages are likewise copied first, so the caller gets them on failure.
  std::unique_ptr<xmlDoc, DocFreer> doc(read.document);
  if (diagnostics != nullptr) *diagnostics = read.messages;
  if (!read.accepted || !doc) return false;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!isNamed(root, "plist")) return false;
  const xmlNode* first = nextElement(root->children);
  // The root must hold exactly one value; an empty list and one with two sibling values are both
  // refused.
  if (first == nullptr || nextElement(first->next) != nullptr) return false;
  return parseValue(first, 0, out);
}

bool readPropertyListFile(const std::string& path, PlistValue& out,
                          std::vector<std::string>* diagnostics) {
  // Without blocking and only a regular file: a FIFO planted at the name must not hang the
  // reader (the log banner reads a bundle's list while the logger is being made).
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // The open descriptor is examined, not the path, so the file checked is the one read even if the
  // name is replaced in between.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  std::string text;
  char chunk[kReadChunkBytes];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    // A signal that interrupts the read is not an error; the same chunk is requested again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return false;
    }
    if (got == 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parsePropertyList(text, out, diagnostics);
}

std::string writePropertyList(const PlistValue& value) {
  std::string out = kHeader;
  writeValue(value, 0, out);
  out += kFooter;
  return out;
}

}  // namespace kps::platform
