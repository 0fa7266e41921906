/*
 * Copies the host's arguments into a caller's array of limited size and releases those copies
 * again.
 */
#include "platform/ProcessArguments.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/HostArguments.h"

namespace kps {

void utilGetProcessArguments(int& argc, char** argv, int capacity, bool* truncated) {
  argc = 0;
  if (truncated != nullptr) *truncated = false;
  if (argv == nullptr || capacity < 1) return;
  const std::vector<std::string> arguments = platform::hostArguments();
  const std::size_t room = static_cast<std::size_t>(capacity);
  // With 5 arguments and a capacity of 3, count is 3 and truncated becomes true; no null entry is
  // written after the last.
  const std::size_t count = arguments.size() < room ? arguments.size() : room;
  if (truncated != nullptr) *truncated = arguments.size() > room;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& text = arguments[i];
    char* copy = new char[text.size() + 1];
    std::memcpy(copy, text.c_str(), text.size() + 1);
    argv[i] = copy;
  }
  argc = static_cast<int>(count);
}

void utilFreeProcessArguments(int argc, char** argv) {
  if (argv == nullptr) return;
  for (int i = 0; i < argc; ++i) {
    delete[] argv[i];
    // delete[] on null does nothing, so a second call on the same array frees nothing twice.
    argv[i] = nullptr;
  }
}

}  // namespace kps
