#pragma once
// Extended attributes: the Linux stand-in for the file metadata that macOS keeps as extended
// attributes (Finder info, resource forks, attributes unpacked from AppleDouble files). Every name
// given here lives in the "user." namespace on Linux: "com.apple.FinderInfo" is stored as
// "user.com.apple.FinderInfo".
//
// The calls work on an open descriptor, so they never follow a symbolic link that someone put in
// place of the file. Any thread may call them; each blocks only for the system call.

#include <cstddef>
#include <string>
#include <vector>

namespace kps::platform {

inline constexpr const char* kXattrNamespacePrefix = "user.";

enum class XattrResult : int {
  kOk = 0,
  kUnsupported = 1,  // the file system holds no user extended attributes
  kFailed = 2,       // any other failure; the reason is in the error text
};

// Sets name (without the namespace prefix) to value on the open file fd. error := strerror text
// on failure, untouched on success.
[[nodiscard]] XattrResult setExtendedAttribute(int fd, const std::string& name, const void* value,
                                               std::size_t size, std::string& error);

// Reads name (without the prefix) of the file at path, not following a final symbolic link.
// False, value untouched, when it is absent or cannot be read.
[[nodiscard]] bool getExtendedAttribute(const std::string& path, const std::string& name,
                                        std::vector<unsigned char>& value);

// Removes name (without the prefix) from the item name below the folder descriptor dirFd
// (AT_FDCWD for a path), never through a final symbolic link: a link carries no such attribute
// and is left alone (ELOOP). 0, or the errno (ENODATA when the attribute was not there).
[[nodiscard]] int removeExtendedAttributeAt(int dirFd, const std::string& name,
                                            const std::string& attribute);

// Names (without the prefix) of the "user." attributes of the file at path, not following a final
// symbolic link; empty when there are none or they cannot be listed.
std::vector<std::string> listExtendedAttributes(const std::string& path);

}  // namespace kps::platform
