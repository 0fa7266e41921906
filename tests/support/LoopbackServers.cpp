/*
 * Runs the Python CDN and proxy fixtures as child processes and lets tests steer and observe them
 * through files. FixtureProcess spawns a script, learns its port from a line on its stdout and
 * ends it by closing its stdin. The CDN's files and rules are collected in memory and reach the
 * server as a JSON file written by publish, so changes made after start need another publish. Both
 * servers log one JSON object per line, which readLog turns into LoggedRequest values. The rest
 * makes certificates with a shell script and files of repeatable random bytes.
 */
#include "tests/support/LoopbackServers.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "tests/support/TestRoot.h"

// Handed to the spawned children so that they inherit the test's environment, PATH included.
extern char** environ;

namespace kpstest {
namespace {

constexpr int kStartDeadlineMs = 20000;
constexpr const char* kPython = "python3";

std::string fixturePath(const std::string& relative) {
  return std::string(KPS_SOURCE_DIR) + "/tests/fixtures/" + relative;
}

std::string lower(std::string text) {
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char above 0x7f may have.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string jsonEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // An escape is six characters and the terminator makes seven, so eight bytes suffice.
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

// A tiny reader for the flat JSON lines the fixtures log: string members, one level of nested
// string objects ("headers") and integers.
class JsonLine {
 public:
  explicit JsonLine(const std::string& text) : text_(text) {}
  // Fills flat with strings and bare words, both as text. For {"port": 80, "headers": {"A": "b"}}
  // flat gets port = "80" and nested gets A = "b". The key of a nested object is not kept, so the
  // caller must expect a single one per line; a later one would replace it.
  void parseObject(std::map<std::string, std::string>* flat,
                   std::map<std::string, std::string>* nested) {
    skip();
    if (!take('{')) return;
    while (true) {
      skip();
      if (take('}')) return;
      const std::string key = string();
      skip();
      take(':');
      skip();
      if (peek() == '{') {
        std::map<std::string, std::string> inner;
        // Passing no nested map drops objects deeper than one level, though they are still read
        // past.
        parseObject(&inner, nullptr);
        if (nested) *nested = inner;
      } else if (peek() == '"') {
        (*flat)[key] = string();
      } else {
        std::string word;
        while (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '}')
          word += text_[pos_++];
        (*flat)[key] = word == "null" ? std::string() : word;
      }
      skip();
      take(',');
    }
  }

 private:
  // Answers a zero character at the end of the text, so take() of any punctuation fails there
  // instead of reading beyond it.
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  void skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }
  std::string string() {
    std::string out;
    if (!take('"')) return out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      char c = text_[pos_++];
      if (c == '\\' && pos_ < text_.size()) {
        const char e = text_[pos_++];
        if (e == 'u' && pos_ + 4 <= text_.size()) {
          out += static_cast<char>(std::stoi(text_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          continue;
        }
        // A quote, a backslash or a slash after the backslash stands for itself.
        c = e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
      }
      out += c;
    }
    take('"');
    return out;
  }
  // A reference, not a copy: the line must outlive the reader, as it does in readLog.
  const std::string& text_;
  std::size_t pos_ = 0;
};

// A log that does not exist yet gives an empty list, because the stream fails on the first
// getline. The two fixtures name the same things differently, so proxy selects "target" and
// "verdict" over "path" and "rule".
std::vector<LoggedRequest> readLog(const std::string& path, bool proxy) {
  std::vector<LoggedRequest> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::map<std::string, std::string> flat;
    LoggedRequest request;
    JsonLine(line).parseObject(&flat, &request.headers);
    // Looking up a missing key with [] yields an empty string, so absent members end up as empty
    // text and absent ports as 0.
    request.method = flat["method"];
    request.path = proxy ? flat["target"] : flat["path"];
    request.rule = proxy ? flat["verdict"] : flat["rule"];
    request.domain = flat["domain"];
    request.user = flat["user"];
    request.port = flat["port"].empty() ? 0 : std::atoi(flat["port"].c_str());
    request.peerPort = flat["peer"].empty() ? 0 : std::atoi(flat["peer"].c_str());
    out.push_back(request);
  }
  return out;
}

}  // namespace

// Names compare without regard to case. An absent header and an empty one both give ""; hasHeader
// tells them apart.
std::string LoggedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (lower(key) == lower(name)) return value;
  }
  return std::string();
}

