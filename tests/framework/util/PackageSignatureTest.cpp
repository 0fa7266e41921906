/*
 * Checks package signatures from signing to verification: a test key signs files or memory blocks,
 * and verifyPackageSignature has to answer good, altered and incomplete requests with the right
 * code. What is signed is a digest, taken over the whole file below 1 MiB and over spaced samples
 * from there on, so several tests are about which bytes count. The fixture's signer_ makes the
 * signatures, and requestFor joins path, size, signature and the public key_ into a request that a
 * test may then alter. The last two tests read size and checksum back from a signature file,
 * written once by the fixture's signer and once by the kps-signtool program.
 */
#include "framework/util/PackageSignature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "framework/xml/XMLParser.h"
#include "platform/Process.h"
#include "tests/support/PackageSigner.h"
#include "tests/support/TestRoot.h"

namespace {

using ruxe::PackageSignatureRequest;
using ruxe::TQEError;

constexpr std::uint64_t kMiB = 1048576;

// Comparing these texts instead of the bare codes makes a failed expectation show number and name
// of both sides.
std::string codeText(TQEError code) {
  return std::to_string(static_cast<int>(code)) + " (" + ruxe::tqeErrorName(code) + ")";
}

// Writes size bytes: a sparse file whose listed offsets hold the given bytes.
void writeSparse(const std::string& path, std::uint64_t size,
                 const std::vector<std::pair<std::uint64_t, std::uint8_t>>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // The file was just truncated to nothing, so extending it makes each byte that isn't written
  // below read as zero. The sampling test relies on those zeros.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (const auto& [offset, value] : bytes) {
    ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
  }
  ::close(fd);
}

void setByte(const std::string& path, std::uint64_t offset, std::uint8_t value) {
  // Opened without O_CREAT and O_TRUNC, so one byte changes in place and the file keeps its length
  // and its other content.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &value, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

std::uint8_t byteAt(const std::string& path, std::uint64_t offset) {
  std::uint8_t value = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // EXPECT instead of ASSERT, because ASSERT can't be used in a function that returns a value.
  // After a failed read the result is 0 and the failure is on record.
  EXPECT_EQ(::pread(fd, &value, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
  return value;
}

// The bytes follow from the generator's state alone, which is why the tests put seed_ into their
// trace: the same seed brings back the same data.
std::string randomBytes(std::mt19937& random, std::size_t size) {
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random() & 0xFF);
  return data;
}

// Holds two signing keys: signatures by signer_ should verify against key_, those by other_ should
// not.
class PackageSignatureTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    // The development key when the build has one; the second build key otherwise.
    const std::string dev = kpstest::PackageSigner::developmentKeyPath();
    // Without a development key this one becomes signer_, and both access checks below look at the
    // same file.
    const std::string foreign = kpstest::PackageSigner::foreignKeyPath();
    // The key files are private to the user who configured the build.
    if (::access((dev.empty() ? foreign : dev).c_str(), R_OK) != 0 ||
        ::access(foreign.c_str(), R_OK) != 0) {
      // Skipping in SetUp keeps the test body from running, so no test works with a key that was
      // never loaded.
      GTEST_SKIP() << "the build's signing keys are not readable by this user";
    }
    ASSERT_TRUE(signer_.loadKey(dev.empty() ? kpstest::PackageSigner::foreignKeyPath() : dev));
    if (!dev.empty()) {
      ASSERT_TRUE(other_.loadKey(kpstest::PackageSigner::foreignKeyPath()));
    } else {
      // The foreign key is already in use as signer_, so a fresh one is needed. Its 3072 bits and
      // exponent 17 match the format, so its signatures have the usual shape and fail only because
      // the key is another one.
      ASSERT_TRUE(other_.generateKey(3072, 17));
    }
    key_.modulus = signer_.modulus();
    key_.exponent = signer_.exponent();
    // A new seed for each run; to repeat a failure, put the seed from its trace here.
    seed_ = std::random_device{}();
    random_.seed(seed_);
  }

  // Returns a new request each time, so a case can spoil its own without touching the next one's.
  PackageSignatureRequest requestFor(const std::string& path, std::uint64_t size,
                                     const std::string& signature) const {
    return ruxe::fileSignatureRequest(path, size, signature, key_);
  }

  kpstest::PackageSigner signer_;
  kpstest::PackageSigner other_;
  // The public half of signer_'s key.
  ruxe::PackageSigningKey key_;
  unsigned int seed_ = 0;
  std::mt19937 random_;
};

