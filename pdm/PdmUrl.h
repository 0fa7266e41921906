#pragma once
// URL texts of the package download manager: the origin (scheme, host, port) that decides where
// the client key and credentials may go, the resolution of relative asset and validation paths
// against the manifest's folder, and the form in which URLs are logged (without their query).
//
// Pure functions on texts; any thread.

#include <string>

namespace velmo::PackageDownloadManager {

// "scheme://host:port" in lower case with the scheme's default port made explicit, for http and
// https URLs. Empty for anything else, and for an authority that carries user information
// ("user@host"), so that such a URL never matches a configured origin.
std::string urlOrigin(const std::string& url);

// True for an absolute http or https URL (scheme compared without regard to case).
bool isHttpUrl(const std::string& url);

// True when the text names a scheme ("name://...") that is not http or https.
bool hasForeignScheme(const std::string& url);

// base and relative joined with exactly one "/" between them (the relative text's leading "/"
// characters dropped, base's trailing ones too); relative alone when base is empty.
std::string joinUrl(const std::string& base, const std::string& relative);

// The URL without its query string and fragment, for log lines and error records.
std::string urlForLog(const std::string& url);

}  // namespace velmo::PackageDownloadManager
