// Connections kept by a thread's HttpConnectionScope, and bodies read straight into the reader's
// buffer: streams run one after another in a scope share one connection, without a scope each
// has its own; a stream left mid-body never hands its half-read connection to the next one; a
// stream released on another thread never gives its connection to that thread; reads of any
// size, and bytes that arrive between reads, keep the body exact.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "platform/HttpStream.h"
#include "tests/support/LoopbackServers.h"
#include "tests/support/TestRoot.h"

namespace kps::platform {
namespace {

using kpstest::CdnFile;
using kpstest::CdnServer;

constexpr int kWaitMs = 10000;
constexpr std::size_t kFileBytes = 700000;

class HttpStreamReuseTest : public kpstest::RootTest {
 protected:
  void SetUp() override {
    HttpStream::setCaFileForTesting("");
    data_ = kpstest::writeRandomFile(root_.path() + "/data.bin", kFileBytes, 5);
    cdn_.addFile("/data.bin", CdnFile{root_.path() + "/data.bin", "\"v1\"", {}});
    ASSERT_TRUE(cdn_.start());
  }
  // GETs `from`..`from + length - 1`, reading `step` bytes at a time: the body.
  std::string fetch(HttpStream& stream, std::size_t from, std::size_t length, std::size_t step) {
    HttpRequest request;
    request.url = cdn_.url("/data.bin");
    request.headers.push_back(
        {"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + length - 1)});
    EXPECT_TRUE(stream.open(request));
    std::string body;
    std::string buffer(step, '\0');
    for (int guard = 0; guard < 1000000; ++guard) {
      std::size_t got = 0;
      const ReadResult result = stream.read(&buffer[0], step, &got, kWaitMs);
      body.append(buffer.data(), got);
      if (result == ReadResult::kEnd || result == ReadResult::kError) break;
    }
    return body;
  }
  std::set<int> connections() const {
    std::set<int> peers;
    for (const auto& r : cdn_.requests()) peers.insert(r.peerPort);
    return peers;
  }
  std::string data_;
  CdnServer cdn_{root_.path() + "/cdn"};
};

TEST_F(HttpStreamReuseTest, StreamsOfAScopeShareOneConnectionAndBodiesStayExact) {
  const std::size_t steps[] = {1, 7, 4096, 65536, 1 << 20};
  {
    HttpConnectionScope scope;
    std::size_t from = 0;
    for (std::size_t step : steps) {
      SCOPED_TRACE(step);
      HttpStream stream;
      const std::size_t length = step == 1 ? 3000 : 120000;
      EXPECT_EQ(fetch(stream, from, length, step), data_.substr(from, length));
      from += 1000;
    }
  }
  EXPECT_EQ(connections().size(), 1u);
  // Without a scope every stream connects anew.
  for (int i = 0; i < 3; ++i) {
    HttpStream stream;
    EXPECT_EQ(fetch(stream, 0, 5000, 4096), data_.substr(0, 5000));
  }
  EXPECT_EQ(connections().size(), 4u);
}

TEST_F(HttpStreamReuseTest, HalfReadBodyIsNeverHandedToTheNextStream) {
  HttpConnectionScope scope;
  {
    HttpStream stream;
    HttpRequest request;
    request.url = cdn_.url("/data.bin");
    ASSERT_TRUE(stream.open(request));
    char buffer[1000];
    std::size_t got = 0;
    ASSERT_EQ(stream.read(buffer, sizeof buffer, &got, kWaitMs), ReadResult::kData);
  }  // left with most of the body unread
  HttpStream next;
  EXPECT_EQ(fetch(next, 500000, 100000, 8192), data_.substr(500000, 100000));
  // Bytes that arrive while nobody reads wait in the stream and come out first, in order.
  HttpStream late;
  HttpRequest request;
  request.url = cdn_.url("/data.bin");
  ASSERT_TRUE(late.open(request));
  ASSERT_TRUE(late.waitForResponse(kWaitMs));
  std::string body;
  char buffer[3000];
  for (int guard = 0; guard < 100000; ++guard) {
    std::size_t got = 0;
    const ReadResult result = late.read(buffer, sizeof buffer, &got, kWaitMs);
    body.append(buffer, got);
    if (result == ReadResult::kEnd || result == ReadResult::kError) break;
  }
  EXPECT_EQ(body, data_);
}

TEST_F(HttpStreamReuseTest, StreamReleasedOnAnotherThreadKeepsNothingThere) {
  HttpConnectionScope scope;
  auto stream = std::make_unique<HttpStream>();
  EXPECT_EQ(fetch(*stream, 0, 10000, 4096), data_.substr(0, 10000));
  // Released by another thread (as a closer on another thread does): that thread has no scope
  // and keeps nothing; this thread's next stream connects anew and still reads exactly.
  std::thread([&] { stream.reset(); }).join();
  {
    HttpStream again;
    EXPECT_EQ(fetch(again, 20000, 10000, 4096), data_.substr(20000, 10000));
  }
  HttpStream third;
  EXPECT_EQ(fetch(third, 40000, 10000, 4096), data_.substr(40000, 10000));
  EXPECT_EQ(connections().size(), 2u);
}

}  // namespace
}  // namespace kps::platform
