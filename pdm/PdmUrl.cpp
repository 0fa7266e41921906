/*
 * URLs are handled here as plain text, without decoding or network access. The scheme reader
 * decides whether a text counts as http, https, foreign or scheme-less, and the origin builder
 * relies on that verdict before it cuts out host and port. An empty result stands for "no usable
 * origin".
 */
#include "pdm/PdmUrl.h"

#include <cctype>

namespace velmo::PackageDownloadManager {
namespace {

constexpr const char* kSchemeSeparator = "://";
constexpr const char* kHttpDefaultPort = "80";
constexpr const char* kHttpsDefaultPort = "443";

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string schemeOf(const std::string& url) {
  const std::size_t separator = url.find(kSchemeSeparator);
  if (separator == std::string::npos || separator == 0) return std::string();
  for (std::size_t i = 0; i < separator; ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::string();
  }
  return lower(url.substr(0, separator));
}

}  // namespace

bool isHttpUrl(const std::string& url) {
  const std::string scheme = schemeOf(url);
  return scheme == "http" || scheme == "https";
}

bool hasForeignScheme(const std::string& url) {
  const std::string scheme = schemeOf(url);
  return !scheme.empty() && scheme != "http" && scheme != "https";
}

std::string urlOrigin(const std::string& url) {
  if (!isHttpUrl(url)) return std::string();
  const std::string scheme = schemeOf(url);
  const std::size_t start = url.find(kSchemeSeparator) + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string authority =
      lower(url.substr(start, end == std::string::npos ? std::string::npos : end - start));
  if (authority.empty() || authority.find('@') != std::string::npos) return std::string();
  std::string host = authority;
  std::string port;
  // An IPv6 host has colons of its own, so a colon counts as the port separator only after the
  // closing bracket. "[::1]" keeps no port, while "[::1]:8080" splits into "[::1]" and "8080".
  const std::size_t colon = authority.rfind(':');
  const std::size_t bracket = authority.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::string();
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::string();
  }
  if (port.empty()) port = scheme == "https" ? kHttpsDefaultPort : kHttpDefaultPort;
  return scheme + kSchemeSeparator + host + ":" + port;
}

std::string joinUrl(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  std::size_t from = 0;
  while (from < relative.size() && relative[from] == '/') ++from;
  std::string head = base;
  while (!head.empty() && head.back() == '/') head.pop_back();
  return head + "/" + relative.substr(from);
}

std::string urlForLog(const std::string& url) {
  const std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

}  // namespace velmo::PackageDownloadManager
