// The adaptive thread-count controller on a scripted clock and received-byte total.

#include "download_engine/AdaptiveAlgorithm.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/download_engine/DleTestFixture.h"

namespace {

using hfq::AdaptiveAlgorithm;
using hfq::kVerdictDamp;
using hfq::kVerdictExcite;
using hfq::kVerdictNop;
using hfq::kVerdictProbeDamp;
using hfq::kVerdictProbeExcite;

// The download as the controller sees it: scripted figures, recorded events.
class ScriptedSource : public hfq::AdaptiveSource {
 public:
  std::uint64_t receivedBytesTotal() override { return total; }
  std::uint32_t serializerQueueSize() override { return queued; }
  // Every event number is kept in order, but the payload is copied only when its size equals that
  // of AdaptiveStatistics. An event with other data therefore leaves `last` as it was. `last` is a
  // byte copy, so a test can read it after the call has returned.
  std::int32_t notifyIntercepts(std::uint32_t event, void* data, std::int32_t size) override {
    events.push_back(event);
    if (size == static_cast<std::int32_t>(sizeof(hfq::AdaptiveStatistics))) {
      std::memcpy(&last, data, sizeof(last));
    }
    return 0;
  }

  // A running total, not a rate: the controller works out rates from the difference between two
  // samples, so tests add to it, or set it lower to play a restart.
  std::uint64_t total = 0;
  // Zero keeps the queue rule out of the way, so tests that leave it alone see verdicts that come
  // from throughput.
  std::uint32_t queued = 0;
  std::vector<std::uint32_t> events;
  hfq::AdaptiveStatistics last;
};

class AdaptiveAlgorithmTest : public hfqtest::DleTest {
 protected:
  // The controller reads the clock through the lambda and the bytes through source_, both owned by
  // the fixture. Changing now_ or source_ after this call is therefore seen at the next sample or
  // decision.
  AdaptiveAlgorithm make() {
    return AdaptiveAlgorithm(source_, [this]() { return now_; });
  }
  // One second passes and `kiloBytes` thousand bytes arrive, then a sample.
  void second(AdaptiveAlgorithm& controller, std::uint64_t kiloBytes) {
    // Clock and total must both move before the sample is taken. With one second elapsed, the
    // measured rate equals `kiloBytes`, because rates count thousands of bytes per second.
    ++now_;
    source_.total += kiloBytes * 1000;
    controller.addSample();
  }

  ScriptedSource source_;
  std::uint64_t now_ = 1000;
};

TEST_F(AdaptiveAlgorithmTest, SamplesRatesAndRunningStatistics) {
  AdaptiveAlgorithm controller = make();
  controller.addSample();  // first sample: rate 0, remembers time and total
  EXPECT_EQ(controller.currentMean(), 0u);
  struct Step {
    std::uint64_t seconds;    // clock advance
    std::uint64_t kiloBytes;  // bytes arriving, in thousands
    std::uint64_t mean;       // current mean after the sample
  };
  // Rates: 0, 100, 300 (600 kB in 2 s), 0 (same second, nothing remembered), then 200 (the
  // 50 + 150 kB since the last measurement, in 1 s).
  static const Step kSteps[] = {{1, 100, 50}, {2, 600, 133}, {0, 50, 100}, {1, 150, 120}};
  // Each mean covers the samples taken so far and is cut to a whole number: (0+100+300)/3 gives
  // 133. The sample without elapsed time still takes a place with rate 0, so the mean falls to
  // 400/4 = 100, and the last step gives 600/5 = 120.
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.mean);
    now_ += step.seconds;
    source_.total += step.kiloBytes * 1000;
    controller.addSample();
    EXPECT_EQ(controller.currentMean(), step.mean);
  }
  // Means 0, 50, 133, 100, 120: mean of means 80, mean of squares (0+2500+17689+10000+14400)/5.
  EXPECT_EQ(controller.meanOfMeans(), 80u);
  // Both divisions drop the remainder before the subtraction: 44589/5 is 8917, and the squared
  // mean of means is 6400, so the variance is 2517. Working with fractions would give another
  // figure.
  EXPECT_EQ(controller.variance(), (2500u + 17689u + 10000u + 14400u) / 5u - 80u * 80u);
}

// A total that goes down (a single stream started again) is no progress, never a huge rate.
TEST_F(AdaptiveAlgorithmTest, FallingTotalCountsAsNoProgress) {
  AdaptiveAlgorithm controller = make();
  source_.total = 5000000;
  controller.addSample();
  ++now_;
  // The drop from 5000000 to 0 would wrap to an enormous value in unsigned arithmetic. The sample
  // has to count as rate 0 instead.
  source_.total = 0;
  controller.addSample();
  EXPECT_EQ(controller.currentMean(), 0u);
  second(controller, 800);
  // The rates are 0, 0 and 800, so the mean is 266. The 800 shows that the lower total became the
  // new starting point: measured against the old 5000000, this sample would still count as no
  // progress.
  EXPECT_EQ(controller.currentMean(), 800u / 3u);
}

