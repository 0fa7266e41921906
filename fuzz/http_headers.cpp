// Response header handling of the download engine: raw header lines as the stream receives them
// (several blocks: interim, redirect, final), then what the engine reads from the final block:
// the status with its Retry-After rule, Content-Length, Content-Range and ETag.

#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "download_engine/Classification.h"
#include "fuzz/FuzzSupport.h"
#include "platform/HttpStream.h"

namespace {

// The last field of that name, without regard to case, as HttpStream::header answers.
std::string header(const std::vector<kps::platform::HttpHeaderField>& fields, const char* name) {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (::strcasecmp(it->name.c_str(), name) == 0) return it->value;
  }
  return std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pf = kps::platform;
  const std::string text = kpsfuzz::text(data, size);
  std::vector<pf::HttpHeaderField> fields;
  int status = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    int lineStatus = 0;
    pf::HttpHeaderField field;
    switch (pf::parseHeaderLine(text.substr(start, end - start), &lineStatus, &field)) {
      case pf::HeaderLineKind::kStatus:
        fields.clear();
        status = lineStatus;
        break;
      case pf::HeaderLineKind::kField: fields.push_back(field); break;
      case pf::HeaderLineKind::kEnd:
      case pf::HeaderLineKind::kOther: break;
    }
    start = end;
  }
  const std::string retryAfter = header(fields, "Retry-After");
  for (int flags = 0; flags < 4; ++flags) {
    hfq::ClassificationMode mode;
    mode.noRetrial = (flags & 1) != 0;
    mode.singleStream = (flags & 2) != 0;
    hfq::JobErrorRecord record;
    (void)hfq::classifyHttpStatus(status, mode, retryAfter, &record);
    hfq::applyErrorRule(hfq::DleErrorType::kBackoff, status, "fuzz", retryAfter, mode, &record);
  }
  (void)header(fields, "Content-Length");
  (void)header(fields, "Content-Range");
  (void)header(fields, "ETag");
  return 0;
}
