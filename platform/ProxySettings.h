#pragma once
// System proxy settings for outgoing HTTP requests.
//
// The settings come from the variables https_proxy, http_proxy and no_proxy (lower case first, then
// upper case), read through platform/Settings.h. A snapshot is immutable: callers take a copy (or a
// shared pointer) and read it from any thread. Nothing here caches: every call of
// readSystemProxySettings() reads the settings of that moment, so a holder refreshes by asking
// again.
//
// Thread rule: every function may be called from any thread.

#include <string>

namespace kps::platform {

// One snapshot of the system proxy configuration. Empty texts mean "not configured".
struct ProxySettings {
  std::string httpsProxy;  // proxy for https URLs ("host:port" or "http://host:port")
  std::string httpProxy;   // proxy for http URLs
  std::string noProxy;     // comma-separated host names / domain suffixes / "*" that go direct
};

// Reads the settings of this moment. Never fails: unset variables give empty texts.
[[nodiscard]] ProxySettings readSystemProxySettings();

// The proxy to use for `url` ("" = connect directly): https URLs use httpsProxy, http URLs
// httpProxy; a host matched by noProxy (exact name, a ".suffix" or "suffix" domain match, or "*")
// goes direct. The result is given to the HTTP client as its explicit proxy.
[[nodiscard]] std::string proxyForUrl(const ProxySettings& settings, const std::string& url);

// True when `host` matches one entry of the comma-separated `noProxy` list.
[[nodiscard]] bool hostMatchesNoProxy(const std::string& noProxy, const std::string& host);

}  // namespace kps::platform
