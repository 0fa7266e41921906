// The public header's status codes against the library's own table: the two copies of the list
// are the same text, every code the library names has a header constant of that name and value,
// the header's name and meaning functions know each one, and the reference (docs/) gives each a
// line.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "api/kps.h"
#include "core/KPSStatus.h"

namespace {

std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(KPS_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string statusBlock(const std::string& text) {
  const std::string begin = "#ifndef KPS_STATUS_CODES_DEFINED";
  const std::string end = "#endif /* KPS_STATUS_CODES_DEFINED */";
  const std::size_t from = text.find(begin);
  const std::size_t to = text.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return text.substr(from, to + end.size() - from);
}

// name -> value of every constant in the header's list.
std::map<std::string, int> headerConstants() {
  const std::string block = statusBlock(readSource("api/kps.h"));
  std::map<std::string, int> constants;
  std::istringstream lines(block);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t name = line.find("KPS_STATUS_");
    const std::size_t equals = line.find(" = ");
    if (name == std::string::npos || equals == std::string::npos || equals < name) continue;
    constants[line.substr(name, equals - name)] = std::stoi(line.substr(equals + 3));
  }
  return constants;
}

TEST(StatusCodesTest, HeaderAndLibraryListTheSameCodes) {
  const std::string header = statusBlock(readSource("api/kps.h"));
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(header, statusBlock(readSource("core/KPSStatus.h")));
  const std::map<std::string, int> constants = headerConstants();
  ASSERT_GT(constants.size(), 40u);
  for (const auto& [name, value] : constants) {
    SCOPED_TRACE(name);
    EXPECT_EQ(kps::statusName(value), name);
    EXPECT_STREQ(kps_statusName(value), name.c_str());
    EXPECT_STRNE(kps_statusMeaning(value), "unknown status");
  }
  // Every code the library has a name for is in the header under that name.
  for (int value = -100; value <= 1000; ++value) {
    const std::string name = kps::statusName(value);
    if (name == "KPS_STATUS_UNKNOWN") continue;
    ASSERT_EQ(constants.count(name), 1u) << value << " " << name;
    EXPECT_EQ(constants.at(name), value) << name;
  }
  EXPECT_STREQ(kps_statusName(7), "KPS_STATUS_UNKNOWN");
  EXPECT_STREQ(kps_statusMeaning(-1), "unknown status");
}

TEST(StatusCodesTest, TheReferenceDescribesEveryCode) {
  const std::string reference = readSource("docs/status-codes.md");
  ASSERT_FALSE(reference.empty());
  for (const auto& [name, value] : headerConstants()) {
    const std::string row = "| " + std::to_string(value) + " | `" + name + "` |";
    EXPECT_NE(reference.find(row), std::string::npos) << row;
  }
}

}  // namespace
