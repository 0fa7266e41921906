/*
 * Holds the byte range of one piece of a file and the single buffer that carries its data. The
 * buffer is allocated here or adopted from outside, and leaves through releaseBuffer or reset; set
 * changes the range alone.
 */
#include "download_engine/Segment.h"

#include <new>

#include "download_engine/DleLog.h"

namespace hfq {
namespace {

std::uint64_t endOf(std::uint64_t start, std::uint64_t size) {
  // The end is inclusive: start 100 with size 50 gives 149. Size 0 gives 0, which avoids wrapping
  // below zero when start is 0.
  return size == 0 ? 0 : start + size - 1;
}

}  // namespace

Segment::Segment(std::uint64_t start, std::uint64_t size, std::uint64_t id)
    : start_(start), size_(size), end_(endOf(start, size)), id_(id) {}

void Segment::set(std::uint64_t start, std::uint64_t size, std::uint64_t id) {
  start_ = start;
  size_ = size;
  end_ = endOf(start, size);
  id_ = id;
}

bool Segment::allocateBuffer(std::uint64_t size) {
  // An existing buffer is kept whatever size is asked for.
  if (buffer_) return true;
  const std::uint64_t bytes = size == 0 ? size_ : size;
  buffer_.reset(new (std::nothrow) std::uint8_t[bytes]);
  if (!buffer_) {
    dleError("failed to allocate memory for segment buffer of size - %llu",
             static_cast<unsigned long long>(bytes));
    return false;
  }
  bufferSize_ = bytes;
  return true;
}

void Segment::adoptBuffer(std::unique_ptr<std::uint8_t[]> buffer, std::uint64_t size) {
  if (buffer_ || !buffer) return;
  buffer_ = std::move(buffer);
  bufferSize_ = size;
}

std::unique_ptr<std::uint8_t[]> Segment::releaseBuffer(std::uint64_t* size) {
  *size = bufferSize_;
  restoredBytes_ = 0;
  bufferSize_ = 0;
  return std::move(buffer_);
}

void Segment::resetCounters() { restoredBytes_ = 0; }

void Segment::reset() {
  restoredBytes_ = 0;
  buffer_.reset();
  bufferSize_ = 0;
}

}  // namespace hfq
