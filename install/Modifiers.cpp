#include "install/Modifiers.h"

#include <cstdint>
#include <vector>

#include "database/KpsLog.h"
#include "framework/logging/Logger.h"
#include "framework/util/FileUtils.h"
#include "framework/util/ProcessUtils.h"
#include "framework/xml/XMLParser.h"
#include "workflows/KPSInstallResult.h"

namespace kps {

bool updateInProgress = false;

namespace {

struct ModifierQueries {
  const char* executable;
  const char* arguments;
};
constexpr ModifierQueries kInstallQueries = {"//modifiers/install_modifier/executable_path",
                                             "//modifiers/install_modifier/arguments/argument"};
constexpr ModifierQueries kUninstallQueries = {
    "//modifiers/uninstall_modifier/executable_path",
    "//modifiers/uninstall_modifier/arguments/argument"};

struct PathToken {
  const char* token;
  ruxe::FolderId folder;
};
constexpr PathToken kPathTokens[] = {{"[VCACPATH]", ruxe::kCirrovaUtilitiesFolder},
                                     {"[VQLPATH]", ruxe::kQuilletUtilitiesFolder},
                                     {"[VHTPATH]", ruxe::kHearthFolder}};

// Replaces the first token found (in table order) at its first occurrence.
bool expandToken(std::string& path) {
  for (const PathToken& token : kPathTokens) {
    const std::size_t at = path.find(token.token);
    if (at == std::string::npos) continue;
    std::string folder;
    if (!ruxe::FileUtils::getFolderPath(token.folder, folder)) return false;
    path.replace(at, std::string(token.token).size(), folder);
    return true;
  }
  return false;
}

}  // namespace

KPSStatus executeModifier(const std::string& kpsxPath, bool isUninstall, bool fromWorkflow) {
  ruxe::XMLParser parser(Logger::getInstance());
  if (!parser.initWithXMLPath(kpsxPath)) {
    log::error("Failed to load the package installation file %s for its modifier",
               kpsxPath.c_str());
    return KPS_STATUS_PACKAGE_FILE_UNREADABLE;
  }
  const ModifierQueries& queries = isUninstall ? kUninstallQueries : kInstallQueries;
  if (!parser.nodeExistsXQuery(queries.executable)) return KPS_STATUS_SUCCESS;
  std::string program;
  (void)parser.stringValueForXQuery(queries.executable, program);  // the node exists
  std::vector<std::string> arguments;
  (void)parser.stringValueListForXQuery(queries.arguments, arguments, nullptr);  // none: empty
  if (!expandToken(program)) {
    std::string folder = kpsxPath;
    (void)ruxe::FileUtils::getParentPath(folder);  // kpsxPath is not empty: it was loaded
    program = folder + "/" + program;
  }
  if (updateInProgress && fromWorkflow) arguments.push_back(kUpdateArgument);
  log::info("Running the %s modifier %s", isUninstall ? "uninstall" : "install", program.c_str());
  std::int64_t exitStatus = -1;
  const bool ran = ruxe::ProcessUtils::launchProcess(program, arguments, nullptr, true,
                                                     &exitStatus, false, nullptr);
  if (ran && exitStatus == 0) return KPS_STATUS_SUCCESS;
  KPSInstallResult& result = KPSInstallResult::getInstance();
  result.setParam(kParamFailedCustomHookPath, program.c_str());
  result.setParamInt(kParamFailedCustomHookRetCode, static_cast<int>(exitStatus));
  log::error("The modifier %s %s (exit status %lld)", program.c_str(),
             ran ? "failed" : "could not be started", static_cast<long long>(exitStatus));
  return KPS_STATUS_ERROR;
}

}  // namespace kps
