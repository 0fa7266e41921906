/*
 * Steers a download's thread count by feedback: throughput is sampled into a ring, and each steady
 * reading is compared with the previous one. addSample has to run before decide, because it
 * computes the means and variance that decide only reads. A full write queue forces a damp;
 * otherwise evaluate moves a state machine that carries on in a direction that pays, turns back
 * from one that hurts and probes when nothing changes.
 */
#include "download_engine/AdaptiveAlgorithm.h"

#include <ctime>

#include "download_engine/DleLog.h"

namespace hfq {
namespace {

constexpr double kSteadyFraction = 0.1;            // steady: variance <= (0.1 * mean of means)^2
constexpr double kMarginFraction = 0.1;            // "unchanged" band around the reference
constexpr double kProbeMarginFraction = 0.05;      // narrower band while probing
constexpr std::uint64_t kBytesPerRateUnit = 1000;  // rates are in thousands of bytes per second
constexpr std::uint32_t kProbeAfterStableCount = 2;

constexpr const char* kPositiveDivergence = "Positive Divergence";
constexpr const char* kEqualDivergence = "Equal Divergence";
constexpr const char* kNegativeDivergence = "negative Divergence";

std::uint64_t wallSeconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

}  // namespace

AdaptiveAlgorithm::AdaptiveAlgorithm(AdaptiveSource& source)
    : AdaptiveAlgorithm(source, wallSeconds) {}

// An empty clock falls back to the wall clock, so addSample can call clock_ without a check.
AdaptiveAlgorithm::AdaptiveAlgorithm(AdaptiveSource& source, Clock clock)
    : source_(source), clock_(clock ? std::move(clock) : Clock(wallSeconds)) {}

void AdaptiveAlgorithm::addSample() {
  position_ = (position_ + 1) % kAdaptiveRingSize;
  if (sampleCount_ < kAdaptiveRingSize) ++sampleCount_;

  const std::uint64_t now = clock_();
  const std::uint64_t total = source_.receivedBytesTotal();
  std::uint64_t rate = 0;
  // The first sample only sets the baseline and enters the ring as rate 0. Later, 3,500,000 bytes
  // gained in 2 seconds give 1750. If the clock has not advanced, the baseline stays, so these
  // bytes count in the next interval.
  if (!haveFirstSample_) {
    haveFirstSample_ = true;
    lastTime_ = now;
    lastTotal_ = total;
  } else if (now > lastTime_) {
    // A total that went down (a restarted single stream) counts as no progress, not a wrap.
    const std::uint64_t gained = total > lastTotal_ ? total - lastTotal_ : 0;
    rate = gained / (now - lastTime_) / kBytesPerRateUnit;
    lastTime_ = now;
    lastTotal_ = total;
  }

  throughputSum_ -= throughput_[position_];
  throughput_[position_] = rate;
  throughputSum_ += rate;
  currentMean_ = throughputSum_ / sampleCount_;

  const std::uint64_t old = means_[position_];
  meanSum_ -= old;
  meanSquareSum_ -= old * old;
  means_[position_] = currentMean_;
  meanSum_ += currentMean_;
  meanSquareSum_ += currentMean_ * currentMean_;
  meanOfMeans_ = meanSum_ / sampleCount_;
  meanOfSquares_ = meanSquareSum_ / sampleCount_;
  // Mean of the squares minus square of the mean: means 100 and 120 give 12200 - 12100 = 100. The
  // comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t square = meanOfMeans_ * meanOfMeans_;
  variance_ = meanOfSquares_ > square ? meanOfSquares_ - square : 0;
}

std::uint32_t AdaptiveAlgorithm::decide(bool* decided) {
  steady_ = false;
  const std::uint32_t queued = source_.serializerQueueSize();
  if (queued >= kSerializerQueueLimit) {
    // Writing lags behind downloading: remove a thread whatever the throughput.
    queueVerdict_ = kVerdictDamp;
    state_ = kVerdictDamp;
    stateAfterVerdict_ = kVerdictDamp;
    if (decided != nullptr) *decided = true;
    return kVerdictDamp;
  }
  queueVerdict_ = kVerdictNop;
  const std::uint32_t verdict = evaluate();
  // A steady reading counts as decided even when its answer is NOP; an unsteady one leaves state
  // and reference as they were.
  if (decided != nullptr) *decided = steady_;
  return steady_ ? verdict : kVerdictNop;
}

std::uint32_t AdaptiveAlgorithm::evaluate() {
  // Squaring the threshold avoids a square root: a mean of means of 110 gives 11, so a variance up
  // to 121 is steady. Below 10 it truncates to 0 and only variance 0 passes.
  const auto threshold =
      static_cast<std::uint64_t>(static_cast<double>(meanOfMeans_) * kSteadyFraction);
  steady_ = variance_ <= threshold * threshold;
  if (!steady_) return kVerdictNop;

  const bool probing = state_ == kVerdictProbeExcite || state_ == kVerdictProbeDamp;
  // With a reference of 1000 the band is 900 to 1100, but 950 to 1050 while probing, so a mean of
  // 1080 is equal in NOP and a gain during a probe.
  const auto margin = static_cast<std::uint64_t>(
      static_cast<double>(reference_) * (probing ? kProbeMarginFraction : kMarginFraction));
  const std::uint64_t cur = currentMean_;
  const std::uint64_t ref = reference_;

  std::uint32_t answer = kVerdictNop;
  std::uint32_t next = state_;
  if (cur > ref + margin) {
    divergence_ = kPositiveDivergence;
    stabilityCount_ = 0;
    switch (state_) {
      case kVerdictDamp:
        next = kVerdictDamp;
        answer = kVerdictDamp;
        break;
      case kVerdictProbeDamp:
        next = kVerdictDamp;
        answer = kVerdictDamp;
        break;
      default:
        next = kVerdictExcite;
        answer = kVerdictExcite;
        break;  // NOP, EXCITE, PROBE_EXCITE
    }
  } else if (cur + margin >= ref) {
    divergence_ = kEqualDivergence;
    if (state_ == kVerdictNop) {
      ++stabilityCount_;
      dleTrace("the stability count is %u", stabilityCount_);
    } else {
      stabilityCount_ = 0;
    }
    switch (state_) {
      case kVerdictDamp:
        next = kVerdictDamp;
        answer = kVerdictDamp;
        break;
      case kVerdictProbeDamp:
        next = kVerdictDamp;
        answer = kVerdictDamp;
        break;
      case kVerdictExcite:
        next = kVerdictNop;
        answer = kVerdictNop;
        break;
      // A probe without gain is taken back: the answer is DAMP while the state returns to NOP.
      case kVerdictProbeExcite:
        next = kVerdictNop;
        answer = kVerdictDamp;
        break;
      default:  // NOP
        // The first equal reading waits and the second starts a probe. lastProbe_ makes probes
        // alternate between exciting and damping, and the zeroed count demands two fresh equal
        // readings before the next.
        if (stabilityCount_ < kProbeAfterStableCount) {
          next = kVerdictNop;
          answer = kVerdictNop;
        } else if (lastProbe_ == kVerdictProbeExcite) {
          next = kVerdictProbeDamp;
          lastProbe_ = kVerdictProbeDamp;
          dleTrace("probe damping the system - %llu", static_cast<unsigned long long>(cur));
          answer = kVerdictDamp;
          stabilityCount_ = 0;
        } else {
          next = kVerdictProbeExcite;
          lastProbe_ = kVerdictProbeExcite;
          dleTrace("probe exciting the system - %llu", static_cast<unsigned long long>(cur));
          answer = kVerdictExcite;
          stabilityCount_ = 0;
        }
        break;
    }
  } else {
    divergence_ = kNegativeDivergence;
    stabilityCount_ = 0;
    switch (state_) {
      // The last step hurt, so the answer is its opposite; a failed probe also returns to NOP,
      // while DAMP switches over to EXCITE.
      case kVerdictDamp:
        next = kVerdictExcite;
        answer = kVerdictExcite;
        break;
      case kVerdictProbeExcite:
        next = kVerdictNop;
        answer = kVerdictDamp;
        break;
      case kVerdictProbeDamp:
        next = kVerdictNop;
        answer = kVerdictExcite;
        break;
      default:
        next = kVerdictDamp;
        answer = kVerdictDamp;
        break;  // NOP, EXCITE
    }
  }
  state_ = next;
  // The reference follows each steady reading, so slow drift compares as equal outside a probe:
  // 1000 to 1080, then 1080 to 1160.
  reference_ = cur;
  stateAfterVerdict_ = next;
  return answer;
}

// Changes only the state that the next steady evaluation starts from; statistics keeps naming the
// earlier one until a new verdict.
void AdaptiveAlgorithm::setVerdict(std::uint32_t verdict) { state_ = verdict; }

const char* AdaptiveAlgorithm::verdictName(std::uint32_t verdict) {
  switch (verdict) {
    case kVerdictDamp: return "DAMP";
    case kVerdictExcite: return "EXCITE";
    case kVerdictProbeExcite: return "PROBE_EXCITE";
    case kVerdictProbeDamp: return "PROBE_DAMP";
    default: return "NOP";
  }
}

AdaptiveStatistics AdaptiveAlgorithm::statistics() const {
  AdaptiveStatistics stats;
  stats.meanThroughput = currentMean_;
  stats.referenceThroughput = reference_;
  stats.throughputVariance = variance_;
  stats.stateName = verdictName(stateAfterVerdict_);
  stats.fixedName = verdictName(kVerdictNop);
  stats.queueVerdictName = verdictName(queueVerdict_);
  stats.divergence = divergence_;
  stats.isSteady = steady_ ? 1 : 0;
  return stats;
}

void AdaptiveAlgorithm::logStatistics() {
  AdaptiveStatistics stats = statistics();
  (void)source_.notifyIntercepts(static_cast<std::uint32_t>(DleEvent::kAdaptiveStatistics), &stats,
                                 static_cast<std::int32_t>(sizeof(stats)));
}

// Leaves the ring and its sums alone, so the next addSample overwrites the means and the variance
// set here.
void AdaptiveAlgorithm::setFiguresForTesting(std::uint32_t state, std::uint64_t currentMean,
                                             std::uint64_t meanOfMeans, std::uint64_t variance,
                                             std::uint64_t reference, std::uint32_t stabilityCount,
                                             std::uint32_t lastProbe) {
  state_ = state;
  currentMean_ = currentMean;
  meanOfMeans_ = meanOfMeans;
  variance_ = variance;
  reference_ = reference;
  stabilityCount_ = stabilityCount;
  lastProbe_ = lastProbe;
}

}  // namespace hfq
