/*
 * Files are checked piecewise against a list of per-segment digests kept in an XML document. The
 * factory reads the algorithm name, creates the matching validator and lets it load segment sizes
 * and digests; after that, single segments or a whole file can be checked. The opposite direction
 * hashes a data file and writes the same XML form. The base class does the segment arithmetic,
 * file reading and XML work, and the derived class supplies the hash. Segments are numbered from 1
 * in the XML but from 0 in memory.
 */
#include "pdm/Validator.h"

#include <openssl/evp.h>

#include <cstring>
#include <vector>

#include "framework/util/FileUtils.h"
#include "framework/util/StringUtils.h"
#include "framework/xml/XMLParser.h"
#include "pdm/PDMLog.h"

namespace velmo::PackageDownloadManager {
namespace {

constexpr const char* kValidatorContext = "Validator";
constexpr const char* kFactoryContext = "ValidatorFactory";
constexpr const char* kSegmentSizeQuery = "//validationInfo/segmentSize";
constexpr const char* kAlgorithmQuery = "//validationInfo/algorithm";
constexpr const char* kSegmentCountQuery = "//validationInfo/segmentCount";
constexpr const char* kLastSegmentSizeQuery = "//validationInfo/lastSegmentSize";
constexpr const char* kSegmentsQuery = "//validationInfo/segments/segment";
constexpr const char* kSegmentNumberAttribute = "segmentNumber";
constexpr const char* kValidationVersion = "1.0";
constexpr const char* kHexDigits = "0123456789abcdef";
constexpr std::uint32_t kNibbleBits = 4;
constexpr std::uint32_t kNibbleMask = 0xf;

// The leading decimal number of a text, as the data's numbers are read; false when it has none or
// it does not fit 32 bits (such a value is never a usable size or count).
bool readU32(const std::string& text, std::uint32_t* out) {
  long long value = 0;
  if (!ruxe::StringUtils::tryToInt64(text, &value)) {
    *out = 0;
    return true;  // no digits read as 0, which the callers refuse
  }
  // The range is tested before the narrowing cast, which would otherwise wrap: 4294967297 would
  // turn into a plausible 1.
  if (value < 0 || value > static_cast<long long>(UINT32_MAX)) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// A length of 0 turns the form check off. Otherwise upper-case digits are refused at load time,
// because validateSegment compares texts exactly and the computed hex is lower case, so such a
// digest could never match.
bool isOwnDigestForm(const std::string& digest, std::size_t length) {
  if (length == 0) return true;
  if (digest.size() != length) return false;
  for (const char c : digest) {
    // strchr also finds the terminator of kHexDigits, so an embedded NUL character has to be
    // refused separately.
    if (std::strchr(kHexDigits, c) == nullptr || c == '\0') return false;
  }
  return true;
}

}  // namespace

ValidatorBase::ValidatorBase(ValidatorType type, const std::string& algorithm)
    : type_(type), algorithm_(algorithm) {}

ValidatorBase::~ValidatorBase() = default;

// Everything is parsed into locals and moved to the members only after the last check, so a
// refused document leaves the segment data loaded earlier unchanged.
bool ValidatorBase::initFromValidationXml(const std::string& validationPath) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLPath(validationPath)) {
    pdmWarn(kValidatorContext, "Signature file could not be initialized");
    return false;
  }
  std::string text;
  std::uint32_t segmentSize = 0;
  if (!parser.stringValueForXQuery(kSegmentSizeQuery, text)) {
    pdmWarn(kValidatorContext, "Segment size not specified");
    return false;
  }
  if (!readU32(text, &segmentSize) || segmentSize == 0) {
    pdmWarn(kValidatorContext, "Invalid segment size (%s) specified", text.c_str());
    return false;
  }
  text.clear();
  std::uint32_t lastSize = 0;
  if (!parser.stringValueForXQuery(kLastSegmentSizeQuery, text)) {
    pdmWarn(kValidatorContext, "Last segment size not specified");
    return false;
  }
  if (!readU32(text, &lastSize) || lastSize == 0) {
    pdmWarn(kValidatorContext, "Invalid Last segment size (%s) specified", text.c_str());
    return false;
  }
  // Equal sizes are accepted: that is a file whose length is an exact multiple of the segment
  // size.
  if (lastSize > segmentSize) {
    pdmWarn(kValidatorContext, "Last segment size is more than segment size");
    return false;
  }
  text.clear();
  std::uint32_t count = 0;
  if (!parser.stringValueForXQuery(kSegmentCountQuery, text)) {
    pdmWarn(kValidatorContext, "Segment count not specified");
    return false;
  }
  if (!readU32(text, &count) || count == 0) {
    pdmWarn(kValidatorContext, "Segment count is invalid");
    return false;
  }
  unsigned int listed = 0;
  ruxe::VLNodeList list = parser.getNodeListForXQuery(kSegmentsQuery, &listed);
  if (list == nullptr || listed == 0 || listed != count) {
    pdmWarn(kValidatorContext, "Segment count mismatch in the validation information");
    return false;
  }
  std::map<std::uint32_t, std::string> digests;
  for (unsigned int i = 0; i < listed; ++i) {
    ruxe::XMLNode node = parser.getNodeAtIndexFromNodeList(list, static_cast<int>(i));
    const auto attributes = parser.getAttributeMapFromNode(node);
    const auto found = attributes.find(kSegmentNumberAttribute);
    // A node skipped here or for an unusable number is not forgiven: the listed nodes equal the
    // count, so each skipped one leaves the map short and the size check after the loop refuses
    // the document.
    if (found == attributes.end()) continue;
    std::uint32_t number = 0;
    if (!readU32(found->second, &number) || number == 0) continue;
    std::string digest;
    (void)parser.getStringValueAtIndexFromNodeList(list, static_cast<int>(i), digest);
    if (!isOwnDigestForm(digest, hexDigestLength())) {
      pdmWarn(kValidatorContext, "Digest of segment %u is not %zu lower-case hex digits", number,
              hexDigestLength());
      return false;
    }
    // Number 1 is stored under key 0, the index validateSegment looks up. A repeated number
    // overwrites its earlier entry and so also leaves the map short.
    digests[number - 1] = digest;
  }
  // Every segment needs its digest: numbers exactly 1..count. Gaps, duplicates or numbers past
  // the count would leave a segment that can never validate (a doomed download) and a total size
  // that does not describe the file.
  if (digests.size() != count || digests.rbegin()->first != count - 1) {
    // Keys are unique, so count entries with a largest key of count - 1 can only be 0 to count -
    // 1. With a count of 3, the numbers 1, 2 and 4 give three entries but a largest key of 3, and
    // end here.
    pdmWarn(kValidatorContext, "Segment numbers are not 1 to %u in the validation information",
            count);
    return false;
  }
  segmentSize_ = segmentSize;
  lastSegmentSize_ = lastSize;
  digests_ = std::move(digests);
  return true;
}

