#pragma once
// Distributed notifications between the programs of the installer family, standing in for the
// platform's notification center: a posted notification is a small file in
// "<root>/tmp/kps-notifications/" (the folder is made, sticky and writable by all, like "/tmp"),
// written whole under a temporary name and renamed into place, so a receiver never reads half a
// notification. A receiver watches the folder for notifications posted after it started.
//
// File content: the name and the object, one per line. File name: "<seconds>.<nanoseconds>-<pid>-
// <counter>.note", so names sort in posting order within one process.
// Any thread may call; nothing blocks beyond the file system.

#include <string>
#include <vector>

namespace kps::platform {

inline constexpr const char* kNotificationFolder = "/tmp/kps-notifications";

struct Notification {
  std::string name;
  std::string object;
};

// Posts the notification to every session. 0, or the errno of the failure.
[[nodiscard]] int postNotification(const std::string& name, const std::string& object);

// Sees the notifications posted after it was made. One thread uses an object.
class NotificationWatcher {
 public:
  NotificationWatcher();
  // The notifications that arrived since the last call (or since construction), oldest first.
  std::vector<Notification> take();

 private:
  std::vector<std::string> seen_;  // file names already there or already taken, sorted
};

}  // namespace kps::platform
