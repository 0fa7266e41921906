#pragma once
// ResultSet: the in-memory table a SELECT of the package database fills. The caller fixes the
// column names at construction; KPSSqlite's result-set queries select exactly those columns and
// append one row per database row. Values are texts; an SQL NULL is stored as the empty text.
// Invariants: the column count equals the number of names and never changes; the row count
// equals the number of rows; every row holds one value per column.
// Thread rule: one thread at a time; no lock.

#include <map>
#include <string>
#include <vector>

namespace kps {

class ResultSet {
 public:
  // Column names as const char* arguments, ended by a NULL argument. A NULL first argument gives
  // a result without columns.
  explicit ResultSet(const char* firstColumn, ...);
  explicit ResultSet(const std::vector<std::string>& columnNames);
  ~ResultSet() = default;
  ResultSet(const ResultSet&) = default;
  ResultSet& operator=(const ResultSet&) = default;

  // Replaces out by a copy of the column names; always true.
  bool getColumnNames(std::vector<std::string>& out) const;
  int getRowCount() const { return rowCount_; }
  int getColumnCount() const { return columnCount_; }

  // Valid positions: out = the value, true; otherwise false and out unchanged.
  [[nodiscard]] bool getValue(int row, int column, std::string& out) const;
  // The value of the first column of that name (case matters); false, out unchanged, when the
  // column or the row does not exist.
  [[nodiscard]] bool getValueByColumnName(const std::string& column, int row,
                                          std::string& out) const;
  // Replaces the value; false (nothing changed) for an invalid row or an unknown column.
  bool setValueByColumnName(const std::string& column, int row, const std::string& value);
  // Appends a row of empty texts and writes its index; always true.
  bool addRow(int* outRowIndex);
  // Appends the column's value of every row to out (earlier content kept); false when there is
  // no such column.
  [[nodiscard]] bool getColumnValues(const std::string& column,
                                     std::vector<std::string>& out) const;
  // Inserts (column, value) pairs into out; keys already present keep their value. False for an
  // invalid row.
  [[nodiscard]] bool getRowAsMap(int row, std::map<std::string, std::string>& out) const;

 private:
  bool validRow(int row) const { return row >= 0 && row < rowCount_; }
  // Index of the first column of that name, or -1.
  int columnIndex(const std::string& column) const;

  int rowCount_ = 0;
  int columnCount_ = 0;
  std::vector<std::string> columnNames_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace kps
