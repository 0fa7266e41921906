#pragma once
// Validators: the validation data of an asset (validation.xml: segment size, per-segment digest,
// last segment size) and the checks made with it, of one downloaded segment or of a whole file on
// disk. The only algorithm is MD5 per segment ("TYPE1", OpenSSL libcrypto).
//
// The validation data comes from the network. Besides its own rules the reader requires the
// segment numbers to be exactly 1..segmentCount, each once, so that every segment of the asset
// has a digest and the total size is exact, and every digest to be written as the validator
// writes its own (a digest in another form could never match); data that breaks this is refused.
//
// Threads: after initFromValidationXml the digests never change; validateSegment and
// getSegmentHash keep their working data on the caller's stack, so any number of engine threads
// may validate at once. validateFile and generateFromDataFile use the data file and run on one
// thread at a time, never while a download of the same validator runs.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace velmo::PackageDownloadManager {

enum ValidatorType : std::uint32_t { kValidatorTypeMD5 = 1 };

inline constexpr const char* kMD5AlgorithmName = "TYPE1";
inline constexpr std::uint32_t kMD5DigestBytes = 16;
inline constexpr std::uint32_t kMD5HexCapacity = 2 * kMD5DigestBytes + 1;

class ValidatorBase {
 public:
  ValidatorBase(ValidatorType type, const std::string& algorithm);
  virtual ~ValidatorBase();
  ValidatorBase(const ValidatorBase&) = delete;
  ValidatorBase& operator=(const ValidatorBase&) = delete;

  [[nodiscard]] virtual bool generateFromDataFile(const std::string& dataPath,
                                                  const std::string& validationPath,
                                                  std::uint32_t segmentSize);
  [[nodiscard]] virtual bool initFromValidationXml(const std::string& validationPath);
  [[nodiscard]] virtual bool validateSegment(const std::uint8_t* bytes, std::uint32_t size,
                                             std::uint32_t index) const;
  [[nodiscard]] virtual bool getSegmentHash(const std::uint8_t* bytes, std::uint32_t size,
                                            std::string& out) const = 0;
  virtual std::uint64_t getTotalSize() const;
  virtual std::uint32_t getSegmentSize() const { return segmentSize_; }
  [[nodiscard]] virtual bool validateFile(const std::string& path);
  [[nodiscard]] virtual bool getSignatureStringOfData(const std::uint8_t* bytes, std::uint32_t size,
                                                      std::uint8_t* digest,
                                                      std::uint32_t* digestLength) const = 0;
  [[nodiscard]] virtual bool getHashValueInHex(const std::uint8_t* bytes, std::uint32_t count,
                                               char* out, std::uint32_t capacity) const;
  [[nodiscard]] virtual bool writeValidationXml(const std::string& validationPath);

  // Digits of one digest as getSegmentHash writes it (lower-case hex); 0 = any text.
  virtual std::size_t hexDigestLength() const { return 0; }

  std::uint32_t getLastSegmentSize() const { return lastSegmentSize_; }
  std::size_t getDigestCount() const { return digests_.size(); }

 protected:
  struct FileCloser {
    void operator()(std::FILE* file) const {
      if (file != nullptr) std::fclose(file);
    }
  };

  std::uint32_t segmentSize_ = 0;
  std::uint32_t lastSegmentSize_ = 0;
  ValidatorType type_;
  std::map<std::uint32_t, std::string> digests_;  // segment index (from 0) -> 32 hex digits
  std::string algorithm_;
  std::unique_ptr<std::FILE, FileCloser> dataFile_;  // open only while a whole file is read
};

class MD5Validator : public ValidatorBase {
 public:
  MD5Validator();
  [[nodiscard]] bool getSegmentHash(const std::uint8_t* bytes, std::uint32_t size,
                                    std::string& out) const override;
  [[nodiscard]] bool getSignatureStringOfData(const std::uint8_t* bytes, std::uint32_t size,
                                              std::uint8_t* digest,
                                              std::uint32_t* digestLength) const override;
  std::size_t hexDigestLength() const override { return 2 * kMD5DigestBytes; }
};

class ValidatorFactory {
 public:
  virtual ~ValidatorFactory() = default;
  // New validator from the file, or null (logged). The caller owns it.
  virtual ValidatorBase* createFromValidationXml(const std::string& validationPath);
  // New validator for the algorithm name, or null (logged). The caller owns it.
  virtual ValidatorBase* createValidator(const std::string& algorithm);
};

}  // namespace velmo::PackageDownloadManager