std::uint64_t ValidatorBase::getTotalSize() const {
  if (digests_.empty()) return 0;
  // All segments but the last are full: three segments of 1000 with a last one of 200 give 2 *
  // 1000 + 200 = 2200. Widening first keeps the product from wrapping at 32 bits.
  return static_cast<std::uint64_t>(digests_.size() - 1) * segmentSize_ + lastSegmentSize_;
}

// The index counts from 0. An index without a digest is invalid, as is a segment that could not be
// hashed.
bool ValidatorBase::validateSegment(const std::uint8_t* bytes, std::uint32_t size,
                                    std::uint32_t index) const {
  const auto found = digests_.find(index);
  if (found == digests_.end()) return false;
  std::string digest;
  if (!getSegmentHash(bytes, size, digest)) return false;
  return digest == found->second;
}

bool ValidatorBase::validateFile(const std::string& path) {
  if (!ruxe::FileUtils::exists(path) || segmentSize_ == 0) return false;
  std::uint64_t size = 0;
  ruxe::FileUtils::getFileSize(path, &size);
  // The loop below checks only the segments it reads, so a file cut off exactly at a segment
  // boundary would pass without this comparison.
  if (size != getTotalSize()) return false;
  dataFile_.reset(std::fopen(path.c_str(), "rbe"));
  if (!dataFile_) {
    pdmWarn(kValidatorContext, "Data file could not be opened at path %s", path.c_str());
    return false;
  }
  std::vector<std::uint8_t> buffer(segmentSize_);
  bool valid = true;
  for (std::uint32_t index = 0;; ++index) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), dataFile_.get());
    // Reached when the last segment is a full one; a shorter last segment leaves the loop at the
    // bottom instead.
    if (got == 0) break;
    if (!validateSegment(buffer.data(), static_cast<std::uint32_t>(got), index)) {
      valid = false;
      break;
    }
    if (got < buffer.size()) break;
  }
  dataFile_.reset();
  return valid;
}

// Unlike loading from XML, this replaces the segment data as it goes, so a failure after the size
// check does not restore what the validator held before. After a successful run it describes the
// data file just read.
bool ValidatorBase::generateFromDataFile(const std::string& dataPath,
                                         const std::string& validationPath,
                                         std::uint32_t segmentSize) {
  dataFile_.reset(std::fopen(dataPath.c_str(), "rbe"));
  if (!dataFile_) {
    pdmWarn(kValidatorContext, "Data file could not be opened at path %s", dataPath.c_str());
    return false;
  }
  if (segmentSize == 0) {
    dataFile_.reset();
    return false;
  }
  segmentSize_ = segmentSize;
  digests_.clear();
  std::vector<std::uint8_t> buffer(segmentSize);
  bool allHashed = true;
  for (std::uint32_t index = 0;; ++index) {
    const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), dataFile_.get());
    if (got == 0) break;
    // Overwritten on each turn, so the final segment's size remains: 2500 bytes in segments of
    // 1000 leave 500. With 2000 bytes the third read returns 0 and breaks first, so 1000 stays.
    lastSegmentSize_ = static_cast<std::uint32_t>(got);
    std::string digest;
    if (getSegmentHash(buffer.data(), static_cast<std::uint32_t>(got), digest)) {
      digests_[index] = digest;
    } else {
      // Reading goes on after a failed hash, but the gap in the digests means no validation file
      // is written.
      allHashed = false;
    }
    if (got < buffer.size()) break;
  }
  dataFile_.reset();
  // An empty file gives no segment: data with a count of 0 that no reader accepts.
  if (!allHashed || digests_.empty()) return false;
  return writeValidationXml(validationPath);
}