TEST_F(PackageSignatureTest, KeyShapeMatchesTheFormat) {
  // 3072 bits are 384 bytes.
  EXPECT_EQ(key_.modulus.size(), 384u) << "3072-bit modulus";
  EXPECT_EQ(key_.exponent, std::vector<std::uint8_t>{17});
  const ruxe::PackageSigningKey& built = ruxe::packageSigningPublicKey();
  EXPECT_EQ(built.modulus.size(), 384u);
  EXPECT_EQ(built.exponent.size(), 1u);
  // The shape checks above apply to each build. The comparison below makes sense only when the
  // embedded key is the development key.
  if (kpstest::PackageSigner::developmentKeyPath().empty()) {
    GTEST_SKIP() << "the build embeds a deployment key; no development key to compare with";
  }
  EXPECT_EQ(built.modulus, key_.modulus) << "the library embeds the development key's public half";
  EXPECT_EQ(built.exponent, key_.exponent);
}

// One valid path, size and signature are the starting point. The altered signatures are prepared
// first, then each row of the table changes the request and names the code it must lead to, and at
// the end the file itself is changed.
TEST_F(PackageSignatureTest, EveryTamperingGivesItsCode) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::string path = root_ / "/pkg/package.kpsa";
  const std::string content = randomBytes(random_, 5000);
  kpstest::writeFile(path, content);
  std::string signature;
  std::uint64_t size = 0;
  ASSERT_TRUE(signer_.signFile(path, signature, &size));
  ASSERT_EQ(size, content.size());

  const std::string otherPath = root_ / "/pkg/other.kpsa";
  kpstest::writeFile(otherPath, randomBytes(random_, 5000));
  std::string otherFileSignature;
  // A well-formed signature by the right key over another digest: recovery succeeds and only the
  // comparison of digests can refuse it.
  ASSERT_TRUE(signer_.signFile(otherPath, otherFileSignature));
  std::string otherKeySignature;
  ASSERT_TRUE(other_.signFile(path, otherKeySignature));
  std::vector<std::uint8_t> digest;
  // With the bare digest at hand the test can sign near misses of it with the right key.
  ASSERT_EQ(ruxe::fileSignatureDigest(path, nullptr, digest), ruxe::kTQEValid);
  std::string shortMessage;
  // The bytes that remain all agree with the digest, so only a check of the length can tell the
  // two apart.
  ASSERT_TRUE(signer_.signMessage(std::vector<std::uint8_t>(digest.begin(), digest.end() - 1),
                                  shortMessage));
  std::vector<std::uint8_t> longer = digest;
  // A comparison over the digest's own length would accept this one, since the extra byte comes
  // after a full match.
  longer.push_back(0);
  std::string longMessage;
  ASSERT_TRUE(signer_.signMessage(longer, longMessage));
  std::string wrapped;
  ASSERT_TRUE(signer_.signMessage(digest, wrapped, 64));
  // Makes sure the text really has line breaks; otherwise its row would just repeat the untouched
  // case.
  ASSERT_NE(wrapped.find('\n'), std::string::npos);
  std::string damaged = signature;
  // Swapping in A, or B where A already stood, always changes the character and stays within the
  // Base64 alphabet, so the text keeps its length and still decodes.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  const std::string emptyPath = root_ / "/pkg/empty.kpsa";
  kpstest::writeFile(emptyPath, "");

  struct Case {
    const char* label;
    std::function<void(PackageSignatureRequest&)> change;
    // The damaged signature is the row that needs two entries; the other rows allow a single code.
    std::vector<TQEError> expected;  // any of these
  };
  // The rows also fix the order of the checks: a missing input is reported before a file problem,
  // and a file problem before a bad key. A null modulus counts as missing input, while a modulus
  // of length 0 gets as far as the cryptographic step and fails there.
  const Case cases[] = {
      {"untouched", [](PackageSignatureRequest&) {}, {ruxe::kTQEValid}},
      {"Base64 split over lines",
       [&](PackageSignatureRequest& r) { r.signature = wrapped; },
       {ruxe::kTQEValid}},
      {"size field one more",
       [](PackageSignatureRequest& r) { r.size += 1; },
       {ruxe::kTQESizeMismatch}},
      {"size field one less",
       [](PackageSignatureRequest& r) { r.size -= 1; },
       {ruxe::kTQESizeMismatch}},
      {"another key's signature",
       [&](PackageSignatureRequest& r) { r.signature = otherKeySignature; },
       {ruxe::kTQENotRecoverable}},
      {"damaged signature",
       [&](PackageSignatureRequest& r) { r.signature = damaged; },
       {ruxe::kTQENotRecoverable, ruxe::kTQECryptoError}},
      {"truncated signature",
       [&](PackageSignatureRequest& r) { r.signature = signature.substr(0, signature.size() / 2); },
       {ruxe::kTQECryptoError}},
      {"signature of another file",
       [&](PackageSignatureRequest& r) { r.signature = otherFileSignature; },
       {ruxe::kTQEDigestMismatch}},
      {"recovered message one byte short",
       [&](PackageSignatureRequest& r) { r.signature = shortMessage; },
       {ruxe::kTQEDigestMismatch}},
      {"recovered message one byte long",
       [&](PackageSignatureRequest& r) { r.signature = longMessage; },
       {ruxe::kTQEDigestMismatch}},
      {"empty signature",
       [](PackageSignatureRequest& r) { r.signature.clear(); },
       {ruxe::kTQEInputMissing}},
      {"no modulus",
       [](PackageSignatureRequest& r) { r.modulus = nullptr; },
       {ruxe::kTQEInputMissing}},
      {"no exponent",
       [](PackageSignatureRequest& r) { r.exponent = nullptr; },
       {ruxe::kTQEInputMissing}},
      {"size 0", [](PackageSignatureRequest& r) { r.size = 0; }, {ruxe::kTQEInputMissing}},
      {"missing input wins over a missing file",
       [&](PackageSignatureRequest& r) {
         // Two faults at once: the missing file alone would give kTQEFileUnreadable, so the
         // expected code shows that the inputs are checked first.
         r.path = root_ / "/nothing";
         r.signature.clear();
       },
       {ruxe::kTQEInputMissing}},
      {"missing file",
       [&](PackageSignatureRequest& r) { r.path = root_ / "/nothing"; },
       {ruxe::kTQEFileUnreadable}},
      {"empty file",
       [&](PackageSignatureRequest& r) { r.path = emptyPath; },
       {ruxe::kTQEFileUnreadable}},
      {"a folder",
       [&](PackageSignatureRequest& r) { r.path = root_ / "/pkg"; },
       {ruxe::kTQEFileUnreadable}},
      {"file problem wins over a bad key",
       [&](PackageSignatureRequest& r) {
         // Again two faults: the length 0 alone would give kTQECryptoError, so the file must have
         // been looked at before the key.
         r.path = emptyPath;
         r.modulusLength = 0;
       },
       {ruxe::kTQEFileUnreadable}},
      {"modulus length 0",
       [](PackageSignatureRequest& r) { r.modulusLength = 0; },
       {ruxe::kTQECryptoError}},
      {"even modulus",
       [](PackageSignatureRequest& r) {
         // The request holds only a pointer to the modulus, so the changed copy has to outlive
         // this lambda until the verification has run; static storage does that.
         static std::vector<std::uint8_t> even;
         even.assign(r.modulus, r.modulus + r.modulusLength);
         // Clearing the lowest bit makes the number even, which an RSA modulus, a product of odd
         // primes, can't be.
         even.back() &= 0xFE;
         r.modulus = even.data();
       },
       {ruxe::kTQECryptoError}},
      {"garbage Base64",
       [](PackageSignatureRequest& r) { r.signature = "!!!!####"; },
       {ruxe::kTQECryptoError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Built anew for each row, so a change made by one never reaches the next.
    PackageSignatureRequest request = requestFor(path, size, signature);
    c.change(request);
    const TQEError result = ruxe::verifyPackageSignature(request);
    bool matched = false;
    for (TQEError e : c.expected) matched = matched || e == result;
    EXPECT_TRUE(matched) << "got " << codeText(result) << ", wanted " << codeText(c.expected[0]);
  }

  // Any byte of a file below 1 MiB is covered, and a longer file fails on its size.
  static const std::uint64_t kOffsets[] = {0, 1, 2499, 4095, 4096, 4999};
  for (std::uint64_t offset : kOffsets) {
    SCOPED_TRACE("byte " + std::to_string(offset));
    const std::uint8_t old = byteAt(path, offset);
    // XOR with a non-zero value changes the byte whatever the random content was. It is put back
    // after the check, so each round has exactly one wrong byte.
    setByte(path, offset, static_cast<std::uint8_t>(old ^ 0x01));
    EXPECT_EQ(codeText(ruxe::verifyPackageSignature(requestFor(path, size, signature))),
              codeText(ruxe::kTQEDigestMismatch));
    setByte(path, offset, old);
  }
  // The file now has 5001 bytes while the request still says 5000. The digest would differ as
  // well, so the expected code shows that the size is compared first.
  kpstest::writeFile(path, content + "x");
  EXPECT_EQ(codeText(ruxe::verifyPackageSignature(requestFor(path, size, signature))),
            codeText(ruxe::kTQESizeMismatch));
  // With the old content back the same signature must verify again, which shows that the refusals
  // above came from the changes alone.
  kpstest::writeFile(path, content);
  EXPECT_EQ(codeText(ruxe::verifyPackageSignature(requestFor(path, size, signature))),
            codeText(ruxe::kTQEValid));
}

TEST_F(PackageSignatureTest, MemoryBlocksAreCheckedAgainstTheirOwnDigest) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  std::string block = randomBytes(random_, 777);
  // Points into the string's own storage, so the change to block[0] further down reaches the
  // request without rebuilding it. The string must not be resized while the pointer is in use.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
  std::uint8_t* digest = nullptr;
  unsigned int length = 0;
  ASSERT_EQ(ruxe::computeMD5Digest(bytes, block.size(), &digest, &length), 0);
  ASSERT_EQ(length, 16u);
  // The digest comes in an array that the caller has to release with delete[], so it is copied
  // before that.
  std::vector<std::uint8_t> message(digest, digest + length);
  delete[] digest;
  std::string signature;
  ASSERT_TRUE(signer_.signMessage(message, signature));
  // requestFor builds a request for a file. The empty path is a placeholder, and the mode and data
  // set below turn it into a check of memory.
  PackageSignatureRequest request = requestFor("", block.size(), signature);
  request.mode = ruxe::kSignatureModeMemory;
  request.data = bytes;
  EXPECT_EQ(ruxe::verifyPackageSignature(request), ruxe::kTQEValid);
  block[0] = static_cast<char>(block[0] ^ 0x80);
  EXPECT_EQ(ruxe::verifyPackageSignature(request), ruxe::kTQEDigestMismatch);
  // Size and signature are still there, so the missing pointer alone has to be enough for the
  // refusal.
  request.data = nullptr;
  EXPECT_EQ(ruxe::verifyPackageSignature(request), ruxe::kTQEInputMissing);
}

