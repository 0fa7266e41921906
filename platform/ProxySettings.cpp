/*
 * Picks the proxy for a URL from a snapshot of the settings. The URL is split into a lower-case
 * scheme and host, the scheme selects the proxy, and the host is then held against the no-proxy
 * list, which can overrule that choice. An empty result means a direct connection.
 */
#include "platform/ProxySettings.h"

#include <algorithm>
#include <cctype>

#include "platform/Settings.h"

namespace kps::platform {
namespace {

std::string lowerCase(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Scheme and host of an absolute URL ("" when it has no "://").
void splitUrl(const std::string& url, std::string* scheme, std::string* host) {
  const std::size_t mark = url.find("://");
  if (mark == std::string::npos) return;
  *scheme = lowerCase(url.substr(0, mark));
  std::string rest = url.substr(mark + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = rest.rfind('@');
  if (at != std::string::npos) rest.erase(0, at + 1);
  // A bracketed IPv6 address contains colons, so it is taken up to the bracket instead of the
  // first colon: "[::1]:80" gives "::1".
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    *host = lowerCase(rest.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    return;
  }
  *host = lowerCase(rest.substr(0, rest.find(':')));
}

}  // namespace

ProxySettings readSystemProxySettings() {
  ProxySettings settings;
  settings.httpsProxy = trim(httpsProxySetting());
  settings.httpProxy = trim(httpProxySetting());
  settings.noProxy = trim(noProxySetting());
  return settings;
}

bool hostMatchesNoProxy(const std::string& noProxy, const std::string& host) {
  const std::string name = lowerCase(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    const std::size_t comma = noProxy.find(',', start);
    const std::size_t end = comma == std::string::npos ? noProxy.size() : comma;
    std::string entry = lowerCase(trim(noProxy.substr(start, end - start)));
    if (entry == "*") return true;
    // A port in the entry is not compared; the host decides.
    if (!entry.empty() && entry.front() != '[') entry = entry.substr(0, entry.find(':'));
    if (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (!entry.empty()) {
      if (name == entry) return true;
      if (name.size() > entry.size() &&
          name.compare(name.size() - entry.size(), entry.size(), entry) == 0 &&
          name[name.size() - entry.size() - 1] == '.') {
        return true;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string proxyForUrl(const ProxySettings& settings, const std::string& url) {
  std::string scheme;
  std::string host;
  splitUrl(url, &scheme, &host);
  // For other schemes host merely gives the reference something to bind to; the next line returns
  // before it is used.
  const std::string& proxy =
      scheme == "https" ? settings.httpsProxy : (scheme == "http" ? settings.httpProxy : host);
  if (scheme != "https" && scheme != "http") return std::string();
  if (proxy.empty() || host.empty()) return std::string();
  if (hostMatchesNoProxy(settings.noProxy, host)) return std::string();
  return proxy;
}

}  // namespace kps::platform
