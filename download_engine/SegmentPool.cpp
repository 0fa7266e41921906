/*
 * Stores the segments as owning pointers in a vector, so replacing, freeing or clearing a slot
 * also deletes its segment. The public methods take the mutex and leave shared work to the Locked
 * helpers, which expect it to be held already. A new pool has no slots, and doubling none gives
 * none, so init or grow must come before the first request for a segment.
 */
#include "download_engine/SegmentPool.h"

#include <new>

#include "download_engine/DleLog.h"

namespace hfq {
namespace {

constexpr std::uint64_t kGrowthFactor = 2;

}  // namespace

SegmentPool::~SegmentPool() { freeAll(); }

bool SegmentPool::init(std::uint64_t count) {
  DleLock lock(mutex_);
  slots_.clear();
  slots_.shrink_to_fit();
  try {
    slots_.resize(count);
  } catch (const std::exception&) {
    // resize reports a failed allocation only by throwing; the pool stays empty.
    slots_.clear();
    dleWarn("failed to allocate memory of size (%llu) in the segment Pool",
            static_cast<unsigned long long>(count));
    return false;
  }
  return true;
}

bool SegmentPool::grow(std::uint64_t count) {
  DleLock lock(mutex_);
  return growLocked(count);
}

// A larger array takes over the owning pointers, not the segments themselves, so Segment pointers
// handed out earlier stay valid across growth.
bool SegmentPool::growLocked(std::uint64_t count) {
  if (count <= slots_.size()) return true;
  try {
    slots_.resize(count);
  } catch (const std::exception&) {
    // The old slots are kept: resize leaves the vector unchanged when it throws.
    return false;
  }
  return true;
}

bool SegmentPool::replaceSlotLocked(std::uint64_t index, Segment** out) {
  // Made before the old segment goes: if this allocation fails, the slot keeps what it had. On
  // success the reset deletes the old segment, and pointers to it dangle.
  Segment* made = new (std::nothrow) Segment(0, 0, 0);
  if (made == nullptr) return false;
  slots_[index].reset(made);
  *out = made;
  return true;
}

bool SegmentPool::createAndGetSegmentFromPool(std::uint64_t index, Segment** out) {
  DleLock lock(mutex_);
  if (index >= slots_.size()) {
    dleWarn("createAndGetSegmentFromPool : index (%llu) out of bound (%llu)",
            static_cast<unsigned long long>(index), static_cast<unsigned long long>(slots_.size()));
    return false;
  }
  if (out == nullptr) {
    dleWarn("createAndGetSegmentFromPool: null param");
    return false;
  }
  return replaceSlotLocked(index, out);
}

bool SegmentPool::createNextSegmentInPool(std::uint64_t index, Segment** out) {
  DleLock lock(mutex_);
  // Doubles at most once. With 4 slots, index 4 grows the pool to 8 and fits; index 8 also grows
  // it to 8 but is refused below, and the growth stays.
  if (index >= slots_.size() && !growLocked(slots_.size() * kGrowthFactor)) return false;
  if (index >= slots_.size()) {
    dleWarn("too big index for a basic pool");
    return false;
  }
  if (out == nullptr) {
    dleWarn("createNextSegmentInPool: null param");
    return false;
  }
  return replaceSlotLocked(index, out);
}

bool SegmentPool::freeSegmentInPool(std::uint64_t index) {
  DleLock lock(mutex_);
  if (index >= slots_.size()) {
    dleWarn("freeSegmentInPool : index (%llu) out of bound (%llu)",
            static_cast<unsigned long long>(index), static_cast<unsigned long long>(slots_.size()));
    return false;
  }
  // The slot itself remains, so no other index shifts; freeing an empty slot also succeeds.
  slots_[index].reset();
  return true;
}

void SegmentPool::freeAll() {
  DleLock lock(mutex_);
  slots_.clear();
  slots_.shrink_to_fit();
}

std::uint64_t SegmentPool::slotCount() const {
  DleLock lock(mutex_);
  return slots_.size();
}

Segment* SegmentPool::segmentAt(std::uint64_t index) const {
  DleLock lock(mutex_);
  return index < slots_.size() ? slots_[index].get() : nullptr;
}

}  // namespace hfq