TEST_F(PackageSignatureTest, SamplingFollowsTheSizeTable) {
  struct Case {
    const char* label;
    std::uint64_t size;
    std::uint64_t stride;
    std::uint64_t samples;
  };
  // From 1 MiB up the count is size / stride + 1, rounded down. For 1048576 bytes and stride
  // 102400 that is 10 + 1, the last sample starting at 1024000. When the size is a multiple of the
  // stride, as with 10240000, the 101st sample starts exactly at the end and has no byte of the
  // file in it.
  static const Case kCases[] = {
      {"just below 1 MiB: whole file", kMiB - 1, kMiB - 1, 1},
      {"1 MiB: 11 samples", kMiB, 102400, 11},
      {"just below 10 MiB", 10485759, 102400, 103},
      {"10 240 000: last sample at the end", 10240000, 102400, 101},
      {"102 400 000: last sample at the end", 102400000, 1024000, 101},
      {"just below 100 MiB", 104857599, 1024000, 103},
      {"100 MiB", 104857600, 10240000, 11},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const ruxe::SamplePlan plan = ruxe::samplePlanForSize(c.size);
    EXPECT_EQ(plan.stride, c.stride);
    EXPECT_EQ(plan.samples, c.samples);
    // A single sample is the whole file; otherwise each sample has 4096 bytes.
    const std::uint64_t sampleLength = c.samples == 1 ? c.size : 4096;
    EXPECT_EQ(plan.sampleLength, sampleLength);

    // Mark the first and last byte of every sample that lies in the file.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> marks;
    for (std::uint64_t i = 0; i < c.samples; ++i) {
      const std::uint64_t start = i * c.stride;
      // With at most 103 samples the first-byte marks run from 1 to 103 and the last-byte marks
      // from 0x80 to 0xE6. None is zero and no two are equal, so a sample read from the wrong
      // place or a hole shows up.
      if (start < c.size) marks.push_back({start, static_cast<std::uint8_t>(i + 1)});
      if (start + sampleLength - 1 < c.size) {
        marks.push_back({start + sampleLength - 1, static_cast<std::uint8_t>(0x80 + i)});
      }
    }
    const std::string path = root_ / "/sparse.kpsa";
    writeSparse(path, c.size, marks);
    std::uint64_t fileSize = 0;
    std::uint8_t* buffer = nullptr;
    std::uint64_t bufferSize = 0;
    ASSERT_EQ(ruxe::readFileSamples(path, &fileSize, &buffer, &bufferSize), ruxe::kTQEValid);
    // The buffer belongs to the caller; owning it at once releases it even when an ASSERT below
    // leaves the test.
    std::unique_ptr<std::uint8_t[]> owner(buffer);
    EXPECT_EQ(fileSize, c.size);
    // Each sample takes its full length in the buffer, even one past the end of the file: 101
    // samples give 101 * 4096 = 413696 bytes.
    ASSERT_EQ(bufferSize, c.samples * sampleLength);
    for (std::uint64_t i = 0; i < c.samples; ++i) {
      const std::uint64_t start = i * c.stride;
      const std::uint8_t first = start < c.size ? static_cast<std::uint8_t>(i + 1) : 0;
      // Where a sample lies past the end of the file the buffer must hold zeros, since these bytes
      // go into the digest and have to be the same on each run.
      const std::uint8_t last =
          start + sampleLength - 1 < c.size ? static_cast<std::uint8_t>(0x80 + i) : 0;
      EXPECT_EQ(buffer[i * sampleLength], first) << "sample " << i;
      EXPECT_EQ(buffer[i * sampleLength + sampleLength - 1], last) << "sample " << i;
    }
    ::unlink(path.c_str());
  }
  std::uint64_t size = 99;
  std::uint8_t* buffer = nullptr;
  // A failed read must hand out no buffer, as the caller would not know to release it.
  EXPECT_EQ(ruxe::readFileSamples(root_ / "/missing", &size, &buffer, nullptr),
            ruxe::kTQEFileUnreadable);
  EXPECT_EQ(buffer, nullptr);
}

