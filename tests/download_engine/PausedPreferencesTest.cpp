// Preferences changed while a download is paused: the manager thread keeps ticking then, so what
// it reads of the preferences must not be written under it (the thread sanitizer run of this
// suite sees any such race), and the download still ends byte-exact after many pause, change and
// resume cycles.
#include <gtest/gtest.h>

#include "download_engine/FileDownloadManager.h"
#include "tests/download_engine/DownloadFixture.h"

namespace hfq {
namespace {

using hfqtest::ended;
using hfqtest::waitFor;
using kpstest::CdnRule;
using kpstest::CdnServer;

constexpr std::uint64_t kSegment = 0x10000;

class PausedPreferencesTest : public hfqtest::DownloadTest {};

TEST_F(PausedPreferencesTest, PreferencesChangedWhilePausedRaceNothing) {
  CdnServer cdn(root_.path() + "/cdn");
  ASSERT_TRUE(cdn.start());
  const std::string data = serve(cdn, "/p.bin", 24 * kSegment);
  cdn.addRule(
      CdnRule{"slow", "/p.bin", "throttle", "GET", -1, 1, "\"chunk\": 8192, \"delay_ms\": 2"});
  cdn.publish();
  FileDownloadManager manager;
  DownloadRequest req = request(cdn.url("/p.bin"), kSegment, 4);
  ASSERT_EQ(manager.init(req), kDleSuccess);
  ASSERT_EQ(manager.runThisThread(), kDleSuccess);
  DownloadPreferences prefs = req.preferences;
  int cycles = 0;
  for (; cycles < 40 && !ended(manager); ++cycles) {
    if (manager.pause() != kDleSuccess) break;
    prefs.useNewAdaptiveAlgorithm = static_cast<std::uint8_t>(cycles % 2);
    prefs.proxyUserName = "user" + std::to_string(cycles);
    EXPECT_EQ(manager.setPreference(prefs), kDleSuccess);
    EXPECT_EQ(manager.resume(), kDleSuccess);
  }
  EXPECT_GT(cycles, 0);
  cdn.clearRules();
  cdn.publish();
  ASSERT_TRUE(waitFor([&] { return ended(manager); }));
  EXPECT_EQ(manager.state(), DownloadState::kComplete);
  EXPECT_TRUE(hfqtest::sameBytes(kpstest::readFile(root_.path() + "/out/p.bin"), data));
  manager.close();
}

}  // namespace
}  // namespace hfq
