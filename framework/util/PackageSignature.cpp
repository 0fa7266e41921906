/*
 * Checks a package's RSA signature against an MD5 digest of the package's bytes.
 * fileSignatureRequest fills a request from a path, a size and a key; verifyPackageSignature
 * digests the input, decodes the Base64 signature, recovers the message inside it and compares the
 * two. For files the digest comes through fileSignatureDigest and readFileSamples, whose layout
 * samplePlanForSize derives from the file size alone, so signer and checker must use the same
 * plan. The shared state is the signing key, built once and then only read.
 */
#include "framework/util/PackageSignature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Must stand before the include of md5.h: Crypto++ offers MD5 under CryptoPP::Weak only when this
// is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/cryptlib.h>
#include <cryptopp/filters.h>
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/pssr.h>
#include <cryptopp/rsa.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/UniqueFd.h"

// The deployment's public key, generated at configure time (cmake/extra/signing.cmake).
#if __has_include("PackageSigningKeyData.h")
#include "PackageSigningKeyData.h"
// Set only when the key header is found; without it packageSigningPublicKey returns empty vectors.
#define KPS_HAVE_SIGNING_KEY 1
#endif

namespace ruxe {

namespace {

using kps::platform::UniqueFd;
using Verifier = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Verifier;

// Reads up to length bytes at offset; a short count only at the end of the file. False on a
// read error.
bool readAt(int fd, std::uint64_t offset, std::uint8_t* out, std::uint64_t length) {
  // pread may deliver fewer bytes than asked, so the loop continues from done until the range is
  // full or the file ends.
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got = ::pread(fd, out + done, static_cast<std::size_t>(length - done),
                                static_cast<off_t>(offset + done));
    // A signal interrupted the call before any data arrived; the same range is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;  // end of file: the rest stays zero
    done += static_cast<std::uint64_t>(got);
  }
  return true;
}

// Fills samples (already sized and zeroed) from the file, as planned for its size.
TQEError fillSamples(const std::string& path, std::uint64_t* fileSize,
                     std::vector<std::uint8_t>& samples) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return kTQEFileUnreadable;
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Stored before the checks below, so the caller learns the size even when an empty file is
  // refused.
  if (fileSize != nullptr) *fileSize = size;
  if (size == 0 || !S_ISREG(info.st_mode)) return kTQEFileUnreadable;
  const SamplePlan plan = samplePlanForSize(size);
  // The zeros matter: they stand for the bytes a last sample lacks at the end of the file, and
  // they enter the digest.
  samples.assign(static_cast<std::size_t>(plan.samples * plan.sampleLength), 0);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return kTQEFileUnreadable;
  // Samples lie back to back in the buffer although they are stride bytes apart in the file: with
  // a stride of 102400, sample 2 is read at 204800 and stored at 8192.
  for (std::uint64_t i = 0; i < plan.samples; ++i) {
    if (!readAt(fd.get(), i * plan.stride, samples.data() + i * plan.sampleLength,
                plan.sampleLength)) {
      return kTQEFileUnreadable;
    }
  }
  return kTQEValid;
}

// out must have room for 16 bytes. With length 0 the loop is skipped and the result is the MD5 of
// empty input.
void md5(const std::uint8_t* data, std::uint64_t length, std::uint8_t* out) {
  CryptoPP::Weak::MD5 hash;
  // Updated in steps so that lengths beyond size_t on narrow platforms stay correct.
  constexpr std::uint64_t kStepBytes = 1u << 30;
  while (length > 0) {
    const std::uint64_t step = length < kStepBytes ? length : kStepBytes;
    hash.Update(data, static_cast<std::size_t>(step));
    data += step;
    length -= step;
  }
  hash.Final(out);
}

}  // namespace

// The switch has no default, which lets a compiler warn when a new code lacks a text; the last
// return covers integers outside the enum.
const char* tqeErrorName(TQEError code) {
  switch (code) {
    case kTQEValid: return "valid";
    case kTQECryptoError: return "crypto error";
    case kTQEInputMissing: return "input missing";
    case kTQENotRecoverable: return "signature not recoverable";
    case kTQEFileUnreadable: return "file unreadable";
    case kTQESizeMismatch: return "size mismatch";
    case kTQEDigestMismatch: return "digest mismatch";
  }
  return "unknown";
}