TEST_F(AdaptiveAlgorithmTest, RingKeepsEightSamples) {
  // The first sample has rate 0 and acts as a marker: the mean stays below 1000 for as long as it
  // is in the ring. It is 875 with eight samples held and reaches 1000 once newer samples have
  // pushed the zero out.
  AdaptiveAlgorithm controller = make();
  controller.addSample();
  for (int i = 0; i < 7; ++i) second(controller, 1000);
  // Ring: 0 and seven of 1000.
  EXPECT_EQ(controller.currentMean(), 7000u / 8u);
  for (int i = 0; i < 8; ++i) second(controller, 1000);
  EXPECT_EQ(controller.currentMean(), 1000u);
  // The variance is taken over past means, not over rates, so it settles later than currentMean().
  // These extra samples make sure that the means from the filling phase have gone too.
  for (int i = 0; i < 8; ++i) second(controller, 1000);
  EXPECT_EQ(controller.meanOfMeans(), 1000u);
  EXPECT_EQ(controller.variance(), 0u);
}

TEST_F(AdaptiveAlgorithmTest, SteadinessThreshold) {
  struct Case {
    std::uint64_t meanOfMeans;
    std::uint64_t variance;
    bool steady;
  };
  // The rows fit a variance limit of one percent of the squared mean. A mean of 100 allows 100, so
  // 101 is too much; a mean of 9 allows less than 1, so even a variance of 1 is unsteady.
  static const Case kCases[] = {
      {100, 101, false}, {100, 100, true}, {1000, 0, true}, {9, 0, true}, {9, 1, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.meanOfMeans << "/" << c.variance);
    AdaptiveAlgorithm controller = make();
    // The arguments are state, current mean, mean of means, variance, reference, stability count
    // and the probe made last. Current mean 500 and reference 400 differ on purpose, so the checks
    // below can tell whether the reference moved.
    controller.setFiguresForTesting(kVerdictNop, 500, c.meanOfMeans, c.variance, 400, 0,
                                    kVerdictProbeExcite);
    // Starts as true so that the unsteady rows prove decide() clears it.
    bool decided = true;
    const std::uint32_t verdict = controller.decide(&decided);
    EXPECT_EQ(decided, c.steady);
    EXPECT_EQ(controller.steady(), c.steady);
    if (!c.steady) {
      EXPECT_EQ(verdict, kVerdictNop);
      EXPECT_EQ(controller.state(), kVerdictNop);
      EXPECT_EQ(controller.reference(), 400u);  // an unsteady evaluation changes nothing
    } else {
      EXPECT_EQ(controller.reference(), 500u);
    }
  }
}

TEST_F(AdaptiveAlgorithmTest, TransitionTable) {
  enum Divergence { kPositive, kEqual, kNegative };
  struct Case {
    std::uint32_t state;
    Divergence divergence;
    std::uint32_t next;
    std::uint32_t answer;
  };
  // The answer is what the caller should do now, the next state is what the controller remembers.
  // They differ when a probe did not pay off: PROBE_EXCITE without a rise answers DAMP to take the
  // thread back, PROBE_DAMP with a fall answers EXCITE to restore it, and both return to NOP.
  static const Case kCases[] = {
      {kVerdictDamp, kPositive, kVerdictDamp, kVerdictDamp},
      {kVerdictNop, kPositive, kVerdictExcite, kVerdictExcite},
      {kVerdictExcite, kPositive, kVerdictExcite, kVerdictExcite},
      {kVerdictProbeExcite, kPositive, kVerdictExcite, kVerdictExcite},
      {kVerdictProbeDamp, kPositive, kVerdictDamp, kVerdictDamp},
      {kVerdictDamp, kEqual, kVerdictDamp, kVerdictDamp},
      {kVerdictNop, kEqual, kVerdictNop, kVerdictNop},
      {kVerdictExcite, kEqual, kVerdictNop, kVerdictNop},
      {kVerdictProbeExcite, kEqual, kVerdictNop, kVerdictDamp},
      {kVerdictProbeDamp, kEqual, kVerdictDamp, kVerdictDamp},
      {kVerdictDamp, kNegative, kVerdictExcite, kVerdictExcite},
      {kVerdictNop, kNegative, kVerdictDamp, kVerdictDamp},
      {kVerdictExcite, kNegative, kVerdictDamp, kVerdictDamp},
      {kVerdictProbeExcite, kNegative, kVerdictNop, kVerdictDamp},
      {kVerdictProbeDamp, kNegative, kVerdictNop, kVerdictExcite},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << AdaptiveAlgorithm::verdictName(c.state) << " divergence " << c.divergence);
    const bool probing = c.state == kVerdictProbeExcite || c.state == kVerdictProbeDamp;
    // Reference 1000: margin 100, or 50 while probing; just outside / at the edge of the band.
    const std::uint64_t cur = c.divergence == kPositive   ? (probing ? 1051 : 1101)
                              : c.divergence == kNegative ? (probing ? 949 : 899)
                                                          : (probing ? 950 : 900);
    AdaptiveAlgorithm controller = make();
    // Mean of means 1000 with variance 0 is steady whatever `cur` is, so the outcome depends just
    // on `cur` against the reference of 1000.
    controller.setFiguresForTesting(c.state, cur, 1000, 0, 1000, 0, kVerdictProbeExcite);
    bool decided = false;
    EXPECT_EQ(controller.decide(&decided), c.answer);
    EXPECT_TRUE(decided);
    EXPECT_EQ(controller.state(), c.next);
    // The reference follows the current mean even when the divergence is equal. After a decision
    // at 900, the next one compares with 900, not with the earlier 1000.
    EXPECT_EQ(controller.reference(), cur);
    EXPECT_STREQ(controller.statistics().stateName, AdaptiveAlgorithm::verdictName(c.next));
  }
}

