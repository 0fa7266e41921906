/*
 * A client of libkps.so that updates the way an installer application does: loads the library
 * with dlopen, runs kps_startWorkflow in update mode (0) on an application description, draws
 * the progress on the terminal, then lists the packages installed in each folder it is given
 * (name, version, place) from the XML of the library's query exports.
 *
 * Usage: kps_update_client <path of libkps.so> <ApplicationInfo.xml> [<package-database folder>...]
 * The proxy credentials, when the proxy asks for them, come from KPS_PROXY_USER and
 * KPS_PROXY_PASSWORD (the proxy itself from https_proxy, http_proxy and no_proxy).
 * Exit status: 0 when the update ran (also when there was nothing to update) and every folder was
 * listed, 1 otherwise, 2 for a usage or loading error.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kps.h"

typedef int (*StartWorkflow)(InstallationInfo*, uint64_t*);
typedef int (*CreateRef)(KPSLibraryRef**, const char*);
typedef int (*FreeRef)(KPSLibraryRef**);
typedef int (*RefQuery)(KPSLibraryRef*, char**);

struct Exports {
  StartWorkflow startWorkflow;
  CreateRef createLibraryRef;
  FreeRef freeLibraryRef;
  RefQuery getInstalledPackagesInfo;
};

enum { kBarWidth = 40, kNothingToUpdate = 6 };

/* What the progress display last drew, so that it redraws only on a visible change. */
static struct {
  int interactive;
  int lastPhase;
  int lastTenth;
  int drawn;
  char lastText[64];
} g_display = {0, -1, -1, 0, ""};

static int load(void* library, const char* name, void* functionPointer, size_t size) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "kps_update_client: %s is not exported: %s\n", name, dlerror());
    return 0;
  }
  if (size != sizeof symbol) {
    return 0;
  }
  *(void**)functionPointer = symbol;
  return 1;
}

#define KPS_LOAD(lib, name, field) load((lib), (name), &(field), sizeof(field))

static const char* phaseName(uint32_t phase) {
  switch (phase) {
    case 0: return "downloading";
    case 1: return "checking";
    case 2: return "downloaded";
    case 3: return "download failed";
    case 4: return "installing";
    case 5: return "installation starts";
    case 6: return "waiting for the application";
    case 7: return "before the IPC package";
    default: return "working";
  }
}

/* The progress callback: a bar on a terminal; otherwise one line per phase, package set and
 * fifth of the way. Never pauses or cancels; with status 212 it hands over the proxy
 * credentials of the environment. */
static int showProgress(KPSProgressInfo* info) {
  float overall = info->overallPercent;
  int tenth;
  int filled;
  int i;
  if (overall < 0.0f) overall = 0.0f;
  if (overall > 100.0f) overall = 100.0f;
  tenth = (int)(overall * 10.0f);
  if (info->status == 212) {
    info->proxyUser = getenv("KPS_PROXY_USER");
    info->proxyPassword = getenv("KPS_PROXY_PASSWORD");
  }
  if (!g_display.interactive) {
    const char* text = info->text != NULL ? info->text : "";
    if ((int)info->phase != g_display.lastPhase || tenth / 200 != g_display.lastTenth / 200 ||
        strncmp(text, g_display.lastText, sizeof g_display.lastText - 1) != 0) {
      printf("   %5.1f %%  %s%s%s\n", overall, phaseName(info->phase), text[0] != '\0' ? " " : "",
             text);
      fflush(stdout);
    }
    g_display.lastPhase = (int)info->phase;
    g_display.lastTenth = tenth;
    strncpy(g_display.lastText, text, sizeof g_display.lastText - 1);
    return 0;
  }
  if (tenth == g_display.lastTenth && (int)info->phase == g_display.lastPhase) return 0;
  g_display.lastTenth = tenth;
  g_display.lastPhase = (int)info->phase;
  filled = (int)(overall * kBarWidth / 100.0f);
  fputs("\r   [", stdout);
  for (i = 0; i < kBarWidth; ++i) fputc(i < filled ? '#' : '.', stdout);
  printf("] %5.1f %%  %-28s", overall, phaseName(info->phase));
  if (info->phase == 0 && info->speed > 0.0f) printf(" %8.0f KiB/s", info->speed);
  fflush(stdout);
  g_display.drawn = 1;
  return 0;
}

/* The whole file as a NUL-terminated text (NULL on failure); the caller frees it. */
static char* readText(const char* path) {
  FILE* file = fopen(path, "rb");
  char* text = NULL;
  size_t used = 0;
  size_t capacity = 0;
  size_t got;
  if (file == NULL) return NULL;
  do {
    if (capacity - used < 4097) {
      char* grown = realloc(text, capacity + 65536);
      if (grown == NULL) {
        free(text);
        fclose(file);
        return NULL;
      }
      text = grown;
      capacity += 65536;
    }
    got = fread(text + used, 1, 4096, file);
    used += got;
  } while (got > 0);
  fclose(file);
  text[used] = '\0';
  return text;
}