bool LoggedRequest::hasHeader(const std::string& name) const {
  for (const auto& entry : headers) {
    if (lower(entry.first) == lower(name)) return true;
  }
  return false;
}

FixtureProcess::~FixtureProcess() { stop(); }

bool FixtureProcess::start(const std::vector<std::string>& argv) {
  int in[2];
  int out[2];
  // Close-on-exec keeps the parent's pipe ends out of the child, while the dup2 copies made below
  // stay open there. If the child inherited the write end of its own stdin, closing ours would
  // never give it end of file and stop() would wait forever.
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // Stored before the result is checked, so that stop() closes both ends when the spawn failed.
  // pid_ is set only after a success, leaving no child to wait for otherwise.
  stdinFd_ = in[1];
  stdoutFd_ = out[0];
  if (rc != 0) {
    stop();
    return false;
  }
  pid_ = pid;
  std::string line;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartDeadlineMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{stdoutFd_, POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    // The deadline may pass between the loop's test and this call, and a negative timeout would
    // make poll wait without limit, hence at least 1 ms.
    if (poll(&fd, 1, std::max(left, 1)) <= 0) continue;
    char c;
    // Reading a byte at a time takes nothing beyond the line's end. End of file means the fixture
    // quit before naming a port.
    if (::read(stdoutFd_, &c, 1) != 1) break;
    if (c == '\n') {
      // Matches only at the start of the line; "PORT 8080" gives 8080 from the sixth character on.
      // Other lines are discarded.
      if (line.rfind("PORT ", 0) == 0) {
        port_ = std::atoi(line.c_str() + 5);
        return port_ > 0;
      }
      line.clear();
    } else {
      line += c;
    }
  }
  stop();
  return false;
}

