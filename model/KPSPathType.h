#pragma once
// The folder kind of a library reference and of a package set. The values are stored and passed
// across the library's interface; never renumber them.

#include <cstdint>

namespace kps {

enum KPSPathType : std::uint32_t {
  KPS_PATH_TYPE_VQL = 0,     // the installer application's common-files folder
  KPS_PATH_TYPE_VCA = 1,     // the desktop application's folder
  KPS_PATH_TYPE_VHT = 2,     // the shared desktop components' folder
  KPS_PATH_TYPE_CUSTOM = 3,  // a folder given by the caller or the description
};

}  // namespace kps