TEST_F(AdaptiveAlgorithmTest, MarginBand) {
  struct Case {
    std::uint64_t cur;
    bool probing;
    const char* divergence;
  };
  // Both edges belong to the band. With reference 1000 the margin is 100, so 900 to 1100 counts as
  // equal; while probing it is 50, which leaves 950 to 1050.
  static const Case kCases[] = {
      {1101, false, "Positive Divergence"}, {1100, false, "Equal Divergence"},
      {900, false, "Equal Divergence"},     {899, false, "negative Divergence"},
      {1051, true, "Positive Divergence"},  {1050, true, "Equal Divergence"},
      {950, true, "Equal Divergence"},      {949, true, "negative Divergence"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.cur << (c.probing ? " probing" : ""));
    AdaptiveAlgorithm controller = make();
    controller.setFiguresForTesting(c.probing ? kVerdictProbeDamp : kVerdictExcite, c.cur, 1000, 0,
                                    1000, 0, kVerdictProbeExcite);
    bool decided = false;
    (void)controller.decide(&decided);
    EXPECT_STREQ(controller.statistics().divergence, c.divergence);
  }
}

TEST_F(AdaptiveAlgorithmTest, ProbesAlternateAfterTwoStableEvaluations) {
  AdaptiveAlgorithm controller = make();
  controller.setFiguresForTesting(kVerdictNop, 1000, 1000, 0, 1000, 0, kVerdictProbeExcite);
  // Steady, unchanged throughput: count 1 (NOP), count 2 starts the probe.
  struct Step {
    std::uint32_t answer;
    std::uint32_t state;
  };
  static const Step kSteps[] = {
      {kVerdictNop, kVerdictNop},         // stability 1
      {kVerdictDamp, kVerdictProbeDamp},  // first probe removes a thread
      {kVerdictDamp, kVerdictDamp},       // equal during a damp probe: keep damping
  };
  // No sample is added between the calls, so current mean and reference both stay at 1000 and each
  // evaluation finds equal divergence. The changing answers come from the state and the stability
  // count alone.
  for (const Step& step : kSteps) {
    bool decided = false;
    EXPECT_EQ(controller.decide(&decided), step.answer);
    EXPECT_EQ(controller.state(), step.state);
  }
  // Back to NOP by the caller; the next probe excites.
  controller.setVerdict(kVerdictNop);
  bool decided = false;
  // After the return to NOP, two stable evaluations are needed again: this one is merely counted,
  // and the next starts the probe in the opposite direction to the one before.
  EXPECT_EQ(controller.decide(&decided), kVerdictNop);
  EXPECT_EQ(controller.decide(&decided), kVerdictExcite);
  EXPECT_EQ(controller.state(), kVerdictProbeExcite);
  // Starting a probe clears the count, so stable evaluations made before it do not count towards
  // the following probe.
  EXPECT_EQ(controller.stabilityCount(), 0u);
}

