#include "framework/xml/XMLParser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "framework/logging/AbstractLogger.h"
#include "framework/logging/LogLevel.h"
#include "platform/FileOps.h"
#include "platform/XmlStrictRead.h"

namespace ruxe {

// The copied node sequence of one query; the nodes belong to the document or to created trees.
struct VLNodeListHandle {
  std::vector<xmlNodePtr> nodes;
};

namespace {

// Parse options: no network, no blank text nodes, strings owned by each node (so nodes can move
// between the loaded document and created trees). Entity substitution and DTD loading stay off.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NODICT;
// Indentation flag of libxml2's serialiser.
constexpr int kPrettyPrint = 1;
constexpr int kNoIndent = 0;
constexpr const char* kUtf8 = "UTF-8";

void ensureLibraryReady() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// libxml2 reports errors through callbacks; the parser keeps them in the context's last error and
// logs them itself, so nothing is printed to standard error.
void silentStructuredError(void*, xmlErrorPtr) {}

std::string errorText(const xmlError* error, const char* fallback) {
  if (error == nullptr || error->message == nullptr) return fallback;
  std::string text = error->message;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (error->line > 0) text += " (line " + std::to_string(error->line) + ")";
  return text;
}

const xmlChar* toXml(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

xmlNodePtr toNode(XMLNode node) { return reinterpret_cast<xmlNodePtr>(node); }
XMLNode toHandle(xmlNodePtr node) { return reinterpret_cast<XMLNode>(node); }

struct XmlCharDeleter {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlCharDeleter>;

struct XPathContextDeleter {
  void operator()(xmlXPathContextPtr p) const { xmlXPathFreeContext(p); }
};
struct XPathObjectDeleter {
  void operator()(xmlXPathObjectPtr p) const { xmlXPathFreeObject(p); }
};
struct BufferDeleter {
  void operator()(xmlBufferPtr p) const { xmlBufferFree(p); }
};
struct DocDeleter {
  void operator()(xmlDocPtr p) const { xmlFreeDoc(p); }
};

// The string value of a node, as XPath defines it.
bool stringValueOf(xmlNodePtr node, std::string& value) {
  XmlString text(xmlXPathCastNodeToString(node));
  if (!text) return false;
  value = reinterpret_cast<const char*>(text.get());
  return true;
}

// A node's name with its namespace prefix, or an empty text for nodes without a name.
std::string qualifiedName(xmlNodePtr node) {
  if (node->name == nullptr) return std::string();
  std::string name = reinterpret_cast<const char*>(node->name);
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name = std::string(reinterpret_cast<const char*>(node->ns->prefix)) + ":" + name;
  }
  return name;
}

bool isContentNode(xmlNodePtr node) {
  switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE: return true;
    default: return false;
  }
}

// Appends child as the last child of parent by hand: xmlAddChild merges adjacent text nodes and
// frees the one it merges, which would leave a handed-out handle dangling.
void appendChild(xmlNodePtr parent, xmlNodePtr child) {
  xmlUnlinkNode(child);
  if (child->doc != parent->doc) xmlSetTreeDoc(child, parent->doc);
  child->parent = parent;
  child->next = nullptr;
  child->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->children = child;
  }
  parent->last = child;
}

// Reads a whole file; on failure errorDescription holds the system's reason.
bool readWholeFile(const std::string& path, std::string& data, std::string& errorDescription) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    errorDescription = std::strerror(errno);
    return false;
  }
  constexpr std::size_t kChunkBytes = 65536;
  char chunk[kChunkBytes];
  bool ok = true;
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      errorDescription = std::strerror(errno);
      ok = false;
      break;
    }
    if (got == 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  // The document is read once; the file-system cache need not keep it.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
  return ok;
}

}  // namespace

struct XMLParser::State {
  // What the parser releases in its destructor.
  struct Owned {
    xmlDocPtr document = nullptr;
    std::unique_ptr<VLNodeListHandle> list;
    xmlNodePtr element = nullptr;
  };

  AbstractLogger* logger = nullptr;
  std::vector<Owned> owned;
  // Null until a load succeeds.
  xmlDocPtr document = nullptr;

  void log(int level, const char* format, ...) KPS_PRINTF_FORMAT(3, 4) {
    if (logger == nullptr) return;
    va_list args;
    va_start(args, format);
    logger->vlog(level, "", kLogDetailXMLParser, format, args);
    va_end(args);
  }

