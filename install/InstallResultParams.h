#pragma once
// Where the installation engine's utilities store named result parameters
// ("LockedFilesWithProcesses", "LockedProcesses"). The workflows hand in an adapter over their
// install result; the utilities never reach up to it themselves. One thread at a time.

namespace kps {

inline constexpr const char* kResultLockedFilesWithProcesses = "LockedFilesWithProcesses";
inline constexpr const char* kResultLockedProcesses = "LockedProcesses";

class InstallResultParams {
 public:
  virtual ~InstallResultParams() = default;
  // Stores value under name, replacing an older value.
  virtual void setParam(const char* name, const char* value) = 0;
};

}  // namespace kps
