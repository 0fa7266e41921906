/*
 * Checks the in-memory table that query results are collected in. Its columns are fixed at
 * construction, rows are appended empty and then filled, and cells are read by position or by
 * column name. Output variables are mostly given a marker text first, so that a refused read can
 * be told from one that returned an empty text.
 */
#include "database/ResultSet.h"

#include <gtest/gtest.h>

namespace kps {
namespace {

// Builds rows 0 to 2 with cells such as "id1" and "v1", checking that addRow() hands out
// consecutive indexes.
ResultSet threeRows() {
  ResultSet result("packageid", "version", nullptr);
  for (int i = 0; i < 3; ++i) {
    int row = -1;
    EXPECT_TRUE(result.addRow(&row));
    EXPECT_EQ(i, row);
    EXPECT_TRUE(result.setValueByColumnName("packageid", row, "id" + std::to_string(i)));
    EXPECT_TRUE(result.setValueByColumnName("version", row, "v" + std::to_string(i)));
  }
  return result;
}

TEST(ResultSetTest, ConstructionFixesColumns) {
  ResultSet listed("packageid", "version", nullptr);
  EXPECT_EQ(0, listed.getRowCount());
  EXPECT_EQ(2, listed.getColumnCount());
  std::string out = "keep";
  EXPECT_FALSE(listed.getValue(0, 0, out));
  EXPECT_EQ("keep", out);

  // The null ends the name list at once, giving no columns; the cast selects the constructor that
  // takes names.
  ResultSet none(static_cast<const char*>(nullptr));
  EXPECT_EQ(0, none.getColumnCount());

  ResultSet fromVector(std::vector<std::string>{"a", "b", "c"});
  std::vector<std::string> names = {"old"};
  // Replaces the caller's list, unlike getColumnValues(), which appends to it.
  EXPECT_TRUE(fromVector.getColumnNames(names));
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), names);
}

TEST(ResultSetTest, AddedRowsAreEmptyTexts) {
  ResultSet result("a", "b", nullptr);
  int first = -1;
  int second = -1;
  ASSERT_TRUE(result.addRow(&first));
  ASSERT_TRUE(result.addRow(&second));
  EXPECT_EQ(0, first);
  EXPECT_EQ(1, second);
  EXPECT_EQ(2, result.getRowCount());
  for (int row = 0; row < 2; ++row) {
    for (int column = 0; column < 2; ++column) {
      std::string out = "x";
      ASSERT_TRUE(result.getValue(row, column, out));
      EXPECT_EQ("", out);
    }
  }
}

// With three rows and two columns, rows 0 to 2 and columns 0 to 1 are valid. The cases sit on both
// sides of each limit.
TEST(ResultSetTest, PositionsOutsideTheTableAreRefused) {
  const ResultSet result = threeRows();
  struct Case {
    const char* label;
    int row;
    int column;
    bool valid;
  };
  static const Case kCases[] = {
      {"row -1", -1, 0, false},         {"row == count", 3, 0, false}, {"column -1", 0, -1, false},
      {"column == count", 0, 2, false}, {"first cell", 0, 0, true},    {"last cell", 2, 1, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string out = "unchanged";
    EXPECT_EQ(c.valid, result.getValue(c.row, c.column, out));
    if (!c.valid) {
      EXPECT_EQ("unchanged", out);
    }
  }
}

// Lookup by name is case-sensitive, and an unknown name or a bad row leaves the output as it was.
TEST(ResultSetTest, ColumnNamesMatchExactly) {
  ResultSet result = threeRows();
  struct Case {
    const char* label;
    const char* column;
    int row;
    bool found;
    const char* value;
  };
  static const Case kCases[] = {
      {"exact", "version", 1, true, "v1"},
      {"other case", "Version", 1, false, nullptr},
      {"unknown", "name", 0, false, nullptr},
      {"bad row", "version", 3, false, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    std::string out = "unchanged";
    EXPECT_EQ(c.found, result.getValueByColumnName(c.column, c.row, out));
    EXPECT_EQ(c.found ? c.value : "unchanged", out);
  }
  EXPECT_FALSE(result.setValueByColumnName("name", 0, "x"));
  EXPECT_FALSE(result.setValueByColumnName("version", -1, "x"));
  std::string out;
  // The refused writes above must not have changed a stored cell.
  ASSERT_TRUE(result.getValueByColumnName("version", 0, out));
  EXPECT_EQ("v0", out);
}

// A name reaches only the first of two equal columns; the second stays empty and is read here by
// its position.
TEST(ResultSetTest, DuplicateColumnNameFindsTheFirst) {
  ResultSet result("a", "a", nullptr);
  int row = 0;
  ASSERT_TRUE(result.addRow(&row));
  ASSERT_TRUE(result.setValueByColumnName("a", row, "first"));
  std::string second = "x";
  ASSERT_TRUE(result.getValue(row, 1, second));
  EXPECT_EQ("", second);
}

TEST(ResultSetTest, ColumnValuesAppendAndRowMapKeepsExistingKeys) {
  const ResultSet result = threeRows();
  std::vector<std::string> values = {"before"};
  ASSERT_TRUE(result.getColumnValues("packageid", values));
  EXPECT_EQ((std::vector<std::string>{"before", "id0", "id1", "id2"}), values);
  EXPECT_FALSE(result.getColumnValues("missing", values));
  // The failed lookup added nothing to the four values.
  EXPECT_EQ(4u, values.size());

  // A key already in the map wins over the row's value, so "old" survives and only packageid is
  // added.
  std::map<std::string, std::string> row = {{"version", "old"}};
  ASSERT_TRUE(result.getRowAsMap(2, row));
  EXPECT_EQ("old", row["version"]);
  EXPECT_EQ("id2", row["packageid"]);
  EXPECT_FALSE(result.getRowAsMap(3, row));
}

// Rows are counted even when there are no cells to store, which a query that only counts relies
// on.
TEST(ResultSetTest, ResultWithoutColumnsCountsRows) {
  ResultSet result(std::vector<std::string>{});
  int row = -1;
  ASSERT_TRUE(result.addRow(&row));
  ASSERT_TRUE(result.addRow(&row));
  EXPECT_EQ(2, result.getRowCount());
  std::map<std::string, std::string> map;
  EXPECT_TRUE(result.getRowAsMap(1, map));
  EXPECT_TRUE(map.empty());
  std::vector<std::string> values;
  EXPECT_FALSE(result.getColumnValues("a", values));
}

}  // namespace
}  // namespace kps
