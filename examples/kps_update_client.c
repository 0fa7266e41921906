/*
 * A client of libkps.so that updates the way an installer application does: loads the library
 * with dlopen, runs kps_startWorkflow in update mode (0) on an application description, draws
 * the progress on the terminal, then lists the packages installed in each folder it is given
 * (name, version, place) from the XML of the library's query exports.
 *
 * Usage: kps_update_client <path of libkps.so> <ApplicationInfo.xml> [<package-database folder>...]
 * The proxy credentials, when the proxy asks for them (status 212), come from KPS_PROXY_USER and
 * KPS_PROXY_PASSWORD; the client hands them over and answers 3 (resume), so the downloads go on
 * with them (the proxy itself comes from https_proxy, http_proxy and no_proxy).
 * A report with a status other than 0 is shown with the status's name and meaning, the failed URL,
 * the packages of the update, how often it came and how long the library waits before it gives
 * up; at the end the install status (kps_getInstallStatus) and the log's place are shown.
 * Exit status: 0 when the update ran (also when there was nothing to update) and every folder was
 * listed, 1 otherwise, 2 for a usage or loading error.
 */
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "kps.h"

typedef int (*StartWorkflow)(InstallationInfo*, uint64_t*);
typedef int (*CreateRef)(KPSLibraryRef**, const char*);
typedef int (*FreeRef)(KPSLibraryRef**);
typedef int (*RefQuery)(KPSLibraryRef*, char**);
typedef int (*StatusQuery)(char**);
typedef void (*FreeString)(char**);

struct Exports {
  StartWorkflow startWorkflow;
  CreateRef createLibraryRef;
  FreeRef freeLibraryRef;
  RefQuery getInstalledPackagesInfo;
  StatusQuery getInstallStatus;
  FreeString freeString;
};

enum {
  kBarWidth = 40,
  /* A download waiting after a failure, with nothing else running, ends with its status when the
   * callback neither resumes (3 or 5) nor cancels (4) for this long. */
  kGiveUpSeconds = 300,
  /* While one status stays, it is shown again this often (one line each time). */
  kStatusRepeatSeconds = 30
};

/* The packages the description names, one line each: "set/package version  URL". */
static char g_packages[4096] = "";

/* The status of the latest reports while it is not 0: when it first came and how often. */
static struct {
  uint32_t status;
  time_t since;
  time_t shown;
  unsigned reports;
} g_trouble = {0, 0, 0, 0};

static void elementText(const char* from, const char* to, const char* name, char* out, size_t size);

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

/* Ends a drawn progress bar's line, so that a message starts on a line of its own. */
static void endBarLine(void) {
  if (g_display.drawn) {
    fputc('\n', stdout);
    g_display.drawn = 0;
    g_display.lastTenth = -1;
  }
}

/* Shows a report's status when it is not 0: on its first report and every kStatusRepeatSeconds
 * while it stays, with its name, meaning, failed URL, the update's packages, the number of
 * reports and the time left before the library gives up; a return to 0 is said once. */
