// Reading the raw header lines of a response: status lines, fields, the end of a block, and
// lines that are none of these (hostile or broken servers).

#include <gtest/gtest.h>

#include <string>

#include "platform/HttpStream.h"

namespace {

using kps::platform::HeaderLineKind;
using kps::platform::HttpHeaderField;
using kps::platform::parseHeaderLine;

TEST(HttpHeaderLineTest, LinesAreReadByKind) {
  struct Case {
    const char* line;
    HeaderLineKind kind;
    int status;        // for a status line
    const char* name;  // for a field
    const char* value;
  };
  const Case cases[] = {
      {"HTTP/1.1 206 Partial Content\r\n", HeaderLineKind::kStatus, 206, "", ""},
      {"HTTP/2 503\r\n", HeaderLineKind::kStatus, 503, "", ""},
      {"HTTP/1.1\r\n", HeaderLineKind::kStatus, 0, "", ""},
      {"HTTP/1.1 abc\r\n", HeaderLineKind::kStatus, 0, "", ""},
      {"Content-Range:  bytes 0-9/100 \r\n", HeaderLineKind::kField, 0, "Content-Range",
       "bytes 0-9/100"},
      {"ETag:\"a:b\"\n", HeaderLineKind::kField, 0, "ETag", "\"a:b\""},
      {"Retry-After:\r\n", HeaderLineKind::kField, 0, "Retry-After", ""},
      {": no name\r\n", HeaderLineKind::kField, 0, "", "no name"},
      {"\r\n", HeaderLineKind::kEnd, 0, "", ""},
      {"", HeaderLineKind::kEnd, 0, "", ""},
      {"   \t\r\n", HeaderLineKind::kEnd, 0, "", ""},
      {"no colon here\r\n", HeaderLineKind::kOther, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    int status = 0;
    HttpHeaderField field;
    EXPECT_EQ(parseHeaderLine(c.line, &status, &field), c.kind);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(field.name, c.name);
    EXPECT_EQ(field.value, c.value);
  }
}

}  // namespace
