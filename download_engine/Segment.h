#pragma once
// Segment: one byte range of the remote file, with a buffer for all of its bytes while it is in
// flight, so that the client can validate the segment in one piece.
//
// Owned by its SegmentPool slot. Not locked: at any time one job works on a segment (its download
// job while fetching, then its serializer jobs, which only read the buffer); the pool deletes it
// only when its slot is freed or reused.

#include <cstdint>
#include <memory>

namespace hfq {

class Segment {
 public:
  Segment(std::uint64_t start, std::uint64_t size, std::uint64_t id);
  ~Segment() = default;
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  // Sets start, size, id and the end address; buffer and counters stay.
  void set(std::uint64_t start, std::uint64_t size, std::uint64_t id);

  // Gives the segment a buffer of `size` bytes (0 = the segment size) unless it has one already
  // (then true, buffer kept). False, logged, when the memory cannot be had.
  [[nodiscard]] bool allocateBuffer(std::uint64_t size);

  // Takes `buffer` of `size` bytes as the segment's buffer unless it has one already (then the
  // given one is dropped).
  void adoptBuffer(std::unique_ptr<std::uint8_t[]> buffer, std::uint64_t size);
  // Hands the buffer to the caller (for the next segment); the segment has none afterwards.
  std::unique_ptr<std::uint8_t[]> releaseBuffer(std::uint64_t* size);

  // Restored bytes 0: the segment will be fetched again from its first byte.
  void resetCounters();
  // Restored bytes 0 and the buffer freed.
  void reset();

  std::uint64_t startAddress() const { return start_; }
  std::uint64_t size() const { return size_; }
  // start + size - 1; 0 when the size is 0 (a whole file of unknown size).
  std::uint64_t endAddress() const { return end_; }
  std::uint64_t id() const { return id_; }
  std::uint8_t* buffer() { return buffer_.get(); }
  const std::uint8_t* buffer() const { return buffer_.get(); }
  std::uint64_t bufferSize() const { return bufferSize_; }
  std::uint64_t restoredBytes() const { return restoredBytes_; }
  void setRestoredBytes(std::uint64_t bytes) { restoredBytes_ = bytes; }

 private:
  std::uint64_t start_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t id_ = 0;
  std::unique_ptr<std::uint8_t[]> buffer_;  // null until allocated
  std::uint64_t bufferSize_ = 0;            // bytes of buffer_, 0 when null
  std::uint64_t restoredBytes_ = 0;         // while not 0 the buffer exists
};

}  // namespace hfq
