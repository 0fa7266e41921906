#include "framework/util/CodeSigning.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/Tools.h"
#include "tests/support/TestRoot.h"

namespace {

const char* const kDeveloper = "Developer ID Application: Velmo Systems, Inc. (AB12CD34EF)";
const char* const kIntermediate = "Developer ID Certification Authority";
const char* const kRoot = "Example Root CA";

TEST(CodeSigning, MakerIsRecognisedByItsWholeOrganisationField) {
  struct Case {
    const char* label;
    std::string authorities;
    bool expected;
  };
  // The organisation has to match as a whole, with case, punctuation and the written-out legal
  // form evened out. A plain substring search would accept the "Not ..." and "... Impostors" rows,
  // and ignoring the legal form would accept the GmbH row. One matching entry anywhere in the list
  // is enough.
  const Case cases[] = {
      {"developer certificate with comma and period",
       std::string(kDeveloper) + "{|}" + kIntermediate + "{|}" + kRoot, true},
      {"written out", "Developer ID Application: Velmo Systems Incorporated (AB12CD34EF)", true},
      {"other case, no team", "developer id application: VELMO SYSTEMS INC", true},
      {"bare organisation", "Velmo Systems, Inc.", true},
      {"later in the list", std::string(kRoot) + "{|}" + kDeveloper, true},
      {"another legal form", "Developer ID Application: Velmo Systems GmbH (AB12CD34EF)", false},
      {"name containing the organisation",
       "Developer ID Application: Not Velmo Systems Inc (ZZ99ZZ99ZZ)", false},
      {"organisation with a suffix",
       "Developer ID Application: Velmo Systems Inc Impostors (ZZ99ZZ99ZZ)", false},
      {"only platform authorities", std::string(kIntermediate) + "{|}" + kRoot, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ruxe::isVelmoSigningAuthority(c.authorities), c.expected);
  }
}

class CodeSigningToolTest : public kpstest::RootTest {
 protected:
  // Signs path with the stand-in tool, as the test fixtures do.
  void sign(const std::string& path, const std::vector<std::string>& authorities) {
    const std::string tool = kps::platform::resolveTool(ruxe::kCodesignToolPath);
    ASSERT_NE(tool, ruxe::kCodesignToolPath) << "the stand-in codesign tool was not built";
    // The first authority goes to -s and each later one behind its own flag, so {A, B, C} becomes
    // -s A --kps-authority B --kps-authority C and then the path. The list must not be empty,
    // because front() on an empty vector is undefined.
    std::vector<std::string> args = {"-s", authorities.front()};
    for (std::size_t i = 1; i < authorities.size(); ++i) {
      args.push_back("--kps-authority");
      args.push_back(authorities[i]);
    }
    args.push_back(path);
    std::int64_t status = -1;
    kps::platform::StartResult started;
    ASSERT_TRUE(kps::platform::runProcess(tool, args, status, nullptr, started));
    ASSERT_EQ(status, 0);
  }

  // A fake tool under the root, which the lookup prefers to the stand-in.
  void placeFake(const std::string& script) {
    const std::string path = root_ / ruxe::kCodesignToolPath;
    kpstest::writeFile(path, script);
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
};

TEST_F(CodeSigningToolTest, AuthoritiesOfASignedFileAreCollectedInOrder) {
  const std::string program = root_ / "/Downloads/Installer";
  kpstest::writeFile(program, "program bytes");
  sign(program, {kDeveloper, kIntermediate, kRoot});
  // The old text must vanish: lacksSigningAuthority replaces the string it is given, while
  // collectSigningAuthorities keeps what is there and puts a separator before its first entry.
  std::string authorities = "old";
  EXPECT_FALSE(ruxe::lacksSigningAuthority(program, authorities));
  EXPECT_EQ(authorities, std::string(kDeveloper) + "{|}" + kIntermediate + "{|}" + kRoot);
  EXPECT_TRUE(ruxe::isVelmoSigningAuthority(authorities));

  // collectSigningAuthorities appends.
  std::string collected = "first";
  ruxe::collectSigningAuthorities(program, collected);
  EXPECT_EQ(collected,
            "first{|}" + std::string(kDeveloper) + "{|}" + kIntermediate + "{|}" + kRoot);
}

TEST_F(CodeSigningToolTest, FilesWithoutAVerifiedSignatureHaveNoAuthority) {
  const std::string signedFile = root_ / "/Downloads/Signed";
  const std::string changed = root_ / "/Downloads/Changed";
  const std::string unsignedFile = root_ / "/Downloads/Unsigned";
  kpstest::writeFile(signedFile, "signed");
  kpstest::writeFile(changed, "original");
  kpstest::writeFile(unsignedFile, "unsigned");
  sign(signedFile, {kDeveloper});
  sign(changed, {kDeveloper});
  kpstest::writeFile(changed, "tampered");  // its signature no longer verifies
  struct Case {
    const char* label;
    std::string path;
    bool lacks;
  };
  const Case cases[] = {
      {"signed", signedFile, false},
      {"changed after signing", changed, true},
      {"never signed", unsignedFile, true},
      {"missing", root_ / "/Downloads/Missing", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A non-empty start shows that a failure clears the string, even for a path that does not
    // exist.
    std::string authorities = "old";
    EXPECT_EQ(ruxe::lacksSigningAuthority(c.path, authorities), c.lacks);
    if (c.lacks) {
      EXPECT_EQ(authorities, "");
    }
  }
}

TEST_F(CodeSigningToolTest, ToolOutputIsParsedOnlyAfterVerification) {
  const std::string program = root_ / "/Downloads/Installer";
  kpstest::writeFile(program, "program bytes");
  struct Case {
    const char* label;
    const char* script;
    std::string expected;
  };
  // The scripts answer a --verify call with just an exit status and print on other calls. The
  // second one would print an authority despite refusing to verify, so an empty result proves that
  // output is not used. In the first, the value starts after "Authority=" even in mid-line and
  // keeps its later equals signs.
  const Case cases[] = {
      {"verifies, prints authorities among other lines",
       "#!/bin/sh\n[ \"$1\" = --verify ] && exit 0\n"
       "echo 'Executable=x'\necho 'Authority=One'\necho 'Format=app'\n"
       "echo 'prefix Authority=Two=with=equals'\necho 'TeamIdentifier=T'\n",
       "One{|}Two=with=equals"},
      {"verification fails", "#!/bin/sh\n[ \"$1\" = --verify ] && exit 1\necho 'Authority=One'\n",
       ""},
      {"verifies, no authority line",
       "#!/bin/sh\n[ \"$1\" = --verify ] && exit 0\necho 'Identifier=x'\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    placeFake(c.script);
    std::string authorities;
    // A file that verifies but lists no authority counts as lacking one, so the expected flag
    // follows from the expected text.
    EXPECT_EQ(ruxe::lacksSigningAuthority(program, authorities), c.expected.empty());
    EXPECT_EQ(authorities, c.expected);
  }
}

}  // namespace
