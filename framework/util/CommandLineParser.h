#pragma once
// Turns a process's argument vector into a map of "--name=value" options.
//
// argv[0] (the program path) is ignored and arguments starting with "-psn" (added by the system's
// application launcher) are skipped. A malformed or repeated option is reported in the log and
// skipped; the first value given for a name stays. Used by the application description reader and
// the installation engine on the process's own arguments. A plain object for one thread at a time.

#include <map>
#include <string>

namespace ruxe {

class AbstractLogger;

class CommandLineParser {
 public:
  CommandLineParser() = default;

  // Logs through logger (not owned; null, the default, logs nothing).
  void setLogger(AbstractLogger* logger) { logger_ = logger; }

  // Adds the options of argv[1] .. argv[argc-1] to the map (which is not cleared first). False
  // only when argc is below 1 or argv is null; null entries are skipped.
  [[nodiscard]] bool parse(int argc, const char** argv);

  // key is the name without "--".
  bool hasArgument(const std::string& key) const;
  // out = the value of key; out untouched when key is absent.
  void getArgumentValue(const std::string& key, std::string& out) const;

  // Name (without "--") -> value (the text after the first "=").
  const std::map<std::string, std::string>& arguments() const { return arguments_; }

 private:
  std::map<std::string, std::string> arguments_;
  AbstractLogger* logger_ = nullptr;
};

}  // namespace ruxe
