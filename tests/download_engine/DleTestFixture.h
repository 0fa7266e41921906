#pragma once
// Base fixture of the download engine's unit tests: a fresh simulated root, default timings, and
// the engine log closed at the end (which detaches and removes its semaphore set).

#include <gtest/gtest.h>

#include "download_engine/DleLog.h"
#include "download_engine/DleTimings.h"
#include "tests/support/TestRoot.h"

namespace hfqtest {

class DleTest : public kpstest::RootTest {
 protected:
  void SetUp() override { hfq::resetDleTimingsForTesting(); }
  void TearDown() override {
    hfq::closeEngineLogger();
    hfq::resetDleTimingsForTesting();
  }
};

}  // namespace hfqtest
