// The query exports: four getters on a reference, whose texts the reference owns, and two
// folder-based getters that open a read-only reference for the call and hand the client a
// text it releases with kps_freeString.

#include <string>

#include "api/QueryBuilders.h"
#include "api/kps.h"
#include "core/KpsLog.h"
#include "libref/KPSLibraryRef.h"

namespace kps {
namespace {

using Builder = KPSStatus (*)(KPSLibraryRef* ref, const char* filter, std::string& text);

KPSStatus registrations(KPSLibraryRef* ref, const char* filter, std::string& text) {
  return buildAppletRegistrationXML(ref, filter, text);
}
KPSStatus relationships(KPSLibraryRef* ref, const char* filter, std::string& text) {
  return buildAppletRelationshipXML(ref, filter, text);
}
KPSStatus installedPackages(KPSLibraryRef* ref, const char* /*filter*/, std::string& text) {
  return buildInstalledPackagesXML(ref, text);
}

// The shared body of the reference getters.
KPSStatus referenceGetter(KPSLibraryRef* ref, const char* filter, char** out, Builder builder,
                          const char* warning) {
  const bool valid = isValidLibraryRef(ref);
  if (!valid || out == nullptr) {
    log::warn("%s", warning);
    return KPS_STATUS_INVALID_ARGUMENTS;
  }
  std::string text;
  const KPSStatus status = builder(ref, filter, text);
  if (status != KPS_STATUS_SUCCESS) {
    return status;
  }
  char* copy = handOutString(ref, text);
  if (copy == nullptr) {
    return KPS_STATUS_ERROR;
  }
  *out = copy;
  return KPS_STATUS_SUCCESS;
}

using FolderBuilder = KPSStatus (*)(KPSLibraryRef* ref, std::string& document);

// The shared body of the folder getters, past their argument checks: builds the document on a
// read-only reference made for this call alone.
KPSStatus buildForFolder(const char* folder, FolderBuilder builder, std::string& document) {
  KPSLibraryRef* ref = nullptr;
  const KPSStatus created = createKPSInstance(&ref, folder, true, "");
  if (created != KPS_STATUS_SUCCESS) {
    return created;
  }
  const KPSStatus status = builder(ref, document);
  // The creation succeeded, so the free does too.
  (void)freeLibraryRef(&ref);
  return status;
}

// Hands the client a copy of document that it releases with kps_freeString.
KPSStatus handToClient(const std::string& document, char** out) {
  char* copy = copyForClient(document);
  if (copy == nullptr) {
    return KPS_STATUS_ERROR;
  }
  *out = copy;
  return KPS_STATUS_SUCCESS;
}

}  // namespace
}  // namespace kps

extern "C" {

KPS_EXPORT int kps_getAppletRegistrationInfo(KPSLibraryRef* ref, const char* appletTypeFilter,
                                             char** out) {
  return kps::referenceGetter(ref, appletTypeFilter, out, kps::registrations,
                              "Invalid Arguments in getAppletRegistrationInfo");
}

KPS_EXPORT int kps_getAppletRelationshipInfo(KPSLibraryRef* ref, const char* relationshipFilter,
                                             char** out) {
  return kps::referenceGetter(ref, relationshipFilter, out, kps::relationships,
                              "Invalid Arguments in getAppletRelationshipInfo");
}

KPS_EXPORT int kps_getInstalledPackagesInfo(KPSLibraryRef* ref, char** out) {
  return kps::referenceGetter(ref, nullptr, out, kps::installedPackages,
                              "Invalid Arguments in getInstalledPackagesInfo");
}

KPS_EXPORT int kps_getCurrentPackagesVersion(KPSLibraryRef* ref, char** out) {
  return kps::referenceGetter(ref, nullptr, out, kps::installedPackages,
                              "Invalid Arguments in getCurrentPackagesVersion");
}

KPS_EXPORT int kps_getAppletAndPackageInfo(const char* folder, char** out) {
  if (out == nullptr || folder == nullptr) {
    kps::log::fatal("Error Invalid Arguments ...");
    return kps::KPS_STATUS_INVALID_ARGUMENTS;
  }
  std::string document;
  const kps::KPSStatus status =
      kps::buildForFolder(folder, kps::buildAppletAndPackageInfo, document);
  if (status != kps::KPS_STATUS_SUCCESS) {
    return status;
  }
  return kps::handToClient(document, out);
}

KPS_EXPORT int kps_getCurrentCRXVersion(const char* folder, char** out) {
  if (out == nullptr || folder == nullptr) {
    kps::log::warn("Invalid Arguments in getCurrentCRXVersion");
    return kps::KPS_STATUS_INVALID_ARGUMENTS;
  }
  std::string document;
  const kps::KPSStatus status = kps::buildForFolder(folder, kps::buildKPSMetaXML, document);
  if (status != kps::KPS_STATUS_SUCCESS) {
    kps::log::warn("The meta-data query of getCurrentCRXVersion did not succeed: %s",
                   kps::statusName(status));
    return status;
  }
  return kps::handToClient(document, out);
}

}  // extern "C"