// The order matters: stdin must be closed before the wait, which has no time limit and relies on
// the fixture ending by itself. Each member is reset, so a second call, such as the destructor's
// after an explicit stop, does nothing.
void FixtureProcess::stop() {
  if (stdinFd_ >= 0) ::close(stdinFd_);  // the fixture ends when its stdin closes
  stdinFd_ = -1;
  if (pid_ > 0) {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (stdoutFd_ >= 0) ::close(stdoutFd_);
  stdoutFd_ = -1;
  port_ = 0;
}

CdnServer::CdnServer(std::string folder) : folder_(std::move(folder)) {}

bool CdnServer::start(const std::string& certFile, const std::string& keyFile) {
  makeFolders(folder_);
  // The configuration has to exist before the server is launched with its path.
  publish();
  std::vector<std::string> argv = {kPython,    fixturePath("cdn/cdn_server.py"),
                                   "--config", folder_ + "/config.json",
                                   "--log",    folder_ + "/requests.log"};
  if (!certFile.empty()) {
    argv.insert(argv.end(), {"--cert", certFile, "--key", keyFile});
  }
  return process_.start(argv);
}

// The flag only picks the scheme; it does not check whether the server was started with a
// certificate.
std::string CdnServer::url(const std::string& path, bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

void CdnServer::addFile(const std::string& path, const CdnFile& file) { files_[path] = file; }
void CdnServer::addRule(const CdnRule& rule) { rules_.push_back(rule); }
void CdnServer::clearRules() { rules_.clear(); }

// Writes the whole state each time, not just what changed, so removed rules vanish from the
// server's configuration as well.
void CdnServer::publish() {
  std::ostringstream json;
  json << "{\"generation\": " << ++generation_ << ", \"files\": {";
  bool first = true;
  for (const auto& [path, file] : files_) {
    if (!first) json << ", ";
    first = false;
    json << "\"" << jsonEscape(path) << "\": {\"source\": \"" << jsonEscape(file.source) << "\"";
    if (!file.etag.empty()) json << ", \"etag\": \"" << jsonEscape(file.etag) << "\"";
    json << ", \"headers\": {";
    bool firstHeader = true;
    for (const auto& [name, value] : file.headers) {
      if (!firstHeader) json << ", ";
      firstHeader = false;
      json << "\"" << jsonEscape(name) << "\": \"" << jsonEscape(value) << "\"";
    }
    json << "}}";
  }
  json << "}, \"rules\": [";
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    const CdnRule& rule = rules_[i];
    if (i) json << ", ";
    json << "{\"id\": \"" << jsonEscape(rule.id) << "\", \"path\": \"" << jsonEscape(rule.path)
         << "\", \"action\": \"" << jsonEscape(rule.action) << "\", \"method\": \""
         << jsonEscape(rule.method) << "\"";
    // Negative means unset for count and ranged, and the member is then left out; a ranged of 0 is
    // written as false.
    if (rule.count >= 0) json << ", \"count\": " << rule.count;
    if (rule.ranged >= 0) json << ", \"ranged\": " << (rule.ranged ? "true" : "false");
    // Pasted in unescaped, so it must already be valid JSON members without the surrounding
    // braces, for example "size": 10.
    if (!rule.json.empty()) json << ", " << rule.json;
    json << "}";
  }
  json << "]}\n";
  // Rename over the old file so the server never reads half a configuration; the generation
  // makes every published file differ, and a fresh name per generation changes the mtime too.
  const std::string temporary = folder_ + "/config.json.new";
  writeFile(temporary, json.str());
  std::rename(temporary.c_str(), (folder_ + "/config.json").c_str());
}

std::vector<LoggedRequest> CdnServer::requests() const {
  return readLog(folder_ + "/requests.log", false);
}

ProxyServer::ProxyServer(std::string folder) : folder_(std::move(folder)) {}

bool ProxyServer::start(const std::string& user, const std::string& password, bool ntlm) {
  makeFolders(folder_);
  std::vector<std::string> argv = {kPython, fixturePath("proxy/proxy_server.py"), "--log",
                                   folder_ + "/proxy.log"};
  // Without a user name the password is ignored and no credentials are passed.
  if (!user.empty()) argv.insert(argv.end(), {"--user", user, "--password", password});
  if (ntlm) argv.push_back("--ntlm");
  return process_.start(argv);
}

std::string ProxyServer::address() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::vector<LoggedRequest> ProxyServer::requests() const {
  return readLog(folder_ + "/proxy.log", true);
}

// Runs the script to its end and sets the paths only when it exits with 0; after a failure the
// members keep their former values.
bool TlsMaterial::make(const std::string& folder) {
  FixtureProcess unused;
  makeFolders(folder);
  pid_t pid = -1;
  const std::string script = fixturePath("tls/make_certs.sh");
  char* args[] = {const_cast<char*>("sh"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(folder.c_str()), nullptr};
  if (posix_spawnp(&pid, "sh", nullptr, nullptr, args, environ) != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  caFile = folder + "/ca.pem";
  serverCert = folder + "/server.pem";
  serverKey = folder + "/server.key";
  untrustedCert = folder + "/untrusted.pem";
  untrustedKey = folder + "/untrusted.key";
  return true;
}

// The generator's sequence is fixed by the C++ standard, so equal size and seed give equal bytes
// on every run. The content is returned for comparison with what a test downloads.
std::string writeRandomFile(const std::string& path, std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator() & 0xff);
  writeFile(path, data);
  return data;
}

}  // namespace kpstest
