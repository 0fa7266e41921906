#pragma once
// Package signature check: proves that a package file (.kpsx or .kpsa) is the one the maker
// signed. The signature travels in the package's .sig XML document: an RSA signature with message
// recovery (PSS with recovery, SHA-1, MGF1/SHA-1) whose recovered message is the 16-byte MD5
// digest of the file. Files of 1 MiB and more are digested over 4096-byte samples at fixed strides
// (readFileSamples); the format is the maker's and stays as it is so that signed packages keep
// verifying.
//
// Used by the installation engine (one request per file of a .sig) and by the signing fixture
// tool, which must sample exactly like readFileSamples.
//
// No operation logs (callers log) and no state is shared: checks may run on several threads.

#include <cstdint>
#include <string>
#include <vector>

namespace ruxe {

// Result of verifyPackageSignature; the first failing step decides the code.
enum TQEError : std::int32_t {
  kTQEValid = 0,           // the signature recovers exactly the file's digest
  kTQECryptoError = 1,     // the cryptographic library refused the key, signature or encoding
  kTQEInputMissing = 2,    // no modulus, no exponent, size 0 or empty signature
  kTQENotRecoverable = 3,  // the signature does not recover a message (not valid for this key)
  kTQEFileUnreadable = 4,  // the file does not exist, is empty, or a read fails
  kTQESizeMismatch = 5,    // the file's size differs from the request's size
  kTQEDigestMismatch = 6,  // the recovered message differs from the digest
};

// Text for log lines: "valid", "crypto error", ...
const char* tqeErrorName(TQEError code);

// What to check.
inline constexpr std::int32_t kSignatureModeFile = 0;
inline constexpr std::int32_t kSignatureModeMemory = 1;

// The input of one check. Pointers are borrowed for the call only.
struct PackageSignatureRequest {
  std::int32_t mode = kSignatureModeFile;
  std::string path;                        // mode 0: the file
  const std::uint8_t* data = nullptr;      // mode 1: the block
  std::uint64_t size = 0;                  // mode 0: expected file size; mode 1: block length
  const std::uint8_t* modulus = nullptr;   // RSA modulus, unsigned big-endian
  std::int32_t modulusLength = 0;          // bytes (384 for a 3072-bit key)
  const std::uint8_t* exponent = nullptr;  // RSA public exponent, unsigned big-endian
  std::int32_t exponentLength = 0;         // bytes (1)
  std::string signature;                   // Base64; characters outside the alphabet are skipped
};

// Sampling of the digest.
inline constexpr std::uint64_t kSampleWholeFileBelowBytes = 1048576;       // 1 MiB
inline constexpr std::uint64_t kSampleSmallStrideBelowBytes = 10485760;    // 10 MiB
inline constexpr std::uint64_t kSampleMediumStrideBelowBytes = 104857600;  // 100 MiB
inline constexpr std::uint64_t kSampleSmallStrideBytes = 102400;
inline constexpr std::uint64_t kSampleMediumStrideBytes = 1024000;
inline constexpr std::uint64_t kSampleLargeStrideBytes = 10240000;
inline constexpr std::uint64_t kSampleLengthBytes = 4096;
inline constexpr unsigned int kMD5DigestBytes = 16;

// Where the samples of a file of the given size come from: every sample i starts at i * stride
// and is sampleLength bytes long (bytes past the end of the file count as zeros).
struct SamplePlan {
  std::uint64_t stride = 0;
  std::uint64_t sampleLength = 0;
  std::uint64_t samples = 0;
};
SamplePlan samplePlanForSize(std::uint64_t fileSize);

// Reads the bytes the digest covers. On kTQEValid *buffer is a new[] array of *bufferSize bytes
// owned by the caller (delete[]), and *fileSize is the file's size. On kTQEFileUnreadable nothing
// is allocated; *fileSize is set once the size is known.
[[nodiscard]] TQEError readFileSamples(const std::string& path, std::uint64_t* fileSize,
                                       std::uint8_t** buffer, std::uint64_t* bufferSize);

// The same bytes as a vector (for the signing tool and tests).
[[nodiscard]] TQEError readFileSamples(const std::string& path, std::uint64_t* fileSize,
                                       std::vector<std::uint8_t>& samples);

// MD5 of the bytes: *digest := new[] array of 16 bytes owned by the caller, *digestLength := 16.
// Returns 0.
int computeMD5Digest(const std::uint8_t* data, std::uint64_t length, std::uint8_t** digest,
                     unsigned int* digestLength);

// The digest a file's signature must recover (MD5 over its samples); kTQEValid or
// kTQEFileUnreadable.
[[nodiscard]] TQEError fileSignatureDigest(const std::string& path, std::uint64_t* fileSize,
                                           std::vector<std::uint8_t>& digest);

// The check. Never throws: the cryptographic library's errors become kTQECryptoError.
[[nodiscard]] TQEError verifyPackageSignature(const PackageSignatureRequest& request);

// The public key package signatures are verified against: the deployment's signing key, built
// in at configure time (a development key generated in the build tree when none is set).
struct PackageSigningKey {
  std::vector<std::uint8_t> modulus;   // unsigned big-endian
  std::vector<std::uint8_t> exponent;  // unsigned big-endian
};
const PackageSigningKey& packageSigningPublicKey();

// A file check (mode 0) of path, expected to hold size bytes, against key. The request borrows
// key's bytes: key must outlive it.
PackageSignatureRequest fileSignatureRequest(const std::string& path, std::uint64_t size,
                                             const std::string& signature,
                                             const PackageSigningKey& key);

}  // namespace ruxe
