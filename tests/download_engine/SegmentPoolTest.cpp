// Segments and the segment pool: ranges, buffers, slot operations and concurrent use.

#include "download_engine/SegmentPool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/download_engine/DleTestFixture.h"

namespace {

using hfq::Segment;
using hfq::SegmentPool;

constexpr std::uint64_t kMiB = 1024 * 1024;

class SegmentPoolTest : public hfqtest::DleTest {};

// The end address is the last byte of the range, start + size - 1: 4 MiB + 1 MiB ends at 5 MiB -
// 1. An empty range answers 0 wherever it starts, so 500 with size 0 gives 0 and not 499. A single
// byte at 0 would end at 0 too, so the end alone does not tell whether a range is empty.
TEST_F(SegmentPoolTest, EndAddresses) {
  struct Case {
    std::uint64_t start;
    std::uint64_t size;
    std::uint64_t end;
  };
  static const Case kCases[] = {{0, 0, 0},
                                {100, 1, 100},
                                {0, 2 * kMiB, 2 * kMiB - 1},
                                {500, 0, 0},
                                {4 * kMiB, kMiB, 5 * kMiB - 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.size);
    Segment made(c.start, c.size, 3);
    EXPECT_EQ(made.endAddress(), c.end);
    // Starts with other values in all three fields, so that a field set() forgot would show.
    Segment reset(9, 9, 9);
    reset.set(c.start, c.size, 3);
    EXPECT_EQ(reset.endAddress(), c.end);
    EXPECT_EQ(reset.id(), 3u);
  }
}

TEST_F(SegmentPoolTest, BufferIsMadeOnceAndFreedByReset) {
  Segment segment(0, 2 * kMiB, 0);
  // With 0 the buffer takes the size of the segment's range.
  ASSERT_TRUE(segment.allocateBuffer(0));
  EXPECT_EQ(segment.bufferSize(), 2 * kMiB);
  std::uint8_t* first = segment.buffer();
  ASSERT_NE(first, nullptr);
  first[2 * kMiB - 1] = 0x5a;  // the whole range is writable (ASan checks the bound)
  // A second call succeeds but keeps the buffer there is, whatever size it asks for. Only after
  // reset() does the 16 count.
  ASSERT_TRUE(segment.allocateBuffer(16));
  EXPECT_EQ(segment.buffer(), first);
  segment.setRestoredBytes(10);
  // Clears the restored bytes but keeps the buffer, whereas reset() below drops both.
  segment.resetCounters();
  EXPECT_EQ(segment.restoredBytes(), 0u);
  EXPECT_EQ(segment.buffer(), first);
  segment.setRestoredBytes(10);
  segment.reset();
  EXPECT_EQ(segment.buffer(), nullptr);
  EXPECT_EQ(segment.restoredBytes(), 0u);
  ASSERT_TRUE(segment.allocateBuffer(16));
  EXPECT_EQ(segment.bufferSize(), 16u);
}

TEST_F(SegmentPoolTest, SegmentPlanOfFiveMebibytes) {
  // 5 MiB in 2 MiB segments: two whole segments and a remainder, in n + 1 = 3 slots.
  const std::uint64_t bytes = 5 * kMiB;
  const std::uint64_t size = 2 * kMiB;
  const std::uint64_t whole = bytes / size;
  SegmentPool pool;
  ASSERT_TRUE(pool.init(whole + 1));
  // The loop includes i == whole, the slot for the remainder: 5 MiB - 2 * 2 MiB = 1 MiB, starting
  // at 4 MiB. If bytes were a multiple of size, that last slot would get size 0.
  for (std::uint64_t i = 0; i <= whole; ++i) {
    Segment* segment = nullptr;
    ASSERT_TRUE(pool.createAndGetSegmentFromPool(i, &segment));
    segment->set(i * size, i < whole ? size : bytes - whole * size, i);
  }
  EXPECT_EQ(pool.slotCount(), 3u);
  EXPECT_EQ(pool.segmentAt(0)->size(), 2 * kMiB);
  EXPECT_EQ(pool.segmentAt(1)->size(), 2 * kMiB);
  EXPECT_EQ(pool.segmentAt(2)->size(), kMiB);
  EXPECT_EQ(pool.segmentAt(2)->endAddress(), 5 * kMiB - 1);
}

TEST_F(SegmentPoolTest, SlotOperationsAndBounds) {
  SegmentPool pool;
  Segment* segment = nullptr;
  struct Case {
    const char* label;
    std::uint64_t slots;
    std::uint64_t index;
    bool createAndGet;
    bool createNext;
    std::uint64_t slotsAfterNext;
  };
  // createAndGetSegmentFromPool takes only an index below the slot count. createNextSegmentInPool
  // doubles the pool once when the index is past the end and then looks again: index 3 of 3 fits
  // into 6, but index 4 of 2 does not fit into 4. That call is refused and yet leaves the pool at
  // 4 slots. Doubling an empty pool gives 0, so it cannot grow.
  static const Case kCases[] = {
      {"empty pool cannot grow", 0, 0, false, false, 0},
      {"index equal to count", 3, 3, false, true, 6},
      {"inside", 3, 1, true, true, 3},
      {"two past the end", 2, 4, false, false, 4},
      {"one slot doubles", 1, 1, false, true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(pool.init(c.slots));
    EXPECT_EQ(pool.createAndGetSegmentFromPool(c.index, &segment), c.createAndGet);
    EXPECT_EQ(pool.slotCount(), c.slots);  // a refused index changes nothing
    EXPECT_EQ(pool.createNextSegmentInPool(c.index, &segment), c.createNext);
    EXPECT_EQ(pool.slotCount(), c.slotsAfterNext);
    if (c.createNext) {
      EXPECT_EQ(pool.segmentAt(c.index), segment);
      // In the "inside" case the slot was already filled by the call above, so a fresh segment
      // replaces that one.
      EXPECT_EQ(segment->size(), 0u);
    }
    // The pool stays usable after a refusal.
    if (pool.slotCount() > 0) {
      EXPECT_TRUE(pool.createAndGetSegmentFromPool(0, &segment));
    }
  }
  ASSERT_TRUE(pool.init(2));
  EXPECT_FALSE(pool.createAndGetSegmentFromPool(0, nullptr));
  EXPECT_FALSE(pool.createNextSegmentInPool(0, nullptr));
  EXPECT_FALSE(pool.freeSegmentInPool(2));
  EXPECT_TRUE(pool.freeSegmentInPool(1));  // an empty slot frees fine
}

TEST_F(SegmentPoolTest, GrowKeepsSegmentsAtTheirIndexes) {
  SegmentPool pool;
  ASSERT_TRUE(pool.init(1));
  std::vector<Segment*> made;
  // Single-stream chunk slots: 0, 1, 2, ... doubling 1, 2, 4, 8.
  static const std::uint64_t kSlotsAfter[] = {1, 2, 4, 4, 8, 8, 8, 8, 16};
  // The pool grows just when i equals the slot count, at 1, 2, 4 and 8; the other indexes find
  // room.
  for (std::uint64_t i = 0; i < std::size(kSlotsAfter); ++i) {
    SCOPED_TRACE(i);
    Segment* segment = nullptr;
    ASSERT_TRUE(pool.createNextSegmentInPool(i, &segment));
    segment->set(i * 10, 10, i);
    made.push_back(segment);
    EXPECT_EQ(pool.slotCount(), kSlotsAfter[i]);
  }
  for (std::uint64_t i = 0; i < made.size(); ++i) {
    // Growing must not move the segments themselves, since callers keep the pointers they were
    // given.
    EXPECT_EQ(pool.segmentAt(i), made[i]);
    EXPECT_EQ(pool.segmentAt(i)->startAddress(), i * 10);
  }
  ASSERT_TRUE(pool.freeSegmentInPool(3));
  EXPECT_EQ(pool.segmentAt(3), nullptr);
  pool.freeAll();
  EXPECT_EQ(pool.slotCount(), 0u);
  // An index outside the pool answers null, just as an empty slot does.
  EXPECT_EQ(pool.segmentAt(0), nullptr);
}

TEST_F(SegmentPoolTest, ReplacingASlotGivesAFreshSegment) {
  SegmentPool pool;
  ASSERT_TRUE(pool.init(1));
  Segment* first = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(0, &first));
  first->set(5, 5, 0);
  ASSERT_TRUE(first->allocateBuffer(0));
  Segment* second = nullptr;
  ASSERT_TRUE(pool.createAndGetSegmentFromPool(0, &second));
  // Content is compared and not addresses, because a new object may lie where an old one was.
  EXPECT_EQ(second->size(), 0u);
  EXPECT_EQ(second->buffer(), nullptr);
  EXPECT_EQ(pool.init(4), true);
  EXPECT_EQ(pool.segmentAt(0), nullptr);  // init frees what was held
}

// Download threads take chunk slots while the serializer frees written ones.
TEST_F(SegmentPoolTest, ConcurrentCreateAndFree) {
  constexpr int kMakers = 4;
  constexpr std::uint64_t kPerMaker = 500;
  SegmentPool pool;
  ASSERT_TRUE(pool.init(1));
  std::atomic<int> failures{0};
  std::atomic<std::uint64_t> freed{0};
  // A maker hands a segment over once it is done with it, as a job hands it to the serializer.
  std::vector<std::atomic<bool>> handedOver(kMakers * kPerMaker);
  std::atomic<int> makersLeft{kMakers};
  std::vector<std::thread> threads;
  for (int maker = 0; maker < kMakers; ++maker) {
    // The maker number is captured by value, since the loop changes its variable while the threads
    // run.
    threads.emplace_back([&, maker]() {
      for (std::uint64_t k = 0; k < kPerMaker; ++k) {
        // Gives each maker its own indexes: maker 1 takes 1, 5, 9 up to 1997. Together the makers
        // cover 0 to 1999 once each, so none replaces another's segment.
        const std::uint64_t index = k * kMakers + static_cast<std::uint64_t>(maker);
        Segment* segment = nullptr;
        // Slots past the end double the pool; keep asking until the index fits.
        bool made = false;
        // One call doubles the pool at most once. From a single slot, 11 doublings reach 2048 and
        // so cover index 1999, well within 64 attempts.
        for (int attempt = 0; attempt < 64 && !made; ++attempt) {
          made = pool.createNextSegmentInPool(index, &segment);
        }
        if (!made) {
          ++failures;
          continue;
        }
        segment->set(index, 1, index);
        if (!segment->allocateBuffer(0)) ++failures;
        // Must come last: once the flag is set the other thread may free the segment, so the maker
        // may not touch it again. The atomic store also makes the range and buffer written before
        // it visible to that thread.
        handedOver[index].store(true);
      }
      --makersLeft;
    });
  }
  threads.emplace_back([&]() {
    // Frees every handed-over segment, until the makers are done and all are freed.
    std::vector<bool> done(handedOver.size(), false);
    std::uint64_t left = handedOver.size();
    while (left > 0) {
      // Read before the scan. If the makers are done by now, every flag they will ever set is
      // already set, and the scan sees them all.
      const bool makersDone = makersLeft.load() == 0;
      for (std::uint64_t i = 0; i < handedOver.size(); ++i) {
        if (done[i] || !handedOver[i].load()) continue;
        // The segment must still be in its slot although other makers may have grown the pool
        // since it was made.
        if (pool.segmentAt(i) == nullptr || !pool.freeSegmentInPool(i)) ++failures;
        done[i] = true;
        ++freed;
        --left;
      }
      // An index whose maker gave up is never handed over, so left could not reach 0. Without this
      // exit the thread would spin and the join below would never return.
      if (makersDone && left > 0 && failures.load() > 0) break;
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(pool.slotCount(), kMakers * kPerMaker);
  EXPECT_EQ(freed.load(), kMakers * kPerMaker);
  // Freeing a segment empties its slot but does not shrink the pool.
  for (std::uint64_t i = 0; i < kMakers * kPerMaker; ++i) EXPECT_EQ(pool.segmentAt(i), nullptr);
}

}  // namespace
