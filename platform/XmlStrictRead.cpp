#include "platform/XmlStrictRead.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstdarg>
#include <memory>
#include <mutex>

namespace kps::platform {
namespace {

struct ParserCtxtDeleter {
  void operator()(xmlParserCtxtPtr ctxt) const { xmlFreeParserCtxt(ctxt); }
};

// The thread-wide structured handler: data is the capture.
void captureStructured(void* data, xmlErrorPtr error) {
  static_cast<XmlMessageCapture*>(data)->record(error);
}

// The parser's own structured handler: data is the parser context, whose _private is the
// capture.
void captureFromParser(void* data, xmlErrorPtr error) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(data);
  if (ctxt != nullptr && ctxt->_private != nullptr) {
    static_cast<XmlMessageCapture*>(ctxt->_private)->record(error);
  }
}

// Generic (unstructured) messages are dropped: everything libxml2 reports also goes through the
// structured handler while one is set, so nothing is lost, and nothing reaches stderr.
void dropGeneric(void*, const char*, ...) {}

XmlMessageCapture* captureOf(void* userData) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
  return ctxt != nullptr ? static_cast<XmlMessageCapture*>(ctxt->_private) : nullptr;
}

// The DOCTYPE is reported before its internal subset is read; the parser then stands on the
// subset's "[" when there is one. Such a document is refused at once.
void refuseInternalSubset(void* userData, const xmlChar* name, const xmlChar* externalId,
                          const xmlChar* systemId) {
  auto* ctxt = static_cast<xmlParserCtxtPtr>(userData);
  xmlSAX2InternalSubset(userData, name, externalId, systemId);
  if (ctxt->input != nullptr && ctxt->input->cur != nullptr && *ctxt->input->cur == '[') {
    if (XmlMessageCapture* capture = captureOf(userData)) {
      capture->refuse("a document with an internal DTD subset is not accepted");
    }
    xmlStopParser(ctxt);
  }
}

// Called for every reference to an entity that is not predefined (none is ever declared): the
// document would otherwise load with the reference silently dropped.
void refuseReference(void* userData, const xmlChar* name) {
  if (XmlMessageCapture* capture = captureOf(userData)) {
    capture->refuse(std::string("reference to the entity '") + reinterpret_cast<const char*>(name) +
                    "', which is not predefined");
  }
  xmlStopParser(static_cast<xmlParserCtxtPtr>(userData));
}

std::string messageOf(const xmlError* error) {
  std::string text =
      error != nullptr && error->message != nullptr ? error->message : "unknown XML error";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (error != nullptr && error->line > 0) text += " (line " + std::to_string(error->line) + ")";
  return text;
}

}  // namespace

XmlMessageCapture::XmlMessageCapture() {
  previousHandler_ = xmlStructuredError;
  previousContext_ = xmlStructuredErrorContext;
  previousGeneric_ = xmlGenericError;
  previousGenericContext_ = xmlGenericErrorContext;
  xmlSetStructuredErrorFunc(this, captureStructured);
  xmlSetGenericErrorFunc(nullptr, dropGeneric);
}

XmlMessageCapture::~XmlMessageCapture() {
  xmlSetStructuredErrorFunc(previousContext_, previousHandler_);
  xmlSetGenericErrorFunc(previousGenericContext_, previousGeneric_);
}

void XmlMessageCapture::record(const _xmlError* error) {
  const std::string text = messageOf(error);
  messages_.push_back(text);
  // A failed allocation is an error whatever level libxml2 gives it.
  const bool isError = error == nullptr || error->level >= XML_ERR_ERROR ||
                       error->code == XML_ERR_NO_MEMORY || error->code == XML_WAR_UNDECLARED_ENTITY;
  if (!isError) return;
  if (!sawError_) firstError_ = text;
  sawError_ = true;
}

void XmlMessageCapture::refuse(const std::string& reason) {
  messages_.push_back(reason);
  if (!sawError_) firstError_ = reason;
  sawError_ = true;
}

XmlReadResult readXmlStrictly(const char* data, std::size_t size, const char* url, int options) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  XmlReadResult result;
  XmlMessageCapture capture;
  if (data == nullptr || size > static_cast<std::size_t>(INT_MAX)) {
    result.description = "document too large";
    return result;
  }
  std::unique_ptr<xmlParserCtxt, ParserCtxtDeleter> ctxt(xmlNewParserCtxt());
  if (!ctxt || ctxt->sax == nullptr) {
    result.description = "out of memory";
    return result;
  }
  ctxt->_private = &capture;
  // Entities declared in the document are never recorded, so a reference to one (an external
  // entity, an entity bomb) is an undefined entity; no external subset is ever read either.
  ctxt->sax->entityDecl = nullptr;
  ctxt->sax->unparsedEntityDecl = nullptr;
  ctxt->sax->externalSubset = nullptr;
  ctxt->sax->resolveEntity = nullptr;
  ctxt->sax->internalSubset = refuseInternalSubset;
  ctxt->sax->reference = refuseReference;
  ctxt->sax->serror = captureFromParser;
  ctxt->sax->warning = nullptr;
  ctxt->sax->error = nullptr;
  ctxt->sax->fatalError = nullptr;
  result.document =
      xmlCtxtReadMemory(ctxt.get(), data, static_cast<int>(size), url, nullptr, options);
  const bool failed = result.document == nullptr || ctxt->wellFormed == 0 ||
                      ctxt->errNo != XML_ERR_OK || capture.sawError();
  result.messages = capture.messages();
  if (failed) {
    result.description = capture.firstError();
    if (result.description.empty()) {
      result.description = ctxt->errNo == XML_ERR_NO_MEMORY ? "out of memory"
                                                            : "the document is not well-formed XML";
    }
    return result;
  }
  result.accepted = true;
  return result;
}

}  // namespace kps::platform
