#pragma once
// The kps.db format: schema version "4", compatibility version "1". Table and index names and
// their creating texts are kept letter for letter (typos included), because databases made by
// earlier releases carry exactly these objects and later releases look them up by name.

namespace kps::schema {

inline constexpr const char* kSchemaVersion = "4";
inline constexpr int kSchemaVersionNumber = 4;
inline constexpr const char* kSchemaCompatibilityVersion = "1";

// Legacy schema versions that the upgrade knows.
inline constexpr int kLegacyVersionNoMeta = 0;
inline constexpr int kLegacyVersion2 = 2;
inline constexpr int kLegacyVersion3 = 3;

// Tables.
inline constexpr const char* kPackageInstInfoTable = "package_installation_info";
inline constexpr const char* kPackageUpgradeInfoTable = "package_upgrade_info";
inline constexpr const char* kAppletRegistrationInfoTable = "applet_registration_info";
inline constexpr const char* kJournalTable = "journal";
inline constexpr const char* kKpsMetaTable = "kps_meta";
inline constexpr const char* kAppletRelationshipInfoTable = "applet_relationship_info";

// kps_meta keys and columns.
inline constexpr const char* kMetaKeyColumn = "key";
inline constexpr const char* kMetaValueColumn = "value";
inline constexpr const char* kMetaSchemaVersion = "schema_version";
inline constexpr const char* kMetaSchemaCompatibilityVersion = "schema_compatibility_version";
inline constexpr const char* kMetaApplicationVersion = "application_version";

// Creating texts of the tables.
inline constexpr const char* kCreatePackageInstallationInfo =
    "CREATE TABLE package_installation_info ( packageid char(36), version char(16), name  "
    "varchar(128), target_location varchar(512), constraint pk PRIMARY KEY (packageid) ) ";
inline constexpr const char* kCreatePackageUpgradeInfo =
    "CREATE TABLE package_upgrade_info ( packageid char(36), old_packageid char(36), constraint "
    "pk PRIMARY KEY (packageid, old_packageid) )";
inline constexpr const char* kCreateAppletRegistrationInfo =
    "CREATE TABLE applet_registration_info ( name char(16), type char(8), version char(16), "
    "display_name varchar(128), module_path varchar(512), packageid char(36) references "
    "package_installation_info ( packageid ), constraint pk PRIMARY KEY (name, type, version) )";
inline constexpr const char* kCreateJournal =
    "CREATE TABLE journal ( pkg_name text, pkg_id char(36), time_action char(32), action "
    "char(16), pkg_type char(16), current_status char(16), info text, uid char(36), constraint "
    "pk PRIMARY KEY (uid) )";
inline constexpr const char* kCreateKpsMeta =
    "CREATE TABLE kps_meta ( key text, value text, constraint pk PRIMARY KEY (key) )";
inline constexpr const char* kCreateAppletRelationshipInfo =
    "CREATE TABLE applet_relationship_info ( name char(16), type char(8), version char(16), "
    "relationship varchar(32), relative_name char(16), relative_type char(8) ,relative_version "
    "char(16),relative_order char(8),packageid char(36) references package_installation_info ( "
    "packageid ), constraint pk PRIMARY KEY (name, type, "
    "version,relationship,relative_name,relative_type,relative_version) )";

// Creating texts of the indexes.
inline constexpr const char* kIndexAppletRegistrationAppletName =
    "CREATE INDEX IF NOT EXISTS AppletRegistrationInfo_appletName_index ON "
    "applet_registration_info ( name )";
inline constexpr const char* kIndexPackageUpgradeOldPackageid =
    "CREATE INDEX IF NOT EXISTS PackageUpgradeInfo_oldPackageid_index ON package_upgrade_info ( "
    "old_packageid )";
inline constexpr const char* kIndexPackageUpgradePackageid =
    "CREATE INDEX IF NOT EXISTS PackageUpgradeInfo_packageid_index ON package_upgrade_info ( "
    "packageid )";
inline constexpr const char* kIndexAppletRegistrationPackageid =
    "CREATE INDEX IF NOT EXISTS AppletRegistrationInfo_packageid_index ON "
    "applet_registration_info ( packageid )";
inline constexpr const char* kIndexJournalPackageid =
    "CREATE INDEX IF NOT EXISTS Jouranal_packageid_index ON journal ( pkg_id )";
inline constexpr const char* kIndexJournalPackageName =
    "CREATE INDEX IF NOT EXISTS Jouranal_packageName_index ON journal ( pkg_name )";
inline constexpr const char* kIndexPackageInstallationPackageName =
    "CREATE INDEX IF NOT EXISTS PackageInstallationInfo_packageName_index ON "
    "package_installation_info ( name )";

// The schema step's own transaction texts ("CREATE DB"); they do not go through the named
// transaction operations, so they never mark the connection as committed.
inline constexpr const char* kBeginCreateDb = "BEGIN TRANSACTION \"CREATE DB\"";
// The same taking the write lock at once (waiting for it within the busy timeout), for a
// read-write connection: the schema it then finds cannot change until it ends.
inline constexpr const char* kBeginImmediateCreateDb = "BEGIN IMMEDIATE TRANSACTION \"CREATE DB\"";
inline constexpr const char* kEndCreateDb = "END TRANSACTION \"CREATE DB\"";
inline constexpr const char* kRollbackCreateDb = "ROLLBACK TRANSACTION \"CREATE DB\"";

inline constexpr const char* kCountSchemaObjects = "select count(*) from sqlite_master";
inline constexpr const char* kCountMetaRows = "select count(*) from kps_meta";
inline constexpr const char* kDropCrxMeta = "DROP TABLE crx_meta";

}  // namespace kps::schema
