#pragma once
// XML property lists: the reading the disk-image and bundle-version code needs ("hdiutil info
// -plist" output, Info.plist files), and writing for the disk-image stand-in. Read with libxml2
// through platform/XmlStrictRead: without network access, DTD loading or entity expansion, and
// refused on any error. Binary property lists are not read.
// Values are plain data; any thread may call.

#include <string>
#include <utility>
#include <vector>

namespace kps::platform {

struct PlistValue {
  enum class Type : int { kString, kInteger, kReal, kBool, kDate, kData, kArray, kDict };
  Type type = Type::kString;
  std::string text;                                         // string, integer, real, date, data
  bool boolean = false;                                     // bool
  std::vector<PlistValue> items;                            // array
  std::vector<std::pair<std::string, PlistValue>> entries;  // dict, in document order

  // The value of key in a dict (the first one); null when absent or not a dict.
  const PlistValue* find(const std::string& key) const;
  bool isString() const { return type == Type::kString; }
  bool isArray() const { return type == Type::kArray; }
  bool isDict() const { return type == Type::kDict; }

  static PlistValue string(const std::string& text);
  static PlistValue array();
  static PlistValue dict();
};

// Parses the text of an XML property list. False, out untouched, for text that is not one
// (malformed XML, any error reported by the XML library, an internal DTD subset, a reference to
// an entity that is not predefined, no "plist" root, unknown elements, a dict key without value,
// nesting too deep). The XML library's messages are never printed; when diagnostics is given it
// receives them, for the caller to log.
[[nodiscard]] bool parsePropertyList(const std::string& xml, PlistValue& out,
                                     std::vector<std::string>* diagnostics = nullptr);

// parsePropertyList of a regular file's content (opened without blocking); false when it cannot
// be read or is not a regular file.
[[nodiscard]] bool readPropertyListFile(const std::string& path, PlistValue& out,
                                        std::vector<std::string>* diagnostics = nullptr);

// The XML text of a property list with value as its root.
std::string writePropertyList(const PlistValue& value);

}  // namespace kps::platform
