/*
 * Stores cells row by row as texts and finds a column by scanning the names from the left. Both
 * constructors fix the column count, which addRow later uses as the width of each new row, so a
 * row has to be added before its cells can be set. Positions are checked before indexing, and a
 * failed check returns false without touching the output or the table.
 */
#include "database/ResultSet.h"

#include <cstdarg>

namespace kps {

ResultSet::ResultSet(const char* firstColumn, ...) {
  va_list args;
  va_start(args, firstColumn);
  // Every argument is read as a const char*, so the list has to end with a null of pointer type; a
  // plain integer 0 need not have that size.
  for (const char* name = firstColumn; name != nullptr; name = va_arg(args, const char*)) {
    columnNames_.emplace_back(name);
  }
  va_end(args);
  columnCount_ = static_cast<int>(columnNames_.size());
}

ResultSet::ResultSet(const std::vector<std::string>& columnNames)
    : columnCount_(static_cast<int>(columnNames.size())), columnNames_(columnNames) {}

bool ResultSet::getColumnNames(std::vector<std::string>& out) const {
  out = columnNames_;
  return true;
}

bool ResultSet::getValue(int row, int column, std::string& out) const {
  if (!validRow(row) || column < 0 || column >= columnCount_) {
    return false;
  }
  out = rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
  return true;
}

int ResultSet::columnIndex(const std::string& column) const {
  for (int i = 0; i < columnCount_; ++i) {
    if (columnNames_[static_cast<size_t>(i)] == column) {
      return i;
    }
  }
  return -1;
}

bool ResultSet::getValueByColumnName(const std::string& column, int row, std::string& out) const {
  if (columnCount_ <= 0) {
    return false;
  }
  const int index = columnIndex(column);
  if (index < 0 || !validRow(row)) {
    return false;
  }
  out = rows_[static_cast<size_t>(row)][static_cast<size_t>(index)];
  return true;
}

bool ResultSet::setValueByColumnName(const std::string& column, int row, const std::string& value) {
  if (!validRow(row) || columnCount_ <= 0) {
    return false;
  }
  const int index = columnIndex(column);
  if (index < 0) {
    return false;
  }
  rows_[static_cast<size_t>(row)][static_cast<size_t>(index)] = value;
  return true;
}

bool ResultSet::addRow(int* outRowIndex) {
  // Taken before the count grows, so the first row gets index 0; a null pointer skips the report.
  if (outRowIndex != nullptr) {
    *outRowIndex = rowCount_;
  }
  rows_.emplace_back(static_cast<size_t>(columnCount_));
  ++rowCount_;
  return true;
}

bool ResultSet::getColumnValues(const std::string& column, std::vector<std::string>& out) const {
  if (columnCount_ <= 0) {
    return false;
  }
  const int index = columnIndex(column);
  if (index < 0) {
    return false;
  }
  for (const auto& row : rows_) {
    out.push_back(row[static_cast<size_t>(index)]);
  }
  return true;
}

bool ResultSet::getRowAsMap(int row, std::map<std::string, std::string>& out) const {
  if (!validRow(row)) {
    return false;
  }
  for (int i = 0; i < columnCount_; ++i) {
    // With duplicate column names emplace keeps the leftmost value, the same column that
    // columnIndex finds.
    out.emplace(columnNames_[static_cast<size_t>(i)],
                rows_[static_cast<size_t>(row)][static_cast<size_t>(i)]);
  }
  return true;
}

}  // namespace kps
