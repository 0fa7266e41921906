/*
 * Decides whether VQL is still needed and starts its removal tool only when nothing uses it. Two
 * checks feed the decision: payloads recorded in the older installer's database, then reference
 * files in the VQLRefs folder. Each check sets a 0 or 1 flag and returns false when it cannot
 * tell, which becomes kVQLUseUnknown and stops the removal. The database check runs first, and a
 * hit there skips the folder check.
 */
#include "install/ProductUsage.h"

#include <string>

#include "framework/util/FileUtils.h"
#include "install/InstallUtils.h"
#include "install/ProcessControl.h"
#include "install/ProductDatabase.h"
#include "install/UninstallLog.h"
#include "install/WellKnownPaths.h"

namespace kps {

namespace ulog = uninstall_log;

// The flag is only 0 or 1, never a number of payloads, and is left unset when the function returns
// false.
bool getWispProductCount(int& flag, platform::Env& env) {
  ulog::info("Get WISP Product count");
  PdbSession* session = nullptr;
  // Read-write, as the older installer's own tools open it: an empty file gets its schema, and the
  // folder and file their modes (the layer's safe forms keep that to the file itself).
  const int opened = pdbOpenExistingSession(&session, kPdbOpenReadWrite | kPdbOpenCreate, env);
  // A missing database is a definite answer, no payloads, while any other open error leaves the
  // question undecided.
  if (opened == kPdbNotFound) {
    ulog::info("PDB does not exits on machine. ");
    flag = 0;
    return true;
  }
  if (opened != kPdbSuccess) {
    ulog::fatal("Failed to Create PDB sesstion...");
    ulog::error("TalloError(%d) while opening the PDB Session.", opened);
    return false;
  }
  char** payloads = nullptr;
  const int listed = pdbGetPayloadIDs(session, kPdbAllInstallStates, &payloads);
  bool determined = true;
  if (listed == kPdbSuccess) {
    flag = 1;
  } else if (listed == kPdbNotFound) {
    flag = 0;
  } else {
    ulog::fatal("TalloError(%d) while fetching installed payload count.", listed);
    determined = false;
  }
  // The session owns the payload list, so closing comes after the last use of the result. It also
  // runs when the query failed, and a failed close does not change the answer.
  const int closed = pdbCloseSession(session);
  if (closed != kPdbSuccess) {
    ulog::warn("TalloError(%d) while closing the PDB Session.", closed);
  }
  return determined;
}

bool getNonWispProductCount(int& flag) {
  ulog::info("Get NON WISP Product count");
  std::string folder;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kLocalVelmoFolder, folder)) {
    ulog::error("Failed to get SFZ path.");
    return false;
  }
  folder += kVQLRefsSuffix;
  if (!utilDirectoryExists(folder)) {
    flag = 0;
    ulog::info("VQLRefs folder  does not exists. Non-Wisp products does not exist on the system");
    return true;
  }
  std::uint32_t found = 0;
  if (!utilGetVQLRefFileCount(folder, found)) {
    ulog::fatal("Failed to get VQLRef file count from the directory %s.", folder.c_str());
    return false;
  }
  // Three reference files and one give the same flag, 1.
  flag = found != 0 ? 1 : 0;
  return true;
}

int isVQLUsedByProducts(platform::Env& env) {
  int wisp = 0;
  if (!getWispProductCount(wisp, env)) {
    ulog::error("Failed to get WISP products install status.");
    return kVQLUseUnknown;
  }
  ulog::info("WISP Products install status :%d", wisp);
  if (wisp == 1) {
    ulog::info("There are some wisp products using VQL. WISP product use flag is %d.", wisp);
    return kVQLUsed;
  }
  int nonWisp = 0;
  if (!getNonWispProductCount(nonWisp)) {
    ulog::error("Failed to get NON-WISP products install status.");
    return kVQLUseUnknown;
  }
  ulog::info("NON WISP Products install status :%d", nonWisp);
  // Reached only when both checks succeeded and the first gave 0, so an error can never lead to
  // kVQLUnused.
  if (nonWisp == 0) return kVQLUnused;
  ulog::info("There are some non-wisp products using VQL. NON WISP product use flag is %d.",
             nonWisp);
  return kVQLUsed;
}

int launchRemoveVQLIfUnused(platform::Env& env) {
  const int used = isVQLUsedByProducts(env);
  // Both "used" and "unknown" leave here with their own code, before any tool path is built.
  if (used != kVQLUnused) return used;
  std::string tool;
  if (!ruxe::FileUtils::getFolderPath(ruxe::kQuilletUtilitiesFolder, tool) ||
      !ruxe::FileUtils::appendPathComponent(tool, kRemoveVQLToolPath)) {
    ulog::fatal("Unable to get the path of executable in Applications/Utilitlites/Velmo Quillet/");
    return kRemoveVQLNotStarted;
  }
  ulog::info("Launching removeVQL executable from: %s", tool.c_str());
  if (!utilLaunchRemoveVQL(tool, env)) {
    ulog::fatal("Unable to launch exe from: %s", tool.c_str());
    return kRemoveVQLNotStarted;
  }
  return 0;
}

int uninstallVQLUsingVQLCleanerTool(platform::Env& env) {
  ulog::info("Start: Velmo Quillet Uninstall...");
  return launchRemoveVQLIfUnused(env);
}

}  // namespace kps
