#pragma once
// The rules a package's placed files follow, whatever kind of asset brought them (a zip archive
// extracted by UnzipHandler or the "assets" folder of a disk image):
//  - an item keeps only its permission bits: no set-user-ID, set-group-ID or sticky bit, since
//    packages are placed as root and such a bit would hand root to whoever runs the file;
//  - a symbolic link must stay inside the package's folder: a relative target whose ".."
//    components all come first and climb no higher than the link's own folder. A link to an
//    absolute path, or one that climbs out, is refused.
// Free functions without state; any thread.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace ruxe {

// The mode bits an asset's item keeps.
inline constexpr mode_t kAssetModeBits = 0777;

// True when a link whose target text is target, lying depth folders below the package's folder,
// stays inside that folder.
[[nodiscard]] bool assetLinkStaysInside(const std::string& target, std::size_t depth);

// Applies the rules to the tree below folder (the folder itself included), walking by
// descriptors and never following a link: every file and folder whose mode has bits beyond
// kAssetModeBits loses them; a link that leaves the tree fails the call (*refused := its path).
// False also when a folder cannot be read or a mode not changed (*refused := that path).
[[nodiscard]] bool applyAssetRulesToTree(const std::string& folder, std::string* refused);

}  // namespace ruxe
