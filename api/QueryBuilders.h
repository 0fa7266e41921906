#pragma once
// The builders behind the query exports: each reads one table of a reference's kps.db through
// its connection into a ResultSet and writes an XML document (or, for the version list, a
// "name:version|..." text). Every value is escaped by the XML writer. A builder writes its
// output only when it returns 0. Nothing here writes to the database. Caller's thread only.

#include <string>

#include "libref/KPSLibraryRef.h"

namespace kps {

// Applet registrations; filter null for all, else "Native" or "UI" (66 otherwise). A failed
// select gives a document without rows and 0.
[[nodiscard]] KPSStatus buildAppletRegistrationXML(KPSLibraryRef* ref, const char* filter,
                                                   std::string& document);
// Applet relationships; filter null for all, else one of the known relationships (65
// otherwise). A failed select gives a document without rows and 0.
[[nodiscard]] KPSStatus buildAppletRelationshipXML(KPSLibraryRef* ref, const char* filter,
                                                   std::string& document);
// Installed packages ordered by name; 61 when the select fails.
[[nodiscard]] KPSStatus buildInstalledPackagesXML(KPSLibraryRef* ref, std::string& document);
// "name:version" of every installed package by name, joined by "|" (not escaped); 61 when the
// select fails.
[[nodiscard]] KPSStatus buildPackageVersionList(KPSLibraryRef* ref, std::string& list);
// kps_meta rows ordered by key, as attributes key and value; 61 when the select fails.
[[nodiscard]] KPSStatus buildKPSMetaXML(KPSLibraryRef* ref, std::string& document);
// The combined document of kps_getAppletAndPackageInfo from the four builders above (the
// version list escaped as element text).
[[nodiscard]] KPSStatus buildAppletAndPackageInfo(KPSLibraryRef* ref, std::string& document);

// The module path as the registration document shows it: one leading "/" removed, then
// backslashes turned into "/" and the path normalised.
std::string displayModulePath(const std::string& modulePath);

}  // namespace kps
