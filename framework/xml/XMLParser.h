#pragma once
// XMLParser: one XML document, loaded once from a file or a text, queried with XPath 1.0, and the
// small set of building and writing operations the library needs. libxml2 is inside; nothing of
// it shows in this header.
//
// Used for every XML document of the system: application descriptions, package installation
// files, query results, the install result, signature files and the download manager's
// manifests.
//
// Handles. XMLNode and VLNodeList are borrowed handles: the parser keeps the document, every
// node-list result and every element it created until its destructor, so a handle stays valid
// for the parser's whole life, also across later queries. Never free a handle; never use one
// after its parser is gone or with another parser.
//
// Hostile input. Documents come from the network, so loading never reads external entities or a
// DTD, never touches the network and never expands entities: a document that uses an entity it
// declares itself (an external entity, an entity bomb) fails to load. Whitespace-only text
// between elements is dropped, so the first child of an element is its first element or text.
//
// Threads: a parser has no lock; one thread uses it at a time. Separate parsers are independent.
// The logger is not owned and must outlive the parser; it does its own locking.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ruxe {

class AbstractLogger;

struct XMLNodeHandle;
struct VLNodeListHandle;
// One node of any kind (document, element, attribute, text, comment); null means none.
using XMLNode = XMLNodeHandle*;
// The ordered node sequence of one query; null means none.
using VLNodeList = VLNodeListHandle*;

class XMLParser {
 public:
  XMLParser();
  explicit XMLParser(AbstractLogger* logger);
  // Releases the document, every query result and every created element; every handle handed
  // out becomes invalid. The logger is not touched.
  ~XMLParser();

  XMLParser(const XMLParser&) = delete;
  XMLParser& operator=(const XMLParser&) = delete;

  // Replaces the logger (null: log nothing).
  void setLogger(AbstractLogger* logger);

  // Loading. Only one load succeeds per parser: once loaded, both return false and keep the
  // document. A failed load leaves the parser empty, so another load may be tried.
  [[nodiscard]] bool initWithXMLPath(const std::string& path);
  [[nodiscard]] bool initWithXMLString(const std::string& xml);

  // Queries: the XPath text is evaluated against the document node. "String value" is the XPath
  // string value: an element's descendant text in document order, an attribute's value, a text
  // node's text.

  // True when the query yields at least one node.
  [[nodiscard]] bool nodeExistsXQuery(const std::string& query);
  // value := string value of the first node; on failure value is left as it was.
  [[nodiscard]] bool stringValueForXQuery(const std::string& query, std::string& value);
  // Appends the string value of every node (values is not cleared); *count := number appended.
  // An empty result is success with count 0. On failure nothing is appended and *count is kept.
  // count may be null.
  [[nodiscard]] bool stringValueListForXQuery(const std::string& query,
                                              std::vector<std::string>& values,
                                              unsigned int* count);
  // The first node, or null.
  [[nodiscard]] XMLNode getNodeForXQuery(const std::string& query);
  // The result list, or null (also for an empty result). *count := 0 on entry, then the number of
  // nodes on success. count may be null.
  [[nodiscard]] VLNodeList getNodeListForXQuery(const std::string& query, unsigned int* count);
  // The node at the 0-based index, or null for a null list or an index out of range.
  [[nodiscard]] XMLNode getNodeAtIndexFromNodeList(VLNodeList list, int index);
  // value := string value of the node at the index. True for a valid index even when the node
  // has no string value (value is then left as it was).
  [[nodiscard]] bool getStringValueAtIndexFromNodeList(VLNodeList list, int index,
                                                       std::string& value);
  // root := the document's root element.
  [[nodiscard]] bool getRootNode(XMLNode& root);

  // Node texts and maps.

  // xml := XML text of the node's first child that is not a comment.
  [[nodiscard]] bool getNodeXMLString(XMLNode node, std::string& xml);
  // xml := XML text of the node itself, not indented.
  [[nodiscard]] bool getNodeXMLStringOfNode(XMLNode node, std::string& xml);
  // Child element name -> child string value, in document order; the first of a repeated name
  // wins. Empty for a null node.
  std::map<std::string, std::string> getMapFromNode(XMLNode node);
  // One entry: the node's own name -> its string value; empty for a comment or text node.
  std::map<std::string, std::string> getMapOfNode(XMLNode node);
  // Attribute name -> value of an element; empty for any other node.
  std::map<std::string, std::string> getAttributeMapFromNode(XMLNode node);

  // Building and writing. These work without a loaded document, except that getXMLString and
  // saveXMLToFile write the loaded one.

  // Creates a detached element name holding only the text value; the parser keeps it alive.
  [[nodiscard]] bool createNodeWithNameAndValue(const std::string& name, const std::string& value,
                                                XMLNode& node);
  // Creates the element as above and appends it as the last child of parent.
  [[nodiscard]] bool addChildWithNameAndValue(const std::string& name, const std::string& value,
                                              XMLNode parent);
  [[nodiscard]] bool addChildWithNameAndValueGetNode(const std::string& name,
                                                     const std::string& value, XMLNode parent,
                                                     XMLNode& node);
  // Detaches child from its parent (if any) and appends it as the last child of parent. The
  // child stays alive across the move. Refused when parent lies inside child's own subtree, or
  // when either is not an element, text, comment or (for parent) document node.
  [[nodiscard]] bool addChildToNode(XMLNode child, XMLNode parent);
  // Adds the attribute name="value" to the element (an existing one of that name is replaced).
  [[nodiscard]] bool addAttributeToNode(XMLNode node, const std::string& name,
                                        const std::string& value);
  // xml := the whole document, pretty-printed, as UTF-8 text.
  [[nodiscard]] bool getXMLString(std::string& xml);
  // Writes the whole document pretty-printed in UTF-8 (declaring "UTF-8") to path, atomically: a
  // complete new file replaces the old one, or nothing changes. The document's own declared
  // encoding is unchanged afterwards. Nothing is logged.
  [[nodiscard]] bool saveXMLToFile(const std::string& path);

  // An XPath literal that denotes text exactly, whatever quotes it holds, for building queries
  // from document or client values without letting them change the query:
  // "a'b" -> "\"a'b\"", and text with both quote kinds becomes a concat(...) expression.
  static std::string quoteXPathLiteral(const std::string& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ruxe
