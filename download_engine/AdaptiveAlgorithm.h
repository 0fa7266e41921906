#pragma once
// AdaptiveAlgorithm: the adaptive thread-count controller of a segmented download.
//
// It samples the download's received-byte total once per manager sampling tick, keeps rings of the
// last eight throughput rates (thousands of bytes per second) and of the last eight running means,
// judges whether the throughput is steady, and, when it is, compares it with the throughput of
// its previous verdict: remove a thread (DAMP), add one (EXCITE), or change nothing (NOP). After a
// stretch of steady, unchanged throughput it probes one thread fewer or more, alternately. A
// serializer queue of kSerializerQueueLimit jobs or more forces DAMP.
//
// Thread rule: only the manager thread calls it. The source's figures are read through
// AdaptiveSource (an atomic counter and a locked queue size on the manager's side).
// Constant work per sample, no allocation after construction.

#include <cstdint>
#include <functional>

#include "download_engine/DownloadTypes.h"

namespace hfq {

// What the controller reads from the download it serves.
class AdaptiveSource {
 public:
  virtual std::uint64_t receivedBytesTotal() = 0;
  virtual std::uint32_t serializerQueueSize() = 0;
  // Delivers an event to the client's intercepts (event 11).
  virtual std::int32_t notifyIntercepts(std::uint32_t event, void* data, std::int32_t size) = 0;

 protected:
  ~AdaptiveSource() = default;
};

// Verdicts and states.
inline constexpr std::uint32_t kVerdictDamp = 0;
inline constexpr std::uint32_t kVerdictNop = 1;
inline constexpr std::uint32_t kVerdictExcite = 2;
inline constexpr std::uint32_t kVerdictProbeExcite = 3;
inline constexpr std::uint32_t kVerdictProbeDamp = 4;

inline constexpr std::uint32_t kSerializerQueueLimit = 501;
inline constexpr std::uint32_t kAdaptiveRingSize = 8;

class AdaptiveAlgorithm {
 public:
  // Whole seconds since the epoch.
  using Clock = std::function<std::uint64_t()>;

  explicit AdaptiveAlgorithm(AdaptiveSource& source);
  AdaptiveAlgorithm(AdaptiveSource& source, Clock clock);
  AdaptiveAlgorithm(const AdaptiveAlgorithm&) = delete;
  AdaptiveAlgorithm& operator=(const AdaptiveAlgorithm&) = delete;

  // Takes one sample of the received-byte total.
  void addSample();
  // Decides: *decided = true when a verdict was given (queue rule, or steady evaluation).
  std::uint32_t decide(bool* decided);
  // Sets the state (the caller puts it back to NOP when it cannot carry a verdict out).
  void setVerdict(std::uint32_t verdict);
  static const char* verdictName(std::uint32_t verdict);
  // Sends event 11 with the current statistics.
  void logStatistics();
  AdaptiveStatistics statistics() const;

  // Read-outs for the manager's log and for tests.
  std::uint32_t state() const { return state_; }
  std::uint64_t currentMean() const { return currentMean_; }
  std::uint64_t meanOfMeans() const { return meanOfMeans_; }
  std::uint64_t variance() const { return variance_; }
  std::uint64_t reference() const { return reference_; }
  bool steady() const { return steady_; }
  std::uint32_t stabilityCount() const { return stabilityCount_; }

  // Internal: puts the statistics and state directly (tests of the evaluation table).
  void setFiguresForTesting(std::uint32_t state, std::uint64_t currentMean,
                            std::uint64_t meanOfMeans, std::uint64_t variance,
                            std::uint64_t reference, std::uint32_t stabilityCount,
                            std::uint32_t lastProbe);

 private:
  std::uint32_t evaluate();

  AdaptiveSource& source_;
  Clock clock_;

  std::uint32_t state_ = kVerdictExcite;
  std::uint32_t stateAfterVerdict_ = kVerdictNop;
  std::uint32_t queueVerdict_ = kVerdictNop;
  std::uint32_t position_ = kAdaptiveRingSize - 1;  // the first sample goes to slot 0
  std::uint32_t sampleCount_ = 0;
  std::uint64_t throughput_[kAdaptiveRingSize] = {};
  std::uint64_t means_[kAdaptiveRingSize] = {};
  std::uint64_t lastTime_ = 0;
  std::uint64_t lastTotal_ = 0;
  bool haveFirstSample_ = false;
  std::uint64_t throughputSum_ = 0;
  std::uint64_t currentMean_ = 0;
  std::uint64_t meanSum_ = 0;
  std::uint64_t meanSquareSum_ = 0;
  std::uint64_t meanOfMeans_ = 0;
  std::uint64_t meanOfSquares_ = 0;
  std::uint64_t variance_ = 0;
  std::uint64_t reference_ = 0;
  bool steady_ = false;
  const char* divergence_ = "";
  std::uint32_t stabilityCount_ = 0;
  std::uint32_t lastProbe_ = kVerdictProbeExcite;  // so that the first probe removes a thread
};

}  // namespace hfq
