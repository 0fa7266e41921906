#pragma once
// Test helpers that start the loopback fixtures of tests/fixtures: the content server (cdn), the
// proxy, and the TLS material (a certificate authority made at test time and an untrusted
// certificate). Servers bind 127.0.0.1 on a port the system picks; each helper owns its child
// process, which ends when the helper closes the child's stdin (destructor), so no signal is sent.
// Files (configuration, logs, certificates) live in a folder the caller gives, normally inside the
// test's fresh root.

#include <map>
#include <string>
#include <vector>

namespace kpstest {

// One child fixture process with its stdin held open; ends it on destruction.
class FixtureProcess {
 public:
  FixtureProcess() = default;
  ~FixtureProcess();
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  // Starts argv and waits (with a deadline) for its "PORT <n>" line; false on failure.
  bool start(const std::vector<std::string>& argv);
  void stop();
  int port() const { return port_; }

 private:
  int pid_ = -1;
  int stdinFd_ = -1;
  int stdoutFd_ = -1;
  int port_ = 0;
};

// One served file of the content server.
struct CdnFile {
  std::string source;           // real path of the bytes
  std::string etag = "\"v1\"";  // "" = no ETag header
  std::map<std::string, std::string> headers;
};

// One scripted rule (see tests/fixtures/cdn/cdn_server.py); `json` holds the rule's other members
// as JSON text without braces, e.g. "\"status\": 503, \"headers\": {\"Retry-After\": \"2\"}".
struct CdnRule {
  std::string id;
  std::string path;
  std::string action;
  std::string method = "*";
  int count = -1;   // -1 = every matching request
  int ranged = -1;  // -1 any, 0 only without Range, 1 only with Range
  std::string json;
};

// A logged request of the content server or the proxy.
struct LoggedRequest {
  std::string method;
  std::string path;                            // path (cdn) or target (proxy)
  std::map<std::string, std::string> headers;  // names as sent
  std::string rule;                            // cdn: the rule id that answered; proxy: the verdict
  std::string domain;                          // proxy NTLM: decoded account domain
  std::string user;                            // proxy NTLM: decoded user
  int port = 0;                                // cdn: the port of the server that answered
  int peerPort = 0;  // cdn: the client's port (one per connection the server accepted)
  // Header value by name without regard to case ("" when absent).
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class CdnServer {
 public:
  // `folder` receives config.json and requests.log. With certFile/keyFile the server speaks TLS.
  explicit CdnServer(std::string folder);
  bool start(const std::string& certFile = "", const std::string& keyFile = "");
  int port() const { return process_.port(); }
  std::string url(const std::string& path, bool https = false) const;

  void addFile(const std::string& path, const CdnFile& file);
  void addRule(const CdnRule& rule);
  void clearRules();
  // Writes the configuration atomically; the running server picks it up at its next request.
  void publish();
  std::vector<LoggedRequest> requests() const;

 private:
  std::string folder_;
  std::map<std::string, CdnFile> files_;
  std::vector<CdnRule> rules_;
  int generation_ = 0;
  FixtureProcess process_;
};

class ProxyServer {
 public:
  explicit ProxyServer(std::string folder);
  // Basic authentication when user is not empty; NTLM handshake when ntlm.
  bool start(const std::string& user = "", const std::string& password = "", bool ntlm = false);
  int port() const { return process_.port(); }
  std::string address() const;  // "http://127.0.0.1:<port>"
  std::vector<LoggedRequest> requests() const;

 private:
  std::string folder_;
  FixtureProcess process_;
};

// Certificates made in `folder` by tests/fixtures/tls/make_certs.sh.
struct TlsMaterial {
  std::string caFile, serverCert, serverKey, untrustedCert, untrustedKey;
  bool make(const std::string& folder);
};

// Writes `size` bytes of seeded pseudo-random data to path; returns the bytes.
std::string writeRandomFile(const std::string& path, std::size_t size, unsigned seed);

}  // namespace kpstest
