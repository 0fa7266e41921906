#pragma once
// SegmentPool: the segments of one download in a locked array of slots indexed by segment id.
// The pool owns every segment in it; empty slots are null.
//
// Thread rule: every operation takes the pool's mutex (manager thread at set-up and close,
// download threads for single-stream chunk slots, the serializer when it frees slots). Pointers
// handed out stay valid until their slot is freed or reused or the pool is emptied.

#include <cstdint>
#include <memory>
#include <vector>

#include "download_engine/DleMutex.h"
#include "download_engine/Segment.h"
#include "framework/util/ThreadAnnotations.h"

namespace hfq {

class SegmentPool {
 public:
  SegmentPool() = default;
  ~SegmentPool();
  SegmentPool(const SegmentPool&) = delete;
  SegmentPool& operator=(const SegmentPool&) = delete;

  // Frees every segment and the slots, then makes `count` empty slots. False, logged, when the
  // slots cannot be allocated (the pool is then empty).
  [[nodiscard]] bool init(std::uint64_t count);
  // Grows to `count` slots keeping the old ones at their indexes; false (old array kept) when the
  // memory cannot be had. A count not above the current one changes nothing.
  [[nodiscard]] bool grow(std::uint64_t count);

  // Replaces the segment of slot `index` by a new empty one (start 0, size 0, id 0) and returns it
  // in *out. False, logged, for an index not below the slot count or a null out.
  [[nodiscard]] bool createAndGetSegmentFromPool(std::uint64_t index, Segment** out);
  // As above for slots past the end: first doubles the slot count when index is not below it.
  [[nodiscard]] bool createNextSegmentInPool(std::uint64_t index, Segment** out);
  // Deletes the segment of slot `index`; false, logged, for an index out of bounds.
  [[nodiscard]] bool freeSegmentInPool(std::uint64_t index);
  // Deletes every segment and the slots; the slot count becomes 0.
  void freeAll();

  std::uint64_t slotCount() const;
  // The segment in slot `index`, or null (empty or out of bounds).
  Segment* segmentAt(std::uint64_t index) const;

 private:
  bool growLocked(std::uint64_t count) KPS_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  bool replaceSlotLocked(std::uint64_t index, Segment** out) KPS_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  mutable DleMutex mutex_;
  std::vector<std::unique_ptr<Segment>> slots_ KPS_GUARDED_BY(mutex_);
};

}  // namespace hfq
