#pragma once
// The settings of the simulated machine: the one place that reads the environment.
//
// Every setting is read with secure_getenv on each call (tests change them between cases), so a
// set-user-ID process ignores them. They describe the machine the library runs on, never its
// behaviour:
//   KPS_ROOT          folder that stands for "/" of the macOS machine (default "/").
//   KPS_CONSOLE_USER  name of the console user (default: the user who owns the process).
//   KPS_OS_VERSION    macOS version that package variants are matched against (default "14.0").
//   LANGUAGE, LC_ALL, LANG  preferred languages, in that order of precedence; LC_ALL, else LANG,
//                     also names the current locale.
//   KPS_FREE_BYTES    free bytes reported for every volume (default: the real free space).
//   KPS_AUTHORIZED    "1" grants authorization to a process that is not root.
//   KPS_PROGRAM_PATH  macOS path of the running program's executable (default: the real one).
//   KPS_CLIENT_KEY    the key the package downloads send to the content service (default: the
//                     downloader's built-in value).
//   https_proxy, http_proxy, no_proxy (lower case first, then upper case)  system proxy settings.
// Any thread may call these functions; none blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kps::platform {

inline constexpr const char* kDefaultOsVersion = "14.0";

// KPS_ROOT as given, or an empty text when unset or empty.
std::string rootSetting();

// KPS_CONSOLE_USER, or an empty text when unset or empty.
std::string consoleUserSetting();

// KPS_OS_VERSION, or kDefaultOsVersion.
std::string osVersionText();

// Preferred languages, most preferred first: the ":"-separated entries of LANGUAGE, then LC_ALL,
// then LANG. Empty entries and "C"/"POSIX" are left out; encodings (".UTF-8") and modifiers
// ("@euro") are stripped, so "de_DE.UTF-8" gives "de_DE".
std::vector<std::string> preferredLanguages();

// The current locale's identifier: LC_ALL, else LANG, with encoding and modifier stripped
// ("ar_MA.UTF-8" gives "ar_MA"); an empty text when neither is set.
std::string currentLocaleSetting();

// KPS_FREE_BYTES as a byte count; nothing when unset or not a valid unsigned decimal number.
std::optional<std::uint64_t> freeBytesOverride();

// True when KPS_AUTHORIZED is "1".
bool authorizedOverride();

// KPS_PROGRAM_PATH (a macOS path on the simulated machine), or an empty text when unset.
std::string programPathSetting();

// KPS_CLIENT_KEY, or an empty text when unset.
std::string clientKeySetting();

// Proxy settings; an empty text when unset.
std::string httpsProxySetting();
std::string httpProxySetting();
std::string noProxySetting();

}  // namespace kps::platform
