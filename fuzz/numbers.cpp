// Number and version parsers fed with outside text (manifests, headers, settings).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/util/StringUtils.h"
#include "framework/util/SystemUtils.h"
#include "framework/util/VersionQuad.h"
#include "fuzz/FuzzSupport.h"
#include "model/ManifestReading.h"

// Runs one input through the number and version readers in turn. Their results are dropped, except
// that an accepted integer must survive printing and reading again.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace su = ruxe::StringUtils;
  const std::string text = kpsfuzz::text(data, size);
  (void)su::toInt(text);
  (void)su::toInt64(text);
  int small = 0;
  long long big = 0;
  std::int64_t wide = 0;
  (void)su::tryToInt(text, &small);
  (void)su::tryToInt64(text, &big);
  (void)su::parseInteger(text);
  if (su::tryParseInteger(text, &wide)) {
    // A number that was read prints and reads back as itself.
    std::string printed;
    long long back = 0;
    // The order matters: printed is read only once fromInt64 succeeded, and back is compared only
    // once tryToInt64 did. A wide of 42 printed as "42" reads back as 42, so nothing aborts.
    if (!su::fromInt64(wide, printed) || !su::tryToInt64(printed, &back) || back != wide) {
      std::fprintf(stderr, "%lld does not read back\n", static_cast<long long>(wide));
      std::abort();
    }
  }
  ruxe::VersionQuad quad;
  // The quad is compared, with itself, only after a successful parse.
  if (su::parseVersion(text, &quad)) (void)su::compareVersions(quad, quad);
  ruxe::VersionTriple triple;
  (void)ruxe::SystemUtils::parseVersionTriple(text, &triple);
  std::uint64_t bytes = 0;
  (void)kps::manifest::readByteCount(text, bytes);
  return 0;
}