bool ValidatorBase::getHashValueInHex(const std::uint8_t* bytes, std::uint32_t count, char* out,
                                      std::uint32_t capacity) const {
  // Each byte takes two characters, plus one for the terminator, so 16 bytes need a capacity of
  // 33. The 64-bit arithmetic keeps a large count from wrapping past the test.
  if (out == nullptr || 2ull * count + 1 > capacity) return false;
  for (std::uint32_t i = 0; i < count; ++i) {
    // High half first: the byte 0xa5 becomes "a5".
    out[2 * i] = kHexDigits[bytes[i] >> kNibbleBits];
    out[2 * i + 1] = kHexDigits[bytes[i] & kNibbleMask];
  }
  out[2 * count] = '\0';
  return true;
}

// Element and attribute names must stay in step with the queries at the top, through which
// initFromValidationXml and the factory read the document back.
bool ValidatorBase::writeValidationXml(const std::string& validationPath) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLString("<validationInfo/>")) return false;
  ruxe::XMLNode root = nullptr;
  if (!parser.getRootNode(root)) return false;
  ruxe::XMLNode segments = nullptr;
  const bool built =
      parser.addChildWithNameAndValue("segmentSize", std::to_string(segmentSize_), root) &&
      parser.addChildWithNameAndValue("version", kValidationVersion, root) &&
      parser.addChildWithNameAndValue("algorithm", algorithm_, root) &&
      parser.addChildWithNameAndValue("segmentCount", std::to_string(digests_.size()), root) &&
      parser.addChildWithNameAndValue("lastSegmentSize", std::to_string(lastSegmentSize_), root) &&
      parser.addChildWithNameAndValueGetNode("segments", "", root, segments);
  if (!built) return false;
  for (const auto& [index, digest] : digests_) {
    ruxe::XMLNode segment = nullptr;
    // Key 0 is written as segment number 1, undoing the shift made on loading.
    if (!parser.addChildWithNameAndValueGetNode("segment", digest, segments, segment) ||
        !parser.addAttributeToNode(segment, "segmentNumber", std::to_string(index + 1ull))) {
      return false;
    }
  }
  return parser.saveXMLToFile(validationPath);
}

MD5Validator::MD5Validator() : ValidatorBase(kValidatorTypeMD5, kMD5AlgorithmName) {}

// The digest buffer must have room for the full MD5 result, since no capacity is passed in. Null
// bytes are accepted only together with a size of 0.
bool MD5Validator::getSignatureStringOfData(const std::uint8_t* bytes, std::uint32_t size,
                                            std::uint8_t* digest,
                                            std::uint32_t* digestLength) const {
  if (digest == nullptr || digestLength == nullptr || (bytes == nullptr && size != 0)) return false;
  unsigned int length = 0;
  if (EVP_Digest(bytes, size, digest, &length, EVP_md5(), nullptr) != 1) return false;
  *digestLength = length;
  return length == kMD5DigestBytes;
}

bool MD5Validator::getSegmentHash(const std::uint8_t* bytes, std::uint32_t size,
                                  std::string& out) const {
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  std::uint32_t length = 0;
  if (!getSignatureStringOfData(bytes, size, digest, &length)) {
    pdmError("", "Failed in calling getSignatureStringOfData");
    return false;
  }
  char hex[kMD5HexCapacity];
  if (!getHashValueInHex(digest, length, hex, sizeof hex)) {
    pdmError("", "Failed in calling getHashValueInHex");
    return false;
  }
  // The caller's text is assigned only once both steps have succeeded.
  out = hex;
  return true;
}

// The document is parsed twice, here for the algorithm alone and then by the chosen validator for
// its segments. The caller owns the returned object; nullptr stands for every failure, from an
// unreadable file to refused segment data.
ValidatorBase* ValidatorFactory::createFromValidationXml(const std::string& validationPath) {
  ruxe::XMLParser parser;
  if (!parser.initWithXMLPath(validationPath)) return nullptr;
  std::string algorithm;
  if (!parser.stringValueForXQuery(kAlgorithmQuery, algorithm)) return nullptr;
  ValidatorBase* validator = createValidator(algorithm);
  if (validator == nullptr) return nullptr;
  if (!validator->initFromValidationXml(validationPath)) {
    pdmWarn(kFactoryContext, "Validator could not be initialized");
    delete validator;
    return nullptr;
  }
  return validator;
}

ValidatorBase* ValidatorFactory::createValidator(const std::string& algorithm) {
  // The name must match exactly, including case. A further algorithm needs its own branch here, or
  // documents that name it are refused.
  if (algorithm == kMD5AlgorithmName) return new MD5Validator();
  pdmWarn(kFactoryContext, "Validator type (%s) is not defined", algorithm.c_str());
  return nullptr;
}

}  // namespace velmo::PackageDownloadManager