TEST_F(PackageSignatureTest, LargeFilesAreCheckedOverTheirSamples) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::uint64_t size = 3 * kMiB;
  const std::string path = root_ / "/big.kpsa";
  std::vector<std::pair<std::uint64_t, std::uint8_t>> marks;
  // The step is smaller than the 4096 bytes of a sample, so at least one of these offsets falls
  // into each sample.
  for (std::uint64_t offset = 0; offset < size; offset += 4093) {
    marks.push_back({offset, static_cast<std::uint8_t>(random_() & 0xFF)});
  }
  writeSparse(path, size, marks);
  std::string signature;
  ASSERT_TRUE(signer_.signFile(path, signature));
  ASSERT_EQ(ruxe::verifyPackageSignature(requestFor(path, size, signature)), ruxe::kTQEValid);
  struct Case {
    const char* label;
    std::uint64_t offset;
    TQEError expected;
  };
  // The fourth sample covers 307200 to 311295. Offset 307300 is therefore inside, while 312200
  // lies in the gap before the next sample at 409600. The last sample ends at 3076095, well before
  // the file's last byte at 3145727.
  static const Case kCases[] = {
      {"first byte", 0, ruxe::kTQEDigestMismatch},
      {"inside the fourth sample", 3 * 102400 + 100, ruxe::kTQEDigestMismatch},
      {"last byte of the last sample", 30 * 102400 + 4095, ruxe::kTQEDigestMismatch},
      // The maker's format signs only the samples: a change between them goes unnoticed.
      {"between samples", 3 * 102400 + 5000, ruxe::kTQEValid},
      {"last byte of the file", size - 1, ruxe::kTQEValid},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::uint8_t old = byteAt(path, c.offset);
    setByte(path, c.offset, static_cast<std::uint8_t>(old ^ 0x5A));
    EXPECT_EQ(codeText(ruxe::verifyPackageSignature(requestFor(path, size, signature))),
              codeText(c.expected));
    // Put back so that the next row again differs from the signed file in one byte only.
    setByte(path, c.offset, old);
  }
}

