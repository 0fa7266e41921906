#pragma once
// Authorization and the privileged helper tool, standing in for the platform's authorization
// services and its job blessing. An authorization holds the rights granted to it; a right is
// granted when the process runs as root or the machine setting KPS_AUTHORIZED is "1"
// (platform/Settings.h). Blessing a helper tool copies it from the running program's bundle
// ("<bundle>/Contents/Library/LaunchServices/<label>") to
// "<root>/Library/PrivilegedHelperTools/<label>" (mode 0544, owner root when we are root) and
// starts it as a child that is not waited for. Both the tool in the bundle and the installed copy
// must pass checkTrustedProgram (platform/TrustedProgram.h).
// An Authorization is used by one thread at a time; the functions may be called from any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Env.h"

namespace kps::platform {

using OSStatus = std::int32_t;
inline constexpr OSStatus kAuthorizationSuccess = 0;
inline constexpr OSStatus kAuthorizationInvalidRef = -60002;
inline constexpr OSStatus kAuthorizationDenied = -60005;

inline constexpr const char* kPrivilegedHelperToolsFolder = "/Library/PrivilegedHelperTools";
inline constexpr const char* kBundleHelperToolsFolder = "/Contents/Library/LaunchServices/";
inline constexpr mode_t kHelperToolMode = 0544;

class Authorization {
 public:
  Authorization() = default;
  Authorization(const Authorization&) = delete;
  Authorization& operator=(const Authorization&) = delete;
  bool hasRight(const std::string& right) const;

 private:
  friend OSStatus copyAuthorizationRight(Authorization&, const std::string&, std::uint32_t);
  std::vector<std::string> rights_;
};

// Owns an authorization; freed when it goes (there is no separate free call to forget).
using AuthorizationRef = std::unique_ptr<Authorization>;

// A new authorization without rights.
[[nodiscard]] OSStatus createAuthorization(AuthorizationRef& out);

// Asks for one right with the given flags (interaction, extension, pre-authorization: all
// accepted). kAuthorizationSuccess when granted, kAuthorizationDenied otherwise.
[[nodiscard]] OSStatus copyAuthorizationRight(Authorization& authorization,
                                              const std::string& right, std::uint32_t flags);

// Installs and starts the helper tool of label with an authorization that holds right. False,
// with a reason in error, when the right is missing, the running program has no such tool, a
// tool fails the trust check, or a copy or start step fails.
[[nodiscard]] bool blessHelperTool(const std::string& label, const Authorization& authorization,
                                   const std::string& right, std::string& error,
                                   Env& env = defaultEnv());

}  // namespace kps::platform
