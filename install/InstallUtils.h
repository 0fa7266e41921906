#pragma once
// Folder utilities of the installation engine. The folder test, folder creation with owner,
// group and mode, and the reset of the installer application's folder modes are needed by the
// library reference's creation too, so they live below it, in libref/FolderUtils.h, and are
// reached through this header.

#include "libref/FolderUtils.h"
