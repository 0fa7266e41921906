/*
 * Turns tables of a reference's database into text for the query exports. Each XML builder
 * describes its document in a DocumentShape, creates its ResultSet from the same column list, runs
 * the select and passes both to writeRows, so one list fixes what is read and how it is named. The
 * version list is joined by hand instead, and the combined builder chains the other four and stops
 * at the first failure. Output strings are assigned last, so a failing builder leaves them
 * untouched.
 */
#include "api/QueryBuilders.h"

#include <iterator>
#include <vector>

#include "core/KpsLog.h"
#include "core/XmlWriter.h"
#include "database/KpsSchema.h"
#include "framework/util/FileUtils.h"

namespace kps {
namespace {

// Used both in the registration shape and in the loop that rewrites the paths, so the column read
// and the column rewritten cannot drift apart.
constexpr const char* kModulePathColumn = "module_path";
constexpr const char* kVersionColumnSeparator = ":";
constexpr const char* kVersionRowSeparator = "|";

// Filters must match one of these values exactly, case included: "UI" is accepted, while "ui" and
// an empty text are refused.
const char* const kAcceptedAppletTypes[] = {"Native", "UI"};
const char* const kAcceptedRelationships[] = {"Standalone", "PanelOf", "UIX", "DependsOn",
                                              "Launcher"};

// The array length N is deduced, so a list can grow without a count to update. The filter must not
// be null, since a std::string is made from it; the builders test for null first.
template <size_t N>
bool isAccepted(const char* filter, const char* const (&accepted)[N]) {
  for (const char* value : accepted) {
    if (std::string(filter) == value) {
      return true;
    }
  }
  return false;
}

// The order of columns is also the order of positions in the ResultSet, because builders construct
// their rows from this same list. With asAttributes false, each value becomes a child element of
// the row element; with true, an attribute on it.
struct DocumentShape {
  const char* root;
  const char* rowElement;
  std::vector<std::string> columns;
  bool asAttributes;
};

// Writes one element per row with one entry per column, in column order.
std::string writeRows(const DocumentShape& shape, const ResultSet& rows) {
  XmlElement root(shape.root);
  for (int row = 0; row < rows.getRowCount(); ++row) {
    XmlElement element(shape.rowElement);
    for (int column = 0; column < static_cast<int>(shape.columns.size()); ++column) {
      std::string value;
      (void)rows.getValue(row, column, value);  // every position of the result exists
      // The name is taken by position, so rows must hold the columns in the order of the shape.
      const std::string& name = shape.columns[static_cast<size_t>(column)];
      if (shape.asAttributes) {
        element.addAttribute(name, value);
      } else {
        element.addChild(name, value);
      }
    }
    root.appendChild(std::move(element));
  }
  return root.toString();
}

// A null filter gives an empty condition, which restricts nothing; "UI" on the column "type" gives
// the single pair type and UI.
ColumnMap filterCondition(const char* column, const char* filter) {
  ColumnMap condition;
  if (filter != nullptr) {
    condition[column] = filter;
  }
  return condition;
}

}  // namespace

// Works on a copy and drops at most one leading slash before normalising: "/apps/main" becomes
// "apps/main".
std::string displayModulePath(const std::string& modulePath) {
  std::string path = modulePath;
  if (!path.empty() && path[0] == '/') {
    path.erase(0, 1);
  }
  (void)ruxe::FileUtils::normalizePath(path);  // always true
  return path;
}

// The filter is checked before the database is touched, so a refused one costs no query and leaves
// document alone.
KPSStatus buildAppletRegistrationXML(KPSLibraryRef* ref, const char* filter,
                                     std::string& document) {
  if (filter != nullptr && !isAccepted(filter, kAcceptedAppletTypes)) {
    log::fatal("Applet type :%s is invalid.", filter);
    return KPS_STATUS_TYPE_FILTER_REFUSED;
  }
  const DocumentShape shape = {"applet_registration_info",
                               "applet_registration_element",
                               {"name", "type", "version", "display_name", kModulePathColumn},
                               false};
  ResultSet rows(shape.columns);
  // A table that cannot be read gives a document without rows.
  (void)ref->db.getResultSetWithMapFromTableUnordered(filterCondition("type", filter),
                                                      kOperatorEquals, kJoinerAnd,
                                                      schema::kAppletRegistrationInfoTable, &rows);
  // The paths are changed in the fetched rows only, before they are written out; the table keeps
  // its stored form.
  for (int row = 0; row < rows.getRowCount(); ++row) {
    std::string modulePath;
    if (rows.getValueByColumnName(kModulePathColumn, row, modulePath)) {
      (void)rows.setValueByColumnName(kModulePathColumn, row, displayModulePath(modulePath));
    }
  }
  document = writeRows(shape, rows);
  return KPS_STATUS_SUCCESS;
}

// Follows the same steps as the registration builder, but filters on the relationship column and
// writes the values as they were read.
KPSStatus buildAppletRelationshipXML(KPSLibraryRef* ref, const char* filter,
                                     std::string& document) {
  if (filter != nullptr && !isAccepted(filter, kAcceptedRelationships)) {
    log::fatal("Applet relationship :%s is invalid.", filter);
    return KPS_STATUS_RELATIONSHIP_FILTER_REFUSED;
  }
  const DocumentShape shape = {"applet_relationship_info",
                               "applet_relationship_element",
                               {"name", "type", "version", "relationship", "relative_name",
                                "relative_type", "relative_version", "relative_order"},
                               false};
  ResultSet rows(shape.columns);
  (void)ref->db.getResultSetWithMapFromTableUnordered(filterCondition("relationship", filter),
                                                      kOperatorEquals, kJoinerAnd,
                                                      schema::kAppletRelationshipInfoTable, &rows);
  document = writeRows(shape, rows);
  return KPS_STATUS_SUCCESS;
}

// Unlike the two applet builders, a failed select is an error here, so a client can tell an
// unreadable table from an empty one.
KPSStatus buildInstalledPackagesXML(KPSLibraryRef* ref, std::string& document) {
  const DocumentShape shape = {"package_installation_info",
                               "installed_package_element",
                               {"packageid", "version", "name", "target_location"},
                               false};
  ResultSet rows(shape.columns);
  if (!ref->db.getResultSetWithMapFromTable({}, kOperatorEquals, kJoinerAnd,
                                            schema::kPackageInstInfoTable, "name", kOrderAscending,
                                            &rows)) {
    log::error("Error in fetching values from kPackageInstInfoTable.");
    return KPS_STATUS_DATABASE_ERROR;
  }
  document = writeRows(shape, rows);
  return KPS_STATUS_SUCCESS;
}

// Separators go before every item but the first, so none trails: rows (A, 1.0) and (B, 2.0) give
// "A:1.0|B:2.0", and no rows give an empty text with success.
KPSStatus buildPackageVersionList(KPSLibraryRef* ref, std::string& list) {
  ResultSet rows("name", "version", nullptr);
  if (!ref->db.getResultSetWithMapFromTable({}, kOperatorEquals, kJoinerAnd,
                                            schema::kPackageInstInfoTable, "name", kOrderAscending,
                                            &rows)) {
    log::error("Error in fetching values from kPackageInstInfoTable.");
    return KPS_STATUS_DATABASE_ERROR;
  }
  std::string text;
  for (int row = 0; row < rows.getRowCount(); ++row) {
    if (row > 0) {
      text += kVersionRowSeparator;
    }
    for (int column = 0; column < rows.getColumnCount(); ++column) {
      std::string value;
      (void)rows.getValue(row, column, value);
      if (column > 0) {
        text += kVersionColumnSeparator;
      }
      text += value;
    }
  }
  list = text;
  return KPS_STATUS_SUCCESS;
}

// The only builder that writes attributes: each row becomes one meta_data_element without
// children.
KPSStatus buildKPSMetaXML(KPSLibraryRef* ref, std::string& document) {
  const DocumentShape shape = {"kps_meta_data",
                               "meta_data_element",
                               {schema::kMetaKeyColumn, schema::kMetaValueColumn},
                               true};
  ResultSet rows(shape.columns);
  if (!ref->db.getResultSetWithMapFromTable({}, kOperatorEquals, kJoinerAnd, schema::kKpsMetaTable,
                                            schema::kMetaKeyColumn, kOrderAscending, &rows)) {
    log::error("Error in fetching values from the kps_meta table.");
    return KPS_STATUS_DATABASE_ERROR;
  }
  document = writeRows(shape, rows);
  return KPS_STATUS_SUCCESS;
}

// Null filters ask for all rows and cannot be refused, so a failure here can come only from the
// package selects. The parts are gathered in local strings, and document is assigned once all four
// are ready.
KPSStatus buildAppletAndPackageInfo(KPSLibraryRef* ref, std::string& document) {
  std::string registrations;
  std::string relationships;
  std::string packages;
  std::string versions;
  KPSStatus status = buildAppletRegistrationXML(ref, nullptr, registrations);
  if (status == KPS_STATUS_SUCCESS) {
    status = buildAppletRelationshipXML(ref, nullptr, relationships);
  }
  if (status == KPS_STATUS_SUCCESS) {
    status = buildInstalledPackagesXML(ref, packages);
  }
  if (status == KPS_STATUS_SUCCESS) {
    status = buildPackageVersionList(ref, versions);
  }
  if (status != KPS_STATUS_SUCCESS) {
    return status;
  }
  // The version list is element text like every other value: escaped, so a name holding markup
  // cannot break or extend the document.
  document = "<info>" + registrations + relationships + packages + "<package_version>" +
             escapeXmlText(versions) + "</package_version>" + "</info>";
  return KPS_STATUS_SUCCESS;
}

}  // namespace kps