TEST_F(AdaptiveAlgorithmTest, FullSerializerQueueForcesDamp) {
  struct Case {
    std::uint32_t queued;
    bool forced;
  };
  // The limit is exceeded at 501; exactly 500 still leaves the verdict to the throughput.
  static const Case kCases[] = {{501, true}, {5000, true}, {500, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.queued);
    AdaptiveAlgorithm controller = make();
    // Rising throughput that would otherwise excite.
    controller.setFiguresForTesting(kVerdictExcite, 2000, 2000, 0, 1000, 0, kVerdictProbeExcite);
    // Must be set before decide(), which takes the queue size into account. All rows share
    // source_, so each one overwrites the value of the row before.
    source_.queued = c.queued;
    bool decided = false;
    const std::uint32_t verdict = controller.decide(&decided);
    EXPECT_TRUE(decided);
    EXPECT_EQ(verdict, c.forced ? kVerdictDamp : kVerdictExcite);
    EXPECT_STREQ(controller.statistics().queueVerdictName, c.forced ? "DAMP" : "NOP");
  }
}

TEST_F(AdaptiveAlgorithmTest, RisesAndFallsWithScriptedThroughput) {
  AdaptiveAlgorithm controller = make();
  controller.addSample();
  // Returns the verdict once the rings have settled on `kiloBytes` per second.
  auto settle = [&](std::uint64_t kiloBytes) {
    // Twice the ring size is needed: the first half replaces the old rates, the second half
    // replaces the means computed while old rates were still mixed in. With fewer samples the
    // variance could still be too high for a decision.
    for (std::uint32_t i = 0; i < 2 * hfq::kAdaptiveRingSize; ++i) second(controller, kiloBytes);
    bool decided = false;
    const std::uint32_t verdict = controller.decide(&decided);
    EXPECT_TRUE(decided) << kiloBytes;
    return verdict;
  };
  EXPECT_EQ(settle(1000), kVerdictExcite);  // reference 0: any throughput is a rise
  EXPECT_EQ(settle(2000), kVerdictExcite);  // still rising: add more
  // The reference is now 2000 with margin 200, so 2050 is inside the band. It still becomes the
  // reference, and the next fall is measured from 2050: 1500 lies below 1845.
  EXPECT_EQ(settle(2050), kVerdictNop);     // flat: EXCITE settles to NOP
  EXPECT_EQ(settle(1500), kVerdictDamp);    // fell: remove a thread
  EXPECT_EQ(settle(1000), kVerdictExcite);  // fell after removing: add it back
  // Unsteady throughput gives no verdict.
  for (int i = 0; i < 4; ++i) {
    // Starting from a ring of 1000s, the mean swings upwards from 887 after the first sample to
    // 2550 after the eighth. That spread is far above what counts as steady.
    second(controller, 100);
    second(controller, 5000);
  }
  bool decided = true;
  // NOP alone does not tell "keep the thread count" from "no decision yet"; the flag does.
  EXPECT_EQ(controller.decide(&decided), kVerdictNop);
  EXPECT_FALSE(decided);
}

TEST_F(AdaptiveAlgorithmTest, StatisticsEvent) {
  AdaptiveAlgorithm controller = make();
  controller.setFiguresForTesting(kVerdictNop, 1500, 1000, 0, 1000, 0, kVerdictProbeExcite);
  bool decided = false;
  (void)controller.decide(&decided);
  controller.logStatistics();
  // One event in total also shows that decide() sends none itself. The assertion stops the test
  // here because the next line reads element 0.
  ASSERT_EQ(source_.events.size(), 1u);
  EXPECT_EQ(source_.events[0], 11u);
  EXPECT_EQ(source_.last.meanThroughput, 1500u);
  // The reference is already 1500, not the 1000 set above, because decide() moved it before the
  // statistics were sent.
  EXPECT_EQ(source_.last.referenceThroughput, 1500u);
  EXPECT_EQ(source_.last.throughputVariance, 0u);
  EXPECT_STREQ(source_.last.stateName, "EXCITE");
  EXPECT_STREQ(source_.last.fixedName, "NOP");
  EXPECT_STREQ(source_.last.queueVerdictName, "NOP");
  EXPECT_STREQ(source_.last.divergence, "Positive Divergence");
  EXPECT_EQ(source_.last.isSteady, 1);
}

TEST_F(AdaptiveAlgorithmTest, VerdictNames) {
  // The rows tie names to numeric values, so renumbering the verdicts fails here. A value outside
  // the set, such as 9, reads as NOP.
  static const std::pair<std::uint32_t, const char*> kNames[] = {
      {0, "DAMP"}, {1, "NOP"}, {2, "EXCITE"}, {3, "PROBE_EXCITE"}, {4, "PROBE_DAMP"}, {9, "NOP"}};
  for (const auto& name : kNames) {
    EXPECT_STREQ(AdaptiveAlgorithm::verdictName(name.first), name.second);
  }
}

}  // namespace
