/*
 * Signs files with an RSA key through Crypto++ and writes the results as a signature XML document.
 * A key has to be loaded or generated first, since signing returns false without one. From there
 * writeSignatureFile calls signFile for each given path, which takes the digest from the
 * framework's fileSignatureDigest and passes it to signMessage for a Base64 signature. Crypto++
 * exceptions are caught where the key is made or used and become a false result.
 */
#include "tests/support/PackageSigner.h"

#include <sys/stat.h>

#include <cryptopp/base64.h>
#include <cryptopp/files.h>
#include <cryptopp/filters.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pssr.h>
#include <cryptopp/queue.h>
#include <cryptopp/rsa.h>
#include <cryptopp/sha.h>

#include "framework/util/PackageSignature.h"
#include "framework/xml/XMLParser.h"
#include "platform/FileOps.h"

#ifndef KPS_BINARY_DIR
#define KPS_BINARY_DIR ""
#endif

namespace kpstest {

namespace {

using kps::platform::LinkRule;
using kps::platform::pathExists;
using kps::platform::PathKind;
using Signer = CryptoPP::RSASS<CryptoPP::PSSR, CryptoPP::SHA1>::Signer;

// Gives the big-endian bytes without leading zeros: 65537 becomes the three bytes 01 00 01.
std::vector<std::uint8_t> bytesOf(const CryptoPP::Integer& value) {
  std::vector<std::uint8_t> out(value.MinEncodedSize());
  value.Encode(out.data(), out.size());
  return out;
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Defined ahead of the constructor and destructor, because releasing key_ needs the complete type.
struct PackageSigner::Key {
  CryptoPP::RSA::PrivateKey key;
};

PackageSigner::PackageSigner() = default;
PackageSigner::~PackageSigner() = default;

std::string PackageSigner::developmentKeyPath() {
  const std::string path = std::string(KPS_BINARY_DIR) + "/signing/dev-signing-key.der";
  return pathExists(path, LinkRule::kFollow, PathKind::kFile) ? path : std::string();
}

std::string PackageSigner::foreignKeyPath() {
  return std::string(KPS_BINARY_DIR) + "/signing/foreign-signing-key.der";
}

bool PackageSigner::loadKey(const std::string& derPath) {
  if (!pathExists(derPath, LinkRule::kFollow, PathKind::kFile)) return false;
  try {
    auto loaded = std::make_unique<Key>();
    CryptoPP::FileSource file(derPath.c_str(), true);
    loaded->key.Load(file);
    CryptoPP::AutoSeededRandomPool rng;
    if (!loaded->key.Validate(rng, 1)) return false;
    // Replaced as the last step, so a file that fails to parse or validate leaves the earlier key
    // in use.
    key_ = std::move(loaded);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

bool PackageSigner::generateKey(unsigned int bits, unsigned int exponent) {
  try {
    auto made = std::make_unique<Key>();
    CryptoPP::AutoSeededRandomPool rng;
    made->key.Initialize(rng, bits, CryptoPP::Integer(static_cast<long>(exponent)));
    key_ = std::move(made);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

std::vector<std::uint8_t> PackageSigner::modulus() const {
  return key_ ? bytesOf(key_->key.GetModulus()) : std::vector<std::uint8_t>();
}

std::vector<std::uint8_t> PackageSigner::exponent() const {
  return key_ ? bytesOf(key_->key.GetPublicExponent()) : std::vector<std::uint8_t>();
}

bool PackageSigner::signMessage(const std::vector<std::uint8_t>& message, std::string& base64,
                                int lineLength) const {
  if (!key_) return false;
  try {
    CryptoPP::AutoSeededRandomPool rng;
    Signer signer(key_->key);
    CryptoPP::SecByteBlock signature(signer.MaxSignatureLength(message.size()));
    // The whole message goes in as the recoverable part and the other part is empty, so the
    // signature itself carries the message. One too long for the key makes Crypto++ throw, which
    // returns false. The padding uses a random salt, so signing the same message twice gives
    // different text.
    const std::size_t length = signer.SignMessageWithRecovery(rng, message.data(), message.size(),
                                                              nullptr, 0, signature.data());
    std::string text;
    // The source takes ownership of the encoder and sink made with new. With lineLength 64, a
    // 128-byte signature gives 172 characters in lines of 64, 64 and 44; zero or less gives one
    // line.
    CryptoPP::StringSource encode(
        signature.data(), length, true,
        new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), lineLength > 0,
                                    lineLength > 0 ? lineLength : 72));
    while (!text.empty() && text.back() == '\n') text.pop_back();
    base64 = std::move(text);
    return true;
  } catch (const CryptoPP::Exception&) {
    return false;
  }
}

// The outputs are set on success alone, and size may be null when the caller does not need it.
bool PackageSigner::signFile(const std::string& path, std::string& base64,
                             std::uint64_t* size) const {
  std::vector<std::uint8_t> digest;
  std::uint64_t fileSize = 0;
  if (ruxe::fileSignatureDigest(path, &fileSize, digest) != ruxe::kTQEValid) return false;
  if (!signMessage(digest, base64)) return false;
  if (size != nullptr) *size = fileSize;
  return true;
}

bool PackageSigner::writeSignatureFile(const std::string& sigPath, const std::string& kpsxPath,
                                       const std::string& kpsaPath) const {
  ruxe::XMLParser document;
  ruxe::XMLNode root = nullptr;
  if (!document.initWithXMLString("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Signature/>") ||
      !document.getRootNode(root)) {
    return false;
  }
  const std::pair<const char*, const std::string*> files[] = {{"kpsx", &kpsxPath},
                                                              {"kpsa", &kpsaPath}};
  for (const auto& [kind, path] : files) {
    // An empty path leaves out that file's element, so a document can cover just one of the two.
    if (path->empty()) continue;
    std::string signature;
    std::uint64_t size = 0;
    if (!signFile(*path, signature, &size)) return false;
    ruxe::XMLNode element = nullptr;
    if (!document.addChildWithNameAndValueGetNode(kind, "", root, element) ||
        !document.addChildWithNameAndValue("FileName", lastComponent(*path), element) ||
        !document.addChildWithNameAndValue("FileSize", std::to_string(size), element) ||
        !document.addChildWithNameAndValue("CheckSum", signature, element)) {
      return false;
    }
  }
  // Saving comes last, so a failure on either file above leaves sigPath untouched.
  return document.saveXMLToFile(sigPath);
}

}  // namespace kpstest