  // Common first step of the queries: false (after logging) when nothing is loaded.
  bool loaded(const char* format, ...) KPS_PRINTF_FORMAT(2, 3) {
    if (document != nullptr) return true;
    log(kLogLevelDebug, "XML Not initialized");
    if (logger == nullptr) return false;
    va_list args;
    va_start(args, format);
    logger->vlog(kLogLevelDebug, "", kLogDetailXMLParser, format, args);
    va_end(args);
    return false;
  }

  // Common first step of the node accessors: the node, or null (after logging) when nothing is
  // loaded or the node handle is null.
  xmlNodePtr loadedNode(XMLNode node, const char* notLoaded, const char* nullNode) {
    if (!loaded("%s", notLoaded)) return nullptr;
    if (node == nullptr) {
      log(kLogLevelDebug, "%s", nullNode);
      return nullptr;
    }
    return toNode(node);
  }

  // Common first step of the node-list accessors: the node at index of list, or null (after
  // logging) when nothing is loaded, list is null or index is out of range.
  xmlNodePtr nodeAt(VLNodeList list, int index) {
    if (!loaded("%s", "Error in getNodeAtIndexFromNodeList")) return nullptr;
    if (list == nullptr) {
      log(kLogLevelDebug, "Error in getNodeAtIndexFromNodeList, VLNodeList is NULL");
      return nullptr;
    }
    if (index < 0 || static_cast<std::size_t>(index) >= list->nodes.size()) {
      log(kLogLevelDebug, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
      return nullptr;
    }
    return list->nodes[static_cast<std::size_t>(index)];
  }

  void keepDocument(xmlDocPtr doc) {
    Owned entry;
    entry.document = doc;
    owned.push_back(std::move(entry));
  }
  VLNodeListHandle* keepList(std::vector<xmlNodePtr> nodes) {
    Owned entry;
    entry.list = std::make_unique<VLNodeListHandle>();
    entry.list->nodes = std::move(nodes);
    VLNodeListHandle* list = entry.list.get();
    owned.push_back(std::move(entry));
    return list;
  }
  void keepElement(xmlNodePtr element) {
    Owned entry;
    entry.element = element;
    owned.push_back(std::move(entry));
  }

  // Parses a whole document strictly (platform/XmlStrictRead): any error libxml2 reports, an
  // allocation that failed inside it included, an internal DTD subset or a reference to an entity
  // that is not predefined refuses the document. On failure the description of the first error,
  // followed by libxml2's other messages, is returned in errorDescription; an accepted document's
  // warnings are logged.
  xmlDocPtr parse(const char* data, std::size_t size, const char* url,
                  std::string& errorDescription) {
    kps::platform::XmlReadResult read =
        kps::platform::readXmlStrictly(data, size, url, kParseOptions);
    // A document that came back is owned at once, accepted or not.
    if (read.document != nullptr) keepDocument(read.document);
    if (!read.accepted) {
      errorDescription = read.description;
      for (const std::string& message : read.messages) {
        if (message != read.description) errorDescription += "; " + message;
      }
      return nullptr;
    }
    for (const std::string& message : read.messages) {
      log(kLogLevelDebug, "XML parser warning: %s", message.c_str());
    }
    return read.document;
  }

  struct Evaluation {
    std::unique_ptr<xmlXPathObject, XPathObjectDeleter> object;
    std::vector<xmlNodePtr> nodes;
    bool error = false;
    std::string errorDescription;
  };

  // Evaluates the query against the document node. A result that is not a node set is an error.
  Evaluation evaluate(const std::string& query) {
    Evaluation result;
    // Any error libxml2 reports while evaluating (a failed allocation leaves a partial node set)
    // fails the query; its messages stay out of standard error.
    kps::platform::XmlMessageCapture capture;
    evaluateInto(query, result);
    if (capture.sawError() && !result.error) {
      result.error = true;
      result.errorDescription = capture.firstError();
    }
    return result;
  }

  void evaluateInto(const std::string& query, Evaluation& result) {
    std::unique_ptr<xmlXPathContext, XPathContextDeleter> ctx(xmlXPathNewContext(document));
    if (!ctx) {
      result.error = true;
      result.errorDescription = "out of memory";
      return;
    }
    ctx->node = reinterpret_cast<xmlNodePtr>(document);
    ctx->error = silentStructuredError;
    result.object.reset(xmlXPathEvalExpression(toXml(query), ctx.get()));
    if (!result.object) {
      result.error = true;
      result.errorDescription = errorText(&ctx->lastError, "invalid XPath expression");
      return;
    }
    if (ctx->lastError.code != XML_ERR_OK) {
      result.error = true;
      result.errorDescription = errorText(&ctx->lastError, "XPath evaluation error");
    }
    if (result.object->type != XPATH_NODESET) {
      result.error = true;
      result.errorDescription = "the query does not select nodes";
      return;
    }
    const xmlNodeSet* set = result.object->nodesetval;
    if (set == nullptr) return;
    for (int i = 0; i < set->nodeNr; ++i) {
      xmlNodePtr node = set->nodeTab[i];
      // Namespace nodes are copies that die with the result object; they cannot be handed out.
      if (node == nullptr || node->type == XML_NAMESPACE_DECL) continue;
      result.nodes.push_back(node);
    }
  }

  xmlNodePtr createElement(const std::string& name, const std::string& value) {
    if (xmlValidateName(toXml(name), 0) != 0) return nullptr;
    xmlNodePtr element = xmlNewNode(nullptr, toXml(name));
    if (element == nullptr) return nullptr;
    if (!value.empty()) {
      xmlNodePtr text = xmlNewText(toXml(value));
      if (text == nullptr) {
        xmlFreeNode(element);
        return nullptr;
      }
      appendChild(element, text);
    }
    keepElement(element);
    return element;
  }

  // Serialises the loaded document, pretty-printed, in UTF-8 with encoding declared as given
  // (null: whatever the document declares).
  bool serialise(const char* encoding, std::string& out) {
    xmlChar* memory = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(document, &memory, &size, encoding, kPrettyPrint);
    if (memory == nullptr || size < 0) return false;
    XmlString owner(memory);
    out.assign(reinterpret_cast<const char*>(memory), static_cast<std::size_t>(size));
    return true;
  }
};

XMLParser::XMLParser() : state_(std::make_unique<State>()) { ensureLibraryReady(); }

XMLParser::XMLParser(AbstractLogger* logger) : XMLParser() { state_->logger = logger; }

XMLParser::~XMLParser() {
  // Created elements that still have no parent are freed on their own; every other one belongs
  // to a tree (the document or another created element) and goes with it. The detached ones are
  // found before anything is freed, and freed before the document, since nodes moved out of the
  // document may still refer to it.
  std::vector<xmlNodePtr> detached;
  for (const State::Owned& entry : state_->owned) {
    if (entry.element != nullptr && entry.element->parent == nullptr) {
      detached.push_back(entry.element);
    }
  }
  for (xmlNodePtr element : detached) xmlFreeNode(element);
  for (State::Owned& entry : state_->owned) {
    if (entry.document != nullptr) xmlFreeDoc(entry.document);
  }
}

void XMLParser::setLogger(AbstractLogger* logger) { state_->logger = logger; }

bool XMLParser::initWithXMLPath(const std::string& path) {
  State& s = *state_;
  if (s.document != nullptr) {
    s.log(kLogLevelWarn,
          "Error Description : XML is already initialized, trying to initilize again.");
    return false;
  }
  std::string data;
  std::string readError;
  if (!readWholeFile(path, data, readError)) {
    s.log(kLogLevelWarn, "ERROR invalid xml file path. Could not read data from path %s",
          path.c_str());
    s.log(kLogLevelWarn, "Error Description %s", readError.c_str());
    return false;
  }
  std::string description;
  xmlDocPtr doc = s.parse(data.data(), data.size(), path.c_str(), description);
  if (doc == nullptr) {
    s.log(kLogLevelWarn, "Error in initWithXMLPath %s", path.c_str());
    s.log(kLogLevelWarn, "Error Description %s", description.c_str());
    return false;
  }
  s.document = doc;
  return true;
}

bool XMLParser::initWithXMLString(const std::string& xml) {
  State& s = *state_;
  if (s.document != nullptr) {
    s.log(kLogLevelWarn,
          "Error Description : XML is already initialized, tring to initilize again.");
    return false;
  }
  std::string description;
  xmlDocPtr doc = s.parse(xml.data(), xml.size(), nullptr, description);
  if (doc == nullptr) {
    s.log(kLogLevelDebug, "Error in initWithXMLString, error description - %s",
          description.c_str());
    return false;
  }
  s.document = doc;
  return true;
}

bool XMLParser::nodeExistsXQuery(const std::string& query) {
  State& s = *state_;
  if (!s.loaded("Error in nodeExistsXQuery for query - %s", query.c_str())) return false;
  State::Evaluation result = s.evaluate(query);
  if (!result.error && !result.nodes.empty()) return true;
  s.log(kLogLevelDebug, "Node count < 0 in nodeExistsXQuery for query - %s", query.c_str());
  return false;
}

bool XMLParser::stringValueForXQuery(const std::string& query, std::string& value) {
  State& s = *state_;
  if (!s.loaded("Error in stringValueForXQuery for query - %s", query.c_str())) return false;
  State::Evaluation result = s.evaluate(query);
  if (result.error || result.nodes.empty()) {
    s.log(kLogLevelDebug, "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
    return false;
  }
  std::string text;
  if (!stringValueOf(result.nodes.front(), text)) {
    s.log(kLogLevelDebug,
          "Error is accessing property value in stringValueForXQuery for query - %s",
          query.c_str());
    return false;
  }
  value = std::move(text);
  return true;
}

bool XMLParser::stringValueListForXQuery(const std::string& query, std::vector<std::string>& values,
                                         unsigned int* count) {
  State& s = *state_;
  if (!s.loaded("Error in stringValueListForXQuery - %s", query.c_str())) return false;
  State::Evaluation result = s.evaluate(query);
  if (result.error) {
    s.log(kLogLevelWarn, "stringValueListForXQuery - %s - %s", query.c_str(),
          result.errorDescription.c_str());
    return false;
  }
  unsigned int appended = 0;
  for (std::size_t i = 0; i < result.nodes.size(); ++i) {
    std::string text;
    if (!stringValueOf(result.nodes[i], text)) {
      s.log(kLogLevelWarn, "stringValueListForXQuery - %s - NULL at %d", query.c_str(),
            static_cast<int>(i));
      continue;
    }
    values.push_back(std::move(text));
    ++appended;
  }
  if (count != nullptr) *count = appended;
  return true;
}

XMLNode XMLParser::getNodeForXQuery(const std::string& query) {
  State& s = *state_;
  if (!s.loaded("Error in getNodeForXQuery for query - %s", query.c_str())) return nullptr;
  State::Evaluation result = s.evaluate(query);
  if (result.error || result.nodes.empty()) {
    s.log(kLogLevelDebug, "Node count < 0 in getNodeForXQuery for query - %s", query.c_str());
    return nullptr;
  }
  VLNodeListHandle* kept = s.keepList(std::move(result.nodes));
  return toHandle(kept->nodes.front());
}

VLNodeList XMLParser::getNodeListForXQuery(const std::string& query, unsigned int* count) {
  State& s = *state_;
  if (count != nullptr) *count = 0;
  if (!s.loaded("Error in getNodeListForXQuery for query - %s", query.c_str())) return nullptr;
  State::Evaluation result = s.evaluate(query);
  if (result.error) {
    s.log(kLogLevelDebug, "Node Not found in getNodeListForXQuery for query - %s - err( %s )",
          query.c_str(), result.errorDescription.c_str());
    return nullptr;
  }
  if (result.nodes.empty()) return nullptr;
  const auto size = static_cast<unsigned int>(result.nodes.size());
  VLNodeListHandle* kept = s.keepList(std::move(result.nodes));
  if (count != nullptr) *count = size;
  return kept;
}

XMLNode XMLParser::getNodeAtIndexFromNodeList(VLNodeList list, int index) {
  return toHandle(state_->nodeAt(list, index));
}

bool XMLParser::getStringValueAtIndexFromNodeList(VLNodeList list, int index, std::string& value) {
  xmlNodePtr node = state_->nodeAt(list, index);
  if (node == nullptr) return false;
  std::string text;
  if (stringValueOf(node, text)) value = std::move(text);
  return true;
}

bool XMLParser::getRootNode(XMLNode& root) {
  State& s = *state_;
  if (s.document == nullptr) {
    s.log(kLogLevelDebug, "Error in getRootNode");
    return false;
  }
  xmlNodePtr element = xmlDocGetRootElement(s.document);
  if (element == nullptr) {
    s.log(kLogLevelDebug, "Error in getRootNode");
    return false;
  }
  root = toHandle(element);
  return true;
}

bool XMLParser::getNodeXMLString(XMLNode node, std::string& xml) {
  xmlNodePtr current = state_->loadedNode(node, "Error in getNodeXMLString",
                                          "Error in getNodeXMLString, node is null");
  if (current == nullptr) return false;
  if (current->type == XML_ATTRIBUTE_NODE || current->children == nullptr) {
    state_->log(kLogLevelDebug, "Error in getNodeXMLString, current node is null");
    return false;
  }
  for (xmlNodePtr child = current->children; child != nullptr; child = child->next) {
    if (child->type == XML_COMMENT_NODE) continue;
    return getNodeXMLStringOfNode(toHandle(child), xml);
  }
  return false;
}

bool XMLParser::getNodeXMLStringOfNode(XMLNode node, std::string& xml) {
  xmlNodePtr current = state_->loadedNode(node, "Error invalid access in getNodeXMLStringOfNode",
                                          "Error in getNodeXMLStringOfNode, node is null");
  if (current == nullptr) return false;
  std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) return false;
  if (xmlNodeDump(buffer.get(), current->doc, current, 0, kNoIndent) < 0) return false;
  xml.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
             static_cast<std::size_t>(xmlBufferLength(buffer.get())));
  return true;
}

