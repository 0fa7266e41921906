#pragma once
// Strict reading of XML documents with libxml2, shared by the framework's XML parser and the
// property-list reader.
//
// A document is accepted only when libxml2 reported no error of any kind while reading it (an
// allocation that failed inside libxml2 included: it stops the parser but leaves the document
// marked well-formed), it has no internal DTD subset and it references no entity beyond the
// five predefined ones (character references are fine). No entity is ever declared, loaded or
// expanded, no DTD is read and nothing is fetched from the network.
//
// libxml2's messages never reach standard error: while a read (or an XmlMessageCapture) is in
// progress, the calling thread's libxml2 error handlers are replaced by ones that collect the
// messages, so that callers can log them. Any thread may call; each call only touches the
// calling thread's libxml2 handlers and restores them before it returns.

#include <cstddef>
#include <string>
#include <vector>

struct _xmlDoc;
struct _xmlError;

namespace kps::platform {

// Collects every message libxml2 gives on the calling thread while the object lives, and
// restores the thread's previous handlers when it goes. Not copyable; lives on the stack.
class XmlMessageCapture {
 public:
  XmlMessageCapture();
  ~XmlMessageCapture();
  XmlMessageCapture(const XmlMessageCapture&) = delete;
  XmlMessageCapture& operator=(const XmlMessageCapture&) = delete;

  // Records one libxml2 error or warning (the handlers call this).
  void record(const _xmlError* error);
  // Records a refusal of our own (internal subset, entity reference) as an error.
  void refuse(const std::string& reason);

  // True when an error (not a warning) was reported, or a refusal recorded.
  bool sawError() const { return sawError_; }
  // The description of the first error, empty when none.
  const std::string& firstError() const { return firstError_; }
  // Every message in the order given, each as one line of text.
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  // The thread's handlers before this object, restored by the destructor (libxml2's
  // xmlStructuredErrorFunc and xmlGenericErrorFunc).
  void (*previousHandler_)(void*, _xmlError*) = nullptr;
  void* previousContext_ = nullptr;
  void (*previousGeneric_)(void*, const char*, ...) = nullptr;
  void* previousGenericContext_ = nullptr;
  bool sawError_ = false;
  std::string firstError_;
  std::vector<std::string> messages_;
};

struct XmlReadResult {
  // What libxml2 returned, also for a refused document (the caller owns it and frees it with
  // xmlFreeDoc); null when nothing came back.
  _xmlDoc* document = nullptr;
  // True only for a document read without any error, internal subset or entity reference.
  bool accepted = false;
  // Why it was refused (the first error), empty when accepted.
  std::string description;
  // Every message libxml2 gave, in order (warnings of an accepted document included).
  std::vector<std::string> messages;
};

// Reads size bytes at data as an XML document with the libxml2 parse options given (which must
// not ask for entity substitution, DTD loading or validation). url names the document in
// messages and may be null.
[[nodiscard]] XmlReadResult readXmlStrictly(const char* data, std::size_t size, const char* url,
                                            int options);

}  // namespace kps::platform