// The limits are exclusive: a file of 1048575 bytes is one whole sample, while 1048576 bytes give
// 1048576 / 102400 + 1 = 11 samples, or 45056 bytes. When the size is an exact multiple of the
// stride, the last sample starts at the end of the file and is all zeros. Changing any of this
// changes the digests, so existing signatures would stop matching.
SamplePlan samplePlanForSize(std::uint64_t fileSize) {
  SamplePlan plan;
  if (fileSize < kSampleWholeFileBelowBytes) {
    plan.stride = fileSize;
    plan.sampleLength = fileSize;
    plan.samples = 1;
    return plan;
  }
  if (fileSize < kSampleSmallStrideBelowBytes) {
    plan.stride = kSampleSmallStrideBytes;
  } else if (fileSize < kSampleMediumStrideBelowBytes) {
    plan.stride = kSampleMediumStrideBytes;
  } else {
    plan.stride = kSampleLargeStrideBytes;
  }
  plan.sampleLength = kSampleLengthBytes;
  plan.samples = fileSize / plan.stride + 1;
  return plan;
}

TQEError readFileSamples(const std::string& path, std::uint64_t* fileSize,
                         std::vector<std::uint8_t>& samples) {
  std::vector<std::uint8_t> filled;
  const TQEError result = fillSamples(path, fileSize, filled);
  // Swapped in only on success, so a failed read leaves the caller's vector as it was.
  if (result == kTQEValid) samples.swap(filled);
  return result;
}

TQEError readFileSamples(const std::string& path, std::uint64_t* fileSize, std::uint8_t** buffer,
                         std::uint64_t* bufferSize) {
  std::vector<std::uint8_t> samples;
  const TQEError result = readFileSamples(path, fileSize, samples);
  if (result != kTQEValid) return result;
  auto* out = new (std::nothrow) std::uint8_t[samples.size()];
  // A failed allocation of the copy shares the code for an unreadable file.
  if (out == nullptr) return kTQEFileUnreadable;
  std::memcpy(out, samples.data(), samples.size());
  // buffer may be null for a caller that wants only the sizes; the copy is then released here.
  if (buffer != nullptr) {
    *buffer = out;
  } else {
    delete[] out;
  }
  if (bufferSize != nullptr) *bufferSize = samples.size();
  return kTQEValid;
}

// Both output pointers are written unconditionally and must not be null.
int computeMD5Digest(const std::uint8_t* data, std::uint64_t length, std::uint8_t** digest,
                     unsigned int* digestLength) {
  auto* out = new std::uint8_t[kMD5DigestBytes];
  md5(data, length, out);
  *digest = out;
  *digestLength = kMD5DigestBytes;
  return 0;
}

TQEError fileSignatureDigest(const std::string& path, std::uint64_t* fileSize,
                             std::vector<std::uint8_t>& digest) {
  std::vector<std::uint8_t> samples;
  const TQEError result = readFileSamples(path, fileSize, samples);
  if (result != kTQEValid) return result;
  digest.assign(kMD5DigestBytes, 0);
  md5(samples.data(), samples.size(), digest.data());
  return kTQEValid;
}

