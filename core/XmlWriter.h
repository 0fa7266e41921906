#pragma once
// A small XML writer for the documents the library hands out (query results and the install
// result). Every name is the program's own; every value is escaped when written: markup
// characters become entities, characters XML cannot carry (control characters other than tab,
// line feed and carriage return, and bytes that are not UTF-8) become U+FFFD, so a document is
// always well-formed whatever the database holds. Values are copied; no thread rule beyond
// one-owner-at-a-time.

#include <string>
#include <utility>
#include <vector>

namespace kps {

// Text content with &, < and > escaped.
std::string escapeXmlText(const std::string& text);
// An attribute value (to be put between double quotes) with &, <, >, " and the white-space
// characters escaped.
std::string escapeXmlAttribute(const std::string& text);

class XmlElement {
 public:
  explicit XmlElement(std::string name, std::string text = std::string())
      : name_(std::move(name)), text_(std::move(text)) {}

  void addAttribute(const std::string& name, const std::string& value) {
    attributes_.emplace_back(name, value);
  }
  // Appends a child element and returns it (valid until the next addChild on this element).
  XmlElement& addChild(const std::string& name, const std::string& text = std::string()) {
    children_.emplace_back(name, text);
    return children_.back();
  }
  void appendChild(XmlElement child) { children_.push_back(std::move(child)); }

  // The element's XML text without declaration or indentation; an element without text or
  // children is written as "<name/>".
  std::string toString() const;
  // The whole document: XML declaration, then the element indented by two blanks per level.
  std::string toDocument() const;

 private:
  void write(std::string& out, int depth, bool pretty) const;

  std::string name_;
  std::string text_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::vector<XmlElement> children_;
};

}  // namespace kps