TEST_F(PackageSignatureTest, SignatureFilesFromTheFixtureToolVerify) {
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::string kpsx = root_ / "/pkg/Package.kpsx";
  const std::string kpsa = root_ / "/pkg/Package.kpsa";
  kpstest::writeFile(kpsx, "<kpsaInfo name=\"Package\"/>");
  // More than 1 MiB, so this file is checked by samples while the small kpsx is checked whole; one
  // signature file covers both ways.
  kpstest::writeFile(kpsa, randomBytes(random_, 2 * kMiB + 17));
  const std::string sig = root_ / "/pkg/Package.sig";
  ASSERT_TRUE(signer_.writeSignatureFile(sig, kpsx, kpsa));

  ruxe::XMLParser document;
  ASSERT_TRUE(document.initWithXMLPath(sig));
  const std::pair<const char*, std::string> files[] = {{"kpsx", kpsx}, {"kpsa", kpsa}};
  for (const auto& [kind, path] : files) {
    SCOPED_TRACE(kind);
    const std::string base = std::string("/Signature/") + kind;
    std::string name, sizeText, checksum;
    ASSERT_TRUE(document.stringValueForXQuery(base + "/FileName", name));
    ASSERT_TRUE(document.stringValueForXQuery(base + "/FileSize", sizeText));
    ASSERT_TRUE(document.stringValueForXQuery(base + "/CheckSum", checksum));
    // The signature file names the bare file, without its folder.
    EXPECT_EQ(path.substr(path.rfind('/') + 1), name);
    // Text that isn't a number gives 0 here, which the verification refuses as a missing input, so
    // a bad FileSize can't pass unnoticed.
    const std::uint64_t size = std::strtoull(sizeText.c_str(), nullptr, 10);
    EXPECT_EQ(ruxe::verifyPackageSignature(requestFor(path, size, checksum)), ruxe::kTQEValid);
  }
}