static void showStatus(const KPSProgressInfo* info) {
  const time_t now = time(NULL);
  const char* url = info->failedUrl != NULL ? info->failedUrl : "";
  if (info->status == 0) {
    if (g_trouble.status != 0 && info->phase == 0) {
      endBarLine();
      printf("   status 0 again after %u reports of status %u: the downloads go on\n",
             g_trouble.reports, (unsigned)g_trouble.status);
      g_trouble.status = 0;
    }
    if (url[0] != '\0') {
      endBarLine();
      printf("   failed URL: %s\n", url);
    }
    return;
  }
  if (info->status != g_trouble.status) {
    g_trouble.status = info->status;
    g_trouble.since = now;
    g_trouble.shown = 0;
    g_trouble.reports = 0;
  }
  ++g_trouble.reports;
  if (g_trouble.shown != 0 && now - g_trouble.shown < kStatusRepeatSeconds && url[0] == '\0') {
    return;
  }
  g_trouble.shown = now;
  endBarLine();
  printf("   status %u %s: %s (%s)\n", (unsigned)info->status, kps_statusName((int)info->status),
         kps_statusMeaning((int)info->status), phaseName(info->phase));
  printf("     failed URL: %s\n", url[0] != '\0' ? url : "none named by this report");
  if (info->phase == 0 && info->flag != 0 && info->text == NULL) { /* a download report */
    long left = kGiveUpSeconds - (long)(now - g_trouble.since);
    if (left < 0) left = 0;
    printf("     downloading (set/package version  URL):\n%s", g_packages);
    printf(
        "     retries: %u reports of this status in %ld s; the library gives up in %ld s unless\n"
        "     the download goes on (answer 3 resumes it, 4 cancels)\n",
        g_trouble.reports, (long)(now - g_trouble.since), left);
  } else if (info->phase == 0 && info->flag != 0) { /* the installation lock waits */
    printf("     waiting for it to end: %u reports in %ld s\n", g_trouble.reports,
           (long)(now - g_trouble.since));
  } else if (info->detail != 0) {
    printf("     detail: %u\n", (unsigned)info->detail);
  }
  fflush(stdout);
}

/* The progress callback: a bar on a terminal; otherwise one line per phase, package set and
 * fifth of the way; statuses other than 0 as showStatus says. Never pauses or cancels; with
 * status 212 it hands over the proxy credentials of the environment and resumes. */
