// Validation data read from files made by the fixture (OpenSSL's MD5, not the validator's own
// writer): the reader's rules and refusals, whole-file checks against damaged, short and FIFO
// files, segments checked from many threads at once, and the writer read back.

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "pdm/Validator.h"
#include "tests/pdm/PdmTestFixture.h"

namespace pdmtest {
namespace {

// Builds validation XML, by hand from strings or from real data, loads it through the fixture's
// factory and checks what the resulting validator accepts. The factory reads from a path, so
// documents go through files in the test's root, and a null result stands for a refusal. Refusals
// are also matched against warnings in the logger that the base fixture's SetUp installs. Damaged
// files and digests are derived from good ones, so that one known difference decides the outcome.
class ValidatorTest : public PdmTest {
 protected:
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = root_.path() + "/" + name;
    kpstest::writeFile(path, text);
    return path;
  }
  // Takes ownership of the factory's raw pointer; refused data comes back as null. Each call
  // reuses the name validation.xml, so that file holds only the latest document.
  std::unique_ptr<pdm::ValidatorBase> load(const std::string& xml) {
    return std::unique_ptr<pdm::ValidatorBase>(
        factory_.createFromValidationXml(write("validation.xml", xml)));
  }
  // Numbers are passed as text so that a case can hold what an integer could not, such as x3. The
  // count is independent of the segments listed, which lets a case make them disagree.
  static std::string document(const std::string& segmentSize, const std::string& count,
                              const std::string& last, const std::string& segments,
                              const std::string& algorithm = "TYPE1") {
    return "<validationInfo><segmentSize>" + segmentSize +
           "</segmentSize><version>1.0</version>"
           "<algorithm>" +
           algorithm + "</algorithm><segmentCount>" + count + "</segmentCount><lastSegmentSize>" +
           last + "</lastSegmentSize><segments>" + segments + "</segments></validationInfo>";
  }
  // An empty number leaves the segmentNumber attribute out altogether instead of writing it empty.
  static std::string segment(const std::string& number, const std::string& digest) {
    return number.empty() ? "<segment>" + digest + "</segment>"
                          : "<segment segmentNumber=\"" + number + "\">" + digest + "</segment>";
  }
  pdm::ValidatorFactory factory_;
};

TEST_F(ValidatorTest, ReaderRulesAndRefusals) {
  // Thirty-two lower-case hex digits have the shape of an MD5 digest, so the digest gives no
  // ground for refusal and the row's other fields decide.
  const std::string d = std::string(32, 'a');
  const std::string three = segment("1", d) + segment("2", d) + segment("3", d);
  // The total is compared only for accepted data and equals (count - 1) * segment size + last
  // size: 2 * 2097152 + 1048576 = 5242880 in the first row. Numbers are read by their leading
  // digits, so 1a, 2b and 3c pass as 1, 2 and 3 and give 2 * 65536 + 10 = 131082, while x3 has no
  // leading digit and is refused.
  struct Case {
    const char* label;
    std::string xml;
    bool accepted;
    std::uint64_t total;
    // Empty where no particular warning is expected; the log is then not checked.
    const char* warning;
  } cases[] = {
      {"5 MiB in 2 MiB segments", document("2097152", "3", "1048576", three), true, 5242880, ""},
      {"last segment as large as the others", document("65536", "3", "65536", three), true, 196608,
       ""},
      {"last segment larger", document("65536", "3", "65537", three), false, 0,
       "Last segment size is more than segment size"},
      {"count 3 with two elements", document("65536", "3", "10", segment("1", d) + segment("2", d)),
       false, 0, "Segment count mismatch in the validation information"},
      {"segment size 0", document("0", "3", "10", three), false, 0,
       "Invalid segment size (0) specified"},
      {"segment size beyond 32 bits", document("4294967296", "3", "10", three), false, 0,
       "Invalid segment size (4294967296) specified"},
      {"no digits in the count", document("65536", "x3", "10", three), false, 0,
       "Segment count is invalid"},
      {"gap in the numbers",
       document("65536", "3", "10", segment("1", d) + segment("2", d) + segment("1000", d)), false,
       0, "Segment numbers are not 1 to 3"},
      {"a number twice",
       document("65536", "3", "10", segment("1", d) + segment("2", d) + segment("2", d)), false, 0,
       "Segment numbers are not 1 to 3"},
      {"no number at all",
       document("65536", "3", "10", segment("", d) + segment("", d) + segment("", d)), false, 0,
       "Segment numbers are not 1 to 3"},
      {"numbers with trailing letters",
       document("65536", "3", "10", segment("1a", d) + segment("2b", d) + segment("3c", d)), true,
       131082, ""},
      {"unknown algorithm", document("65536", "3", "10", three, "TYPE2"), false, 0,
       "Validator type (TYPE2) is not defined"},
      {"not XML", "<validationInfo>", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Several rows expect the same warning about segment numbers, so a line left by one row would
    // satisfy the next.
    logger_.clear();
    auto validator = load(c.xml);
    EXPECT_EQ(validator != nullptr, c.accepted);
    if (validator) {
      EXPECT_EQ(validator->getTotalSize(), c.total);
    }
    if (*c.warning) {
      EXPECT_TRUE(logger_.hasLine(ruxe::kLogLevelWarn, c.warning));
    }
  }
}

TEST_F(ValidatorTest, WholeFileChecksAgainstFixtureData) {
  // 200000 bytes make three segments of 65536 and a last one of 200000 - 196608 = 3392, so full
  // and short segments are both covered.
  const std::string data = kpstest::writeRandomFile(root_.path() + "/asset.bin", 200000, 3);
  auto validator = load(kpstest::makeValidationXml(data, 65536));
  ASSERT_TRUE(validator);
  EXPECT_EQ(validator->getTotalSize(), data.size());
  EXPECT_EQ(validator->getSegmentSize(), 65536u);
  EXPECT_TRUE(validator->validateFile(root_.path() + "/asset.bin"));

  std::string damaged = data;
  // Flips one bit at offset 131073, inside the third segment. The size stays the same, so only a
  // digest can reveal the change.
  damaged[65536 * 2 + 1] ^= 0x40;
  EXPECT_FALSE(validator->validateFile(write("damaged.bin", damaged)));
  EXPECT_FALSE(validator->validateFile(write("short.bin", data.substr(0, data.size() - 1))));
  EXPECT_FALSE(validator->validateFile(root_.path() + "/missing.bin"));
  // A FIFO at the name is never opened (it would block): its size is not the asset's.
  const std::string fifo = root_.path() + "/fifo.bin";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(validator->validateFile(fifo));

  // Segment by segment, as the engine hands them over: index i is checked against number i+1.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  EXPECT_TRUE(validator->validateSegment(bytes, 65536, 0));
  // Intact bytes under the wrong index fail, because they are compared with the digest of number
  // 2.
  EXPECT_FALSE(validator->validateSegment(bytes, 65536, 1));
  EXPECT_TRUE(validator->validateSegment(bytes + 3 * 65536, 200000 - 3 * 65536, 3));
  // Index 4 would need number 5, but the data has four segments; an index past the end answers
  // false.
  EXPECT_FALSE(validator->validateSegment(bytes, 65536, 4));

  // Digests are compared exactly: upper case, another length or other characters could never
  // match, so such data is refused when it is read.
  std::string upper = kpstest::makeValidationXml(data, 65536);
  // The matched quote and bracket end a segmentNumber attribute, so the text from there to the
  // next opening bracket is a digest. The search must resume behind the match, or it would find
  // the same place forever.
  for (std::size_t at = upper.find("\">"); at != std::string::npos; at = upper.find("\">", at)) {
    for (std::size_t i = at + 2; i < upper.size() && upper[i] != '<'; ++i) {
      if (upper[i] >= 'a' && upper[i] <= 'f') upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    }
    at += 2;
  }
  EXPECT_EQ(load(upper), nullptr);
  const std::string good = kpstest::makeValidationXml(data, 65536);
  const std::size_t first = good.find("\">") + 2;
  ASSERT_NE(good.find('<', first), std::string::npos);
  const std::string digest = good.substr(first, good.find('<', first) - first);
  ASSERT_EQ(digest.size(), 32u);
  // In order: 31 characters, 33 characters, 32 with a leading space, and 32 ending in a letter
  // that is no hex digit. The last two have the right length, so a length check alone would let
  // them through.
  for (const std::string& other :
       {digest.substr(1), digest + "0", " " + digest.substr(1), std::string(31, 'a') + "g"}) {
    SCOPED_TRACE(other);
    std::string changed = good;
    // Only the first digest changes; one bad digest is enough to refuse the whole document.
    changed.replace(first, digest.size(), other);
    EXPECT_EQ(load(changed), nullptr);
  }
}

// The threads share one validator without a lock, so digest state kept in the object during a call
// would mix and show up as failures.
TEST_F(ValidatorTest, SegmentsValidateFromManyThreadsAtOnce) {
  const std::string data = kpstest::writeRandomFile(root_.path() + "/asset.bin", 8 * 65536, 11);
  auto validator = load(kpstest::makeValidationXml(data, 65536));
  ASSERT_TRUE(validator);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Starts each thread on a different segment; 20 rounds take it through all eight at least
        // twice, thread 7 going 7, 0, 1 and so on.
        const std::uint32_t index = static_cast<std::uint32_t>((t + round) % 8);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data()) + index * 65536;
        if (!validator->validateSegment(bytes, 65536, index)) ++failures;
      }
    });
  }
  // The threads use locals by reference, so they must end before the count is read and before
  // those locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(ValidatorTest, HexCapacityAndWriterReadBack) {
  pdm::MD5Validator validator;
  // The twelve bytes not listed are zero, hence the run of zeros in the expected text.
  const std::uint8_t bytes[16] = {0x00, 0x01, 0xab, 0xff};
  char out[33];
  // 32 digits need a 33rd byte for the terminating NUL, so a capacity of 32 is refused.
  EXPECT_FALSE(validator.getHashValueInHex(bytes, 16, out, 32));
  ASSERT_TRUE(validator.getHashValueInHex(bytes, 16, out, 33));
  EXPECT_EQ(std::string(out), "0001abff000000000000000000000000");

  const std::string data = kpstest::writeRandomFile(root_.path() + "/data.bin", 150000, 5);
  // 150000 bytes make two full segments and one of 18928, so the total read back also depends on
  // the last size being written correctly.
  ASSERT_TRUE(validator.generateFromDataFile(root_.path() + "/data.bin",
                                             root_.path() + "/generated.xml", 65536));
  std::unique_ptr<pdm::ValidatorBase> reread(
      factory_.createFromValidationXml(root_.path() + "/generated.xml"));
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->getTotalSize(), 150000u);
  EXPECT_TRUE(reread->validateFile(root_.path() + "/data.bin"));
  // The fixture's independent digests agree with the written ones.
  auto fixture = load(kpstest::makeValidationXml(data, 65536));
  ASSERT_TRUE(fixture);
  EXPECT_TRUE(fixture->validateFile(root_.path() + "/data.bin"));

  write("empty.bin", "");
  EXPECT_FALSE(validator.generateFromDataFile(root_.path() + "/empty.bin",
                                              root_.path() + "/empty.xml", 65536));
}

}  // namespace
}  // namespace pdmtest