TEST_F(PackageSignatureTest, SigningToolOutputVerifiesAgainstTheBuiltInKey) {
  if (kpstest::PackageSigner::developmentKeyPath().empty()) {
    GTEST_SKIP() << "the build embeds a deployment key; the tool has no key that matches it";
  }
  SCOPED_TRACE("seed " + std::to_string(seed_));
  const std::string kpsx = root_ / "/set/Tool.kpsx";
  const std::string kpsa = root_ / "/set/Tool.kpsa";
  kpstest::writeFile(kpsx, "<kpsaInfo/>");
  kpstest::writeFile(kpsa, randomBytes(random_, kMiB + 3));
  const std::string sig = root_ / "/set/Tool.sig";
  // Preset to a failure, so the check for 0 below can't pass on a status that was never written.
  std::int64_t status = -1;
  kps::platform::StartResult started;
  ASSERT_TRUE(kps::platform::runProcess(std::string(KPS_TOOLS_DIR) + "/kps-signtool",
                                        {"--sig", sig, "--kpsx", kpsx, "--kpsa", kpsa}, status,
                                        nullptr, started));
  // runProcess returning true isn't enough, as the tool can run and still report an error through
  // its exit status.
  ASSERT_EQ(status, 0);
  ruxe::XMLParser document;
  ASSERT_TRUE(document.initWithXMLPath(sig));
  // The library's own key instead of the fixture's key_: only this shows that the tool's output
  // fits what the library embeds.
  const ruxe::PackageSigningKey& key = ruxe::packageSigningPublicKey();
  for (const char* kind : {"kpsx", "kpsa"}) {
    SCOPED_TRACE(kind);
    const std::string base = std::string("/Signature/") + kind;
    std::string sizeText, checksum;
    ASSERT_TRUE(document.stringValueForXQuery(base + "/FileSize", sizeText));
    ASSERT_TRUE(document.stringValueForXQuery(base + "/CheckSum", checksum));
    const PackageSignatureRequest request =
        ruxe::fileSignatureRequest(std::string(kind) == "kpsx" ? kpsx : kpsa,
                                   std::strtoull(sizeText.c_str(), nullptr, 10), checksum, key);
    EXPECT_EQ(codeText(ruxe::verifyPackageSignature(request)), codeText(ruxe::kTQEValid));
  }
}

}  // namespace
