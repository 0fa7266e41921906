/*
 * Opens the library in the constructor, resolves each listed export into a typed function pointer,
 * and closes the handle in the destructor. The pointer types come from the declarations in
 * api/kps.h, while the symbols are looked up by name at run time. A failed open or a missing name
 * is recorded as a test failure and construction goes on or returns early, so callers check
 * loaded() before using a pointer.
 */
#pragma once
// libkps.so loaded with dlopen, the way a client loads it: only exported names are reached.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "api/kps.h"

namespace kpstest {

class KpsLibrary {
 public:
  KpsLibrary() {
    // RTLD_NOW makes an unresolved symbol fail here instead of at a first call; RTLD_LOCAL keeps
    // the library's names out of later symbol lookups.
    handle_ = dlopen(KPS_LIBKPS_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
      ADD_FAILURE() << "dlopen " << KPS_LIBKPS_PATH << ": " << dlerror();
      return;
    }
    load(createLibraryRef, "kps_createLibraryRef");
    load(freeLibraryRef, "kps_freeLibraryRef");
    load(freeLiraryRef, "kps_freeLiraryRef");
    load(freeString, "kps_freeString");
    load(getInstalledPackagesInfo, "kps_getInstalledPackagesInfo");
    load(getCurrentPackagesVersion, "kps_getCurrentPackagesVersion");
    load(getAppletRegistrationInfo, "kps_getAppletRegistrationInfo");
    load(getAppletRelationshipInfo, "kps_getAppletRelationshipInfo");
    load(getAppletAndPackageInfo, "kps_getAppletAndPackageInfo");
    load(getCurrentCRXVersion, "kps_getCurrentCRXVersion");
    load(getInstallStatus, "kps_getInstallStatus");
    load(startWorkflow, "kps_startWorkflow");
  }
  ~KpsLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // A copy would hold the same handle_ and close it a second time.
  KpsLibrary(const KpsLibrary&) = delete;
  KpsLibrary& operator=(const KpsLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr && getInstallStatus != nullptr; }

  decltype(&kps_createLibraryRef) createLibraryRef = nullptr;
  decltype(&kps_freeLibraryRef) freeLibraryRef = nullptr;
  decltype(&kps_freeLiraryRef) freeLiraryRef = nullptr;
  decltype(&kps_freeString) freeString = nullptr;
  decltype(&kps_getInstalledPackagesInfo) getInstalledPackagesInfo = nullptr;
  decltype(&kps_getCurrentPackagesVersion) getCurrentPackagesVersion = nullptr;
  decltype(&kps_getAppletRegistrationInfo) getAppletRegistrationInfo = nullptr;
  decltype(&kps_getAppletRelationshipInfo) getAppletRelationshipInfo = nullptr;
  decltype(&kps_getAppletAndPackageInfo) getAppletAndPackageInfo = nullptr;
  decltype(&kps_getCurrentCRXVersion) getCurrentCRXVersion = nullptr;
  decltype(&kps_getInstallStatus) getInstallStatus = nullptr;
  decltype(&kps_startWorkflow) startWorkflow = nullptr;

 private:
  // F is deduced from the member passed in, so the cast matches that export's declared signature.
  template <typename F>
  void load(F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(handle_, name));
    if (function == nullptr) ADD_FAILURE() << "missing export " << name;
  }

  void* handle_ = nullptr;
};

}  // namespace kpstest
