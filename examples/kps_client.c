/*
 * A small client of libkps.so: loads the library with dlopen, creates a library reference on a
 * folder, prints the XML of every query and the install status, and frees what it was given.
 *
 * Usage: kps_client <path of libkps.so> <package-database folder>
 * Exit status: 0 when every call succeeded, 1 otherwise, 2 for a usage or loading error.
 */
#include <dlfcn.h>
#include <stdio.h>

#include "kps.h"

typedef int (*CreateRef)(KPSLibraryRef**, const char*);
typedef int (*FreeRef)(KPSLibraryRef**);
typedef void (*FreeString)(char**);
typedef int (*RefQuery)(KPSLibraryRef*, char**);
typedef int (*FilteredQuery)(KPSLibraryRef*, const char*, char**);
typedef int (*FolderQuery)(const char*, char**);
typedef int (*StatusQuery)(char**);

struct Exports {
  CreateRef createLibraryRef;
  FreeRef freeLibraryRef;
  FreeString freeString;
  RefQuery getInstalledPackagesInfo;
  RefQuery getCurrentPackagesVersion;
  FilteredQuery getAppletRegistrationInfo;
  FilteredQuery getAppletRelationshipInfo;
  FolderQuery getAppletAndPackageInfo;
  FolderQuery getCurrentCRXVersion;
  StatusQuery getInstallStatus;
};

/* dlsym returns an object pointer; copying it into a function pointer this way is the form
 * that POSIX documents and that compiles cleanly as ISO C. */
static int load(void* library, const char* name, void* functionPointer, size_t size) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "kps_client: %s is not exported: %s\n", name, dlerror());
    return 0;
  }
  if (size != sizeof symbol) {
    return 0;
  }
  *(void**)functionPointer = symbol;
  return 1;
}

#define KPS_LOAD(lib, name, field) load((lib), (name), &(field), sizeof(field))

static int report(const char* what, int status, const char* text) {
  printf("== %s: status %d\n", what, status);
  if (status == 0 && text != NULL) {
    printf("%s\n", text);
  }
  return status == 0;
}

int main(int argc, char** argv) {
  struct Exports kps;
  void* library;
  KPSLibraryRef* ref = NULL;
  char* text = NULL;
  int status;
  int ok = 1;

  if (argc != 3) {
    fprintf(stderr, "usage: %s <libkps.so> <folder>\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "kps_client: cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  if (!KPS_LOAD(library, "kps_createLibraryRef", kps.createLibraryRef) ||
      !KPS_LOAD(library, "kps_freeLibraryRef", kps.freeLibraryRef) ||
      !KPS_LOAD(library, "kps_freeString", kps.freeString) ||
      !KPS_LOAD(library, "kps_getInstalledPackagesInfo", kps.getInstalledPackagesInfo) ||
      !KPS_LOAD(library, "kps_getCurrentPackagesVersion", kps.getCurrentPackagesVersion) ||
      !KPS_LOAD(library, "kps_getAppletRegistrationInfo", kps.getAppletRegistrationInfo) ||
      !KPS_LOAD(library, "kps_getAppletRelationshipInfo", kps.getAppletRelationshipInfo) ||
      !KPS_LOAD(library, "kps_getAppletAndPackageInfo", kps.getAppletAndPackageInfo) ||
      !KPS_LOAD(library, "kps_getCurrentCRXVersion", kps.getCurrentCRXVersion) ||
      !KPS_LOAD(library, "kps_getInstallStatus", kps.getInstallStatus)) {
    dlclose(library);
    return 2;
  }

  status = kps.createLibraryRef(&ref, argv[2]);
  ok &= report("kps_createLibraryRef", status, NULL);
  if (status == 0) {
    /* Texts handed out through the reference belong to it: they are not freed here. */
    status = kps.getInstalledPackagesInfo(ref, &text);
    ok &= report("kps_getInstalledPackagesInfo", status, text);
    status = kps.getCurrentPackagesVersion(ref, &text);
    ok &= report("kps_getCurrentPackagesVersion", status, text);
    status = kps.getAppletRegistrationInfo(ref, NULL, &text);
    ok &= report("kps_getAppletRegistrationInfo", status, text);
    status = kps.getAppletRelationshipInfo(ref, NULL, &text);
    ok &= report("kps_getAppletRelationshipInfo", status, text);

    /* The folder-based queries open the database on their own while the reference is open. */
    text = NULL;
    status = kps.getAppletAndPackageInfo(argv[2], &text);
    ok &= report("kps_getAppletAndPackageInfo", status, text);
    kps.freeString(&text);
    status = kps.getCurrentCRXVersion(argv[2], &text);
    ok &= report("kps_getCurrentCRXVersion", status, text);
    kps.freeString(&text);

    status = kps.freeLibraryRef(&ref);
    ok &= report("kps_freeLibraryRef", status, NULL);
  }
  status = kps.getInstallStatus(&text);
  ok &= report("kps_getInstallStatus", status, text);
  kps.freeString(&text);

  dlclose(library);
  return ok ? 0 : 1;
}