/* Copies the text of the first <name>...</name> element inside [from, to) into out ("" when
 * there is none); the library escapes the XML, so the text stays as it is written there. */
static void elementText(const char* from, const char* to, const char* name, char* out,
                        size_t size) {
  char open[64];
  char close[64];
  const char* start;
  const char* end;
  size_t length;
  out[0] = '\0';
  snprintf(open, sizeof open, "<%s>", name);
  snprintf(close, sizeof close, "</%s>", name);
  start = strstr(from, open);
  if (start == NULL || start >= to) return;
  start += strlen(open);
  end = strstr(start, close);
  if (end == NULL || end > to) return;
  length = (size_t)(end - start) < size - 1 ? (size_t)(end - start) : size - 1;
  memcpy(out, start, length);
  out[length] = '\0';
}

/* Lists one folder's installed packages from the XML of kps_getInstalledPackagesInfo: one line
 * per package with its version and place. */
static int listFolder(const struct Exports* kps, const char* folder) {
  static const char kElement[] = "<installed_package_element>";
  static const char kElementEnd[] = "</installed_package_element>";
  KPSLibraryRef* ref = NULL;
  char* text = NULL;
  int status = kps->createLibraryRef(&ref, folder);
  int ok;
  printf("== installed in %s\n", folder);
  if (status != 0) {
    printf("   kps_createLibraryRef: status %d\n", status);
    return 0;
  }
  status = kps->getInstalledPackagesInfo(ref, &text); /* the text belongs to the reference */
  ok = status == 0 && text != NULL;
  if (ok) {
    const char* at = text;
    int count = 0;
    while ((at = strstr(at, kElement)) != NULL) {
      const char* end = strstr(at, kElementEnd);
      char name[256];
      char version[64];
      char location[512];
      if (end == NULL) break;
      elementText(at, end, "name", name, sizeof name);
      elementText(at, end, "version", version, sizeof version);
      elementText(at, end, "target_location", location, sizeof location);
      printf("   %-12s %-12s %s\n", name, version, location);
      ++count;
      at = end;
    }
    if (count == 0) printf("   (no packages)\n");
  } else {
    printf("   kps_getInstalledPackagesInfo: status %d\n", status);
  }
  if (kps->freeLibraryRef(&ref) != 0) ok = 0;
  return ok;
}

int main(int argc, char** argv) {
  struct Exports kps;
  void* library;
  char* description;
  InstallationInfo info;
  uint64_t requiredBytes = 0;
  int status;
  int ok;
  int i;

  if (argc < 3) {
    fprintf(stderr, "usage: %s <libkps.so> <ApplicationInfo.xml> [folder...]\n", argv[0]);
    return 2;
  }
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "kps_update_client: cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  if (!KPS_LOAD(library, "kps_startWorkflow", kps.startWorkflow) ||
      !KPS_LOAD(library, "kps_createLibraryRef", kps.createLibraryRef) ||
      !KPS_LOAD(library, "kps_freeLibraryRef", kps.freeLibraryRef) ||
      !KPS_LOAD(library, "kps_getInstalledPackagesInfo", kps.getInstalledPackagesInfo)) {
    dlclose(library);
    return 2;
  }
  description = readText(argv[2]);
  if (description == NULL) {
    fprintf(stderr, "kps_update_client: cannot read %s\n", argv[2]);
    dlclose(library);
    return 2;
  }

  g_display.interactive = isatty(STDOUT_FILENO);
  memset(&info, 0, sizeof info);
  info.installationMode = 0;
  info.progressCallback = showProgress;
  info.applicationInfo = description;
  status = kps.startWorkflow(&info, &requiredBytes);
  if (g_display.drawn) fputc('\n', stdout);
  if (status == 0) {
    printf("== kps_startWorkflow: status 0, updated (%llu bytes needed)\n",
           (unsigned long long)requiredBytes);
  } else if (status == kNothingToUpdate) {
    printf("== kps_startWorkflow: status 6, nothing to update\n");
  } else {
    printf("== kps_startWorkflow: status %d, failed\n", status);
  }
  ok = status == 0 || status == kNothingToUpdate;
  free(description);

  for (i = 3; i < argc; ++i) ok &= listFolder(&kps, argv[i]);

  /* Once a workflow ran, the library holds process-wide state (the transfer layer's) until the
   * process ends, so it stays loaded. */
  return ok ? 0 : 1;
}