std::map<std::string, std::string> XMLParser::getMapFromNode(XMLNode node) {
  std::map<std::string, std::string> map;
  xmlNodePtr current =
      state_->loadedNode(node, "Error in getMapFromNode", "getMapFromNode ... node is null");
  if (current == nullptr) return map;
  if (current->type == XML_ATTRIBUTE_NODE) return map;
  for (xmlNodePtr child = current->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    std::string value;
    if (!stringValueOf(child, value)) continue;
    map.emplace(qualifiedName(child), std::move(value));  // first occurrence wins
  }
  return map;
}

std::map<std::string, std::string> XMLParser::getMapOfNode(XMLNode node) {
  std::map<std::string, std::string> map;
  xmlNodePtr current =
      state_->loadedNode(node, "Error in getMapOfNode", "Error in getMapOfNode, node is null");
  if (current == nullptr) return map;
  if (current->type != XML_ELEMENT_NODE && current->type != XML_ATTRIBUTE_NODE) return map;
  std::string value;
  if (stringValueOf(current, value)) map.emplace(qualifiedName(current), std::move(value));
  return map;
}

std::map<std::string, std::string> XMLParser::getAttributeMapFromNode(XMLNode node) {
  std::map<std::string, std::string> map;
  xmlNodePtr current =
      state_->loadedNode(node, "Error in getMapFromNode", "getMapFromNode ... node is null");
  if (current == nullptr) return map;
  if (current->type != XML_ELEMENT_NODE) return map;
  for (xmlAttrPtr attr = current->properties; attr != nullptr; attr = attr->next) {
    std::string value;
    if (!stringValueOf(reinterpret_cast<xmlNodePtr>(attr), value)) continue;
    map.emplace(qualifiedName(reinterpret_cast<xmlNodePtr>(attr)), std::move(value));
  }
  return map;
}

