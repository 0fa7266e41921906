// gzip inflation of response bodies: cut, corrupt and oversized streams, under a small limit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "framework/util/StringUtils.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kLimit = 1 << 20;
  std::string out;
  if (ruxe::StringUtils::gunzipString(kpsfuzz::text(data, size), &out, kLimit) &&
      out.size() > kLimit) {
    std::fprintf(stderr, "inflated %zu bytes beyond the limit\n", out.size());
    std::abort();
  }
  return 0;
}