static int showProgress(KPSProgressInfo* info) {
  float overall = info->overallPercent;
  int tenth;
  int filled;
  int i;
  if (overall < 0.0f) overall = 0.0f;
  if (overall > 100.0f) overall = 100.0f;
  tenth = (int)(overall * 10.0f);
  if (info->status == KPS_STATUS_PROXY_CREDENTIALS_NEEDED && getenv("KPS_PROXY_USER") != NULL) {
    static int told = 0;
    info->proxyUser = getenv("KPS_PROXY_USER");
    info->proxyPassword = getenv("KPS_PROXY_PASSWORD");
    if (!told) {
      endBarLine();
      printf("   the proxy asks for credentials: handing over KPS_PROXY_USER %s\n",
             info->proxyUser);
      fflush(stdout);
      told = 1;
    }
    return KPS_PROGRESS_ANSWER_RESUME;
  }
  showStatus(info);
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
  if (tenth == g_display.lastTenth && (int)info->phase == g_display.lastPhase && g_display.drawn) {
    return 0;
  }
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

/* Notes the packages of the description: "<set>/<package> <version>  <URL>" for each, the URL
 * being the manifest URL put after the description's cdn/secure when it begins with "/". */
static void notePackages(const char* description) {
  char base[1024];
  const char* cdn = strstr(description, "<cdn>");
  const char* set = description;
  size_t used = 0;
  base[0] = '\0';
  if (cdn != NULL) {
    const char* cdnEnd = strstr(cdn, "</cdn>");
    if (cdnEnd != NULL) elementText(cdn, cdnEnd, "secure", base, sizeof base);
  }
  while ((set = strstr(set, "<packageSet>")) != NULL) {
    const char* setEnd = strstr(set, "</packageSet>");
    const char* packages;
    const char* package;
    char setName[128];
    if (setEnd == NULL) break;
    packages = strstr(set, "<packages>");
    elementText(set, packages != NULL && packages < setEnd ? packages : setEnd, "name", setName,
                sizeof setName);
    package = set;
    while ((package = strstr(package, "<package>")) != NULL && package < setEnd) {
      const char* packageEnd = strstr(package, "</package>");
      char name[128];
      char version[64];
      char manifest[1024];
      int written;
      if (packageEnd == NULL || packageEnd > setEnd) break;
      elementText(package, packageEnd, "name", name, sizeof name);
      elementText(package, packageEnd, "version", version, sizeof version);
      elementText(package, packageEnd, "manifestUrl", manifest, sizeof manifest);
      written = snprintf(g_packages + used, sizeof g_packages - used, "       %s/%s %s  %s%s\n",
                         setName, name, version, manifest[0] == '/' ? base : "", manifest);
      if (written < 0 || (size_t)written >= sizeof g_packages - used) return;
      used += (size_t)written;
      package = packageEnd;
    }
    set = setEnd;
  }
}

/* The library's log: "Library/Logs/Cirrova/VCA/VCA.log" in the console user's home, which the
 * Linux stand-ins place at "<KPS_ROOT>/Users/<KPS_CONSOLE_USER or this user>". */
static void showLogPlace(void) {
  const char* root = getenv("KPS_ROOT");
  const char* user = getenv("KPS_CONSOLE_USER");
  const struct passwd* entry = NULL;
  size_t length;
  if (root == NULL || root[0] == '\0') root = "/";
  length = strlen(root);
  if (user == NULL || user[0] == '\0') {
    entry = getpwuid(getuid());
    user = entry != NULL ? entry->pw_name : "?";
  }
  printf(
      "== log: %s%sUsers/%s/Library/Logs/Cirrova/VCA/VCA.log (downloads: VelmoDownload/TRW.log "
      "beside it)\n",
      root, length > 0 && root[length - 1] == '/' ? "" : "/", user);
}

/* The install status: the result parameters the workflows left, or that there are none. */
static void showInstallStatus(const struct Exports* kps) {
  char* text = NULL;
  const int status = kps->getInstallStatus(&text);
  if (status != 0 || text == NULL) {
    printf("== kps_getInstallStatus: status %d %s\n", status, kps_statusName(status));
    return;
  }
  if (strstr(text, "<param") == NULL) {
    printf("== install status: no result parameters\n");
  } else {
    printf("== install status:\n%s\n", text);
  }
  kps->freeString(&text);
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
      !KPS_LOAD(library, "kps_getInstalledPackagesInfo", kps.getInstalledPackagesInfo) ||
      !KPS_LOAD(library, "kps_getInstallStatus", kps.getInstallStatus) ||
      !KPS_LOAD(library, "kps_freeString", kps.freeString)) {
    dlclose(library);
    return 2;
  }
  errno = 0;
  description = readText(argv[2]);
  if (description == NULL) {
    fprintf(stderr, "kps_update_client: cannot read %s: %s\n", argv[2],
            errno != 0 ? strerror(errno) : "out of memory");
    dlclose(library);
    return 2;
  }
  notePackages(description);
  printf("== update of the description's packages (set/package version  URL):\n%s", g_packages);

  g_display.interactive = isatty(STDOUT_FILENO);
  memset(&info, 0, sizeof info);
  info.installationMode = 0;
  info.progressCallback = showProgress;
  info.applicationInfo = description;
  status = kps.startWorkflow(&info, &requiredBytes);
  endBarLine();
  if (status == KPS_STATUS_SUCCESS) {
    printf("== kps_startWorkflow: status 0, updated (%llu bytes needed)\n",
           (unsigned long long)requiredBytes);
  } else if (status == KPS_STATUS_NOTHING_TO_UPDATE) {
    printf("== kps_startWorkflow: status 6, nothing to update\n");
  } else {
    printf("== kps_startWorkflow: status %d, failed: %s (%s)\n", status, kps_statusName(status),
           kps_statusMeaning(status));
  }
  ok = status == KPS_STATUS_SUCCESS || status == KPS_STATUS_NOTHING_TO_UPDATE;
  free(description);
  showInstallStatus(&kps);
  showLogPlace();
  fflush(stdout);

  for (i = 3; i < argc; ++i) ok &= listFolder(&kps, argv[i]);

  /* Once a workflow ran, the library holds process-wide state (the transfer layer's) until the
   * process ends, so it stays loaded. */
  return ok ? 0 : 1;
}
