#pragma once
// The store behind a subsystem's timing record: the timings in force, read by any thread and
// replaced only by the record's ...ForTesting setter. A subsystem keeps one function-local static
// instance, so the store exists before its first use and lives as long as the process.

#include <mutex>

namespace ruxe {

template <typename Timings>
class TimingRecord {
 public:
  TimingRecord() = default;
  TimingRecord(const TimingRecord&) = delete;
  TimingRecord& operator=(const TimingRecord&) = delete;

  // A copy of the timings in force (Timings' defaults until replaced).
  Timings get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return timings_;
  }
  void set(const Timings& timings) {
    std::lock_guard<std::mutex> lock(mutex_);
    timings_ = timings;
  }

 private:
  mutable std::mutex mutex_;
  Timings timings_{};  // guarded by mutex_
};

}  // namespace ruxe