bool XMLParser::createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                           XMLNode& node) {
  State& s = *state_;
  xmlNodePtr element = s.createElement(name, value);
  if (element == nullptr) {
    s.log(kLogLevelDebug, "Error in createNodeWithNameAndValue, XML Not initialized.");
    return false;
  }
  node = toHandle(element);
  return true;
}

bool XMLParser::addChildWithNameAndValue(const std::string& name, const std::string& value,
                                         XMLNode parent) {
  XMLNode ignored = nullptr;
  return addChildWithNameAndValueGetNode(name, value, parent, ignored);
}

bool XMLParser::addChildWithNameAndValueGetNode(const std::string& name, const std::string& value,
                                                XMLNode parent, XMLNode& node) {
  State& s = *state_;
  if (parent == nullptr) {
    s.log(kLogLevelDebug, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  xmlNodePtr target = toNode(parent);
  if (target->type != XML_ELEMENT_NODE && target->type != XML_DOCUMENT_NODE) {
    s.log(kLogLevelDebug, "Error in createNodeWithNameAndValue, node is null!");
    return false;
  }
  xmlNodePtr element = s.createElement(name, value);
  if (element == nullptr) {
    s.log(kLogLevelDebug, "createNodeWithNameAndValue fails inside addChildToNode!");
    return false;
  }
  appendChild(target, element);
  node = toHandle(element);
  return true;
}

bool XMLParser::addChildToNode(XMLNode child, XMLNode parent) {
  State& s = *state_;
  if (child == nullptr || parent == nullptr) {
    s.log(kLogLevelDebug, "Error in addChildToNode, newNode or node is null!");
    return false;
  }
  xmlNodePtr moved = toNode(child);
  xmlNodePtr target = toNode(parent);
  if (!isContentNode(moved) ||
      (target->type != XML_ELEMENT_NODE && target->type != XML_DOCUMENT_NODE)) {
    s.log(kLogLevelDebug, "Error in addChildToNode, node kind cannot be moved there");
    return false;
  }
  // A document holds at most one root element.
  if (target->type == XML_DOCUMENT_NODE && moved->type == XML_ELEMENT_NODE &&
      xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(target)) != nullptr &&
      xmlDocGetRootElement(reinterpret_cast<xmlDocPtr>(target)) != moved) {
    s.log(kLogLevelDebug, "Error in addChildToNode, the document has a root element already");
    return false;
  }
  for (xmlNodePtr up = target; up != nullptr; up = up->parent) {
    if (up == moved) {
      s.log(kLogLevelDebug, "Error in addChildToNode, node cannot become its own descendant");
      return false;
    }
  }
  appendChild(target, moved);
  return true;
}

bool XMLParser::addAttributeToNode(XMLNode node, const std::string& name,
                                   const std::string& value) {
  State& s = *state_;
  if (node == nullptr) {
    s.log(kLogLevelDebug, "Error in addAttributeToNode, node is null!");
    return false;
  }
  xmlNodePtr element = toNode(node);
  if (element->type != XML_ELEMENT_NODE || xmlValidateName(toXml(name), 0) != 0) {
    s.log(kLogLevelDebug, "Error in addAttributeToNode, node is null!");
    return false;
  }
  return xmlSetProp(element, toXml(name), toXml(value)) != nullptr;
}

bool XMLParser::getXMLString(std::string& xml) {
  State& s = *state_;
  if (s.document == nullptr) {
    s.log(kLogLevelDebug, "Error in getXMLString");
    return false;
  }
  // Serialised in the document's own encoding, as declared; only UTF-8 bytes are handed out.
  std::string text;
  if (!s.serialise(nullptr, text)) return false;
  if (xmlCheckUTF8(toXml(text)) == 0) return false;
  xml = std::move(text);
  return true;
}

bool XMLParser::saveXMLToFile(const std::string& path) {
  State& s = *state_;
  if (path.empty() || s.document == nullptr) return false;
  xmlDocPtr doc = s.document;
  std::string text;
  bool serialised = false;
  if (doc->encoding == nullptr) {
    serialised = s.serialise(nullptr, text);
  } else {
    // The declaration says UTF-8 for the file only; the document keeps its own afterwards.
    const xmlChar* declared = doc->encoding;
    doc->encoding = xmlStrdup(toXml(kUtf8));
    serialised = s.serialise(kUtf8, text);
    xmlFree(const_cast<xmlChar*>(doc->encoding));
    doc->encoding = declared;
  }
  if (!serialised) return false;
  kps::platform::FileOpError err;  // the result alone reports a failure here
  return kps::platform::writeFileAtomic(path, text, err);
}

std::string XMLParser::quoteXPathLiteral(const std::string& text) {
  if (text.find('\'') == std::string::npos) return "'" + text + "'";
  if (text.find('"') == std::string::npos) return "\"" + text + "\"";
  // Both quote kinds: concat('...', "'", '...').
  std::string out = "concat(";
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    const std::size_t quote = text.find('\'', start);
    const std::string part =
        text.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
    if (!part.empty()) {
      out += (first ? "'" : ", '") + part + "'";
      first = false;
    }
    if (quote == std::string::npos) break;
    out += first ? "\"'\"" : ", \"'\"";
    first = false;
    start = quote + 1;
  }
  out += ")";
  return out;
}

}  // namespace ruxe