// The steps run from missing input over reading and size to the cryptography, and the first
// failure is returned. A file that cannot be read is therefore reported as such before its size is
// compared, and no key or signature is parsed for a file of the wrong size.
TQEError verifyPackageSignature(const PackageSignatureRequest& request) {
  if (request.modulus == nullptr || request.exponent == nullptr || request.size == 0 ||
      request.signature.empty()) {
    return kTQEInputMissing;
  }
  std::uint8_t digest[kMD5DigestBytes] = {};
  if (request.mode == kSignatureModeMemory) {
    if (request.data == nullptr) return kTQEInputMissing;
    md5(request.data, request.size, digest);
  } else if (request.mode == kSignatureModeFile) {
    std::vector<std::uint8_t> computed;
    std::uint64_t actualSize = 0;
    const TQEError read = fileSignatureDigest(request.path, &actualSize, computed);
    if (read != kTQEValid) return read;
    std::memcpy(digest, computed.data(), kMD5DigestBytes);
    if (actualSize != request.size) return kTQESizeMismatch;
  } else {
    return kTQEInputMissing;
  }
  // The lengths are signed; a negative one would turn into a huge size_t in the casts below.
  if (request.modulusLength <= 0 || request.exponentLength <= 0) return kTQECryptoError;
  try {
    const CryptoPP::Integer n(request.modulus, static_cast<std::size_t>(request.modulusLength));
    const CryptoPP::Integer e(request.exponent, static_cast<std::size_t>(request.exponentLength));
    CryptoPP::RSA::PublicKey key;
    key.Initialize(n, e);
    // NullRNG throws when asked for random bytes; it fits here because level 0 validation needs
    // none.
    CryptoPP::RandomNumberGenerator& rng = CryptoPP::NullRNG();
    // Level 0: the cheap sanity checks (n odd and above 1, e odd and in range), which keep a
    // malformed key from reaching the arithmetic.
    if (!key.Validate(rng, 0)) return kTQECryptoError;
    Verifier verifier(key);

    std::string signature;
    // The true argument pumps the whole text through the decoder inside the constructor, so
    // signature is complete on the next line. The source owns the decoder and the sink; signature
    // is only referenced.
    CryptoPP::StringSource decode(request.signature, true,
                                  new CryptoPP::Base64Decoder(new CryptoPP::StringSink(signature)));
    // A signature is exactly as long as the modulus, 384 bytes for a 3072-bit key.
    if (signature.size() != verifier.SignatureLength()) return kTQECryptoError;
    const std::size_t capacity = verifier.MaxRecoverableLengthFromSignatureLength(signature.size());
    // Zeroed when released.
    CryptoPP::SecByteBlock recovered(capacity);
    // The null pointer and 0 say that no part of the message travels outside the signature: all of
    // it must be recovered.
    const CryptoPP::DecodingResult result = verifier.RecoverMessage(
        recovered.data(), nullptr, 0, reinterpret_cast<const CryptoPP::byte*>(signature.data()),
        signature.size());
    if (!result.isValidCoding) return kTQENotRecoverable;
    // The length is compared first, so a shorter or longer message is refused even if its leading
    // bytes agree with the digest.
    if (result.messageLength != kMD5DigestBytes ||
        std::memcmp(recovered.data(), digest, kMD5DigestBytes) != 0) {
      return kTQEDigestMismatch;
    }
    return kTQEValid;
  } catch (const CryptoPP::Exception&) {
    return kTQECryptoError;
  } catch (const std::bad_alloc&) {
    return kTQECryptoError;
  }
}

// Initialised once, even with concurrent first callers, and kept until exit, so requests may
// borrow its bytes. An empty key cannot pass verifyPackageSignature, which refuses a null pointer
// or a zero length.
const PackageSigningKey& packageSigningPublicKey() {
  static const PackageSigningKey key = [] {
    PackageSigningKey k;
#ifdef KPS_HAVE_SIGNING_KEY
    k.modulus.assign(std::begin(kps_signing_key::kModulus), std::end(kps_signing_key::kModulus));
    k.exponent.assign(std::begin(kps_signing_key::kExponent), std::end(kps_signing_key::kExponent));
#endif
    return k;
  }();
  return key;
}

// path and signature are copied, but the key's bytes are not: changing the key's vectors while the
// request is in use would leave its pointers stale.
PackageSignatureRequest fileSignatureRequest(const std::string& path, std::uint64_t size,
                                             const std::string& signature,
                                             const PackageSigningKey& key) {
  PackageSignatureRequest request;
  request.mode = kSignatureModeFile;
  request.path = path;
  request.size = size;
  request.modulus = key.modulus.data();
  request.modulusLength = static_cast<std::int32_t>(key.modulus.size());
  request.exponent = key.exponent.data();
  request.exponentLength = static_cast<std::int32_t>(key.exponent.size());
  request.signature = signature;
  return request;
}

}  // namespace ruxe
