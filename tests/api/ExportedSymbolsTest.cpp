// The dynamic symbol table of libkps.so holds the exported kps_ names and nothing else.

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

const std::set<std::string> kExportedNames = {
    "kps_createLibraryRef",
    "kps_freeLibraryRef",
    "kps_freeLiraryRef",
    "kps_freeString",
    "kps_getInstalledPackagesInfo",
    "kps_getCurrentPackagesVersion",
    "kps_getAppletRegistrationInfo",
    "kps_getAppletRelationshipInfo",
    "kps_getAppletAndPackageInfo",
    "kps_getCurrentCRXVersion",
    "kps_startWorkflow",
    "kps_selfUpdateCheck",
    "kps_getInstallStatus",
    "kps_syncFromPathToPath",
    "kps_syncFromPathToSFZ",
    "kps_syncMRBToSFZ",
    "kps_uninstallVQLFromVQLCleanerTool",
    "kps_uninstallVQLUsingVQLCleanerTool",
    "kps_uninstallVCACFromVCACCleanerTool",
    "kps_uninstallVHTUsingVHTCleanerTool",
    "kps_moveVQLFromOldLocationToAppUtilitiesIfRequired",
};

// Set once every export is built: from then on a missing name fails the test as well.
constexpr bool kRequireAllExports = true;

// Names of the defined, globally visible symbols in the .dynsym section of an ELF64 file.
bool readDefinedDynamicSymbols(const std::string& path, std::vector<std::string>& names,
                               std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "cannot open " + path;
    return false;
  }
  const std::vector<char> image((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (image.size() < sizeof(Elf64_Ehdr) || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0 ||
      image[EI_CLASS] != ELFCLASS64) {
    why = "not an ELF64 file";
    return false;
  }
  Elf64_Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  auto section = [&](std::size_t index, Elf64_Shdr& out) {
    const std::size_t offset = header.e_shoff + index * sizeof(Elf64_Shdr);
    if (offset + sizeof(Elf64_Shdr) > image.size()) return false;
    std::memcpy(&out, image.data() + offset, sizeof out);
    return true;
  };
  for (std::size_t i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr symbols;
    if (!section(i, symbols) || symbols.sh_type != SHT_DYNSYM) continue;
    Elf64_Shdr strings;
    if (!section(symbols.sh_link, strings)) break;
    const std::size_t count = symbols.sh_size / sizeof(Elf64_Sym);
    for (std::size_t s = 0; s < count; ++s) {
      Elf64_Sym symbol;
      const std::size_t offset = symbols.sh_offset + s * sizeof(Elf64_Sym);
      if (offset + sizeof symbol > image.size()) break;
      std::memcpy(&symbol, image.data() + offset, sizeof symbol);
      const int binding = ELF64_ST_BIND(symbol.st_info);
      if (symbol.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
      if (ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT) continue;
      const std::size_t nameOffset = strings.sh_offset + symbol.st_name;
      if (nameOffset >= image.size()) continue;
      names.emplace_back(image.data() + nameOffset,
                         strnlen(image.data() + nameOffset, image.size() - nameOffset));
    }
    return true;
  }
  why = "no .dynsym section";
  return false;
}

// The library reference, query, install-status, update-check, cleaner-tool and relocation
// exports must be there (the sync exports have their own check; kps_startWorkflow comes last).
TEST(ExportedSymbols, LibraryCleanerToolAndRelocationExportsArePresent) {
  std::vector<std::string> names;
  std::string why;
  ASSERT_TRUE(readDefinedDynamicSymbols(KPS_LIBKPS_PATH, names, why)) << why;
  const std::set<std::string> present(names.begin(), names.end());
  for (const char* name : {
           "kps_createLibraryRef",
           "kps_freeLibraryRef",
           "kps_freeLiraryRef",
           "kps_freeString",
           "kps_getInstalledPackagesInfo",
           "kps_getCurrentPackagesVersion",
           "kps_getAppletRegistrationInfo",
           "kps_getAppletRelationshipInfo",
           "kps_getAppletAndPackageInfo",
           "kps_getCurrentCRXVersion",
           "kps_selfUpdateCheck",
           "kps_getInstallStatus",
           "kps_uninstallVQLFromVQLCleanerTool",
           "kps_uninstallVQLUsingVQLCleanerTool",
           "kps_uninstallVCACFromVCACCleanerTool",
           "kps_uninstallVHTUsingVHTCleanerTool",
           "kps_moveVQLFromOldLocationToAppUtilitiesIfRequired",
       }) {
    EXPECT_TRUE(present.count(name)) << "missing export: " << name;
  }
}

TEST(ExportedSymbols, OnlyTheKpsInterfaceIsExported) {
  std::vector<std::string> names;
  std::string why;
  ASSERT_TRUE(readDefinedDynamicSymbols(KPS_LIBKPS_PATH, names, why)) << why;
  for (const std::string& name : names) {
    EXPECT_TRUE(kExportedNames.count(name)) << "unexpected export: " << name;
  }
  std::set<std::string> missing = kExportedNames;
  for (const std::string& name : names) missing.erase(name);
  for (const std::string& name : missing) {
    if (kRequireAllExports) {
      ADD_FAILURE() << "missing export: " << name;
    } else {
      std::printf("not exported yet: %s\n", name.c_str());
    }
  }
}

}  // namespace

namespace {

// Exports that are built already: each must be in the table.
TEST(ExportedSymbols, BuiltExportsArePresent) {
  std::vector<std::string> names;
  std::string why;
  ASSERT_TRUE(readDefinedDynamicSymbols(KPS_LIBKPS_PATH, names, why)) << why;
  const std::set<std::string> present(names.begin(), names.end());
  for (const char* name : {"kps_syncFromPathToPath", "kps_syncFromPathToSFZ", "kps_syncMRBToSFZ"}) {
    EXPECT_TRUE(present.count(name)) << "missing export: " << name;
  }
}

}  // namespace
