// The receive queue's store of units, in blocks of a fixed count that the pool
// appends (never frees) when more than 90% of its units are in use.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "transport/unit.h"

namespace zc::transport {

class CUnitPool {
 public:
  CUnitPool() = default;
  ~CUnitPool();
  CUnitPool(const CUnitPool&) = delete;
  CUnitPool& operator=(const CUnitPool&) = delete;

  // The first block: `units` units of `payload_size` bytes. 0, or -1 when out of memory.
  int init(int units, int payload_size, int version);

  // A unit with flag 0, or null when every unit is in use and the pool cannot
  // grow. The unit stays free until mark_used(); taking it again before then
  // returns the same unit. Receive worker only.
  CRecvUnit* take_free_unit();
  // Up to n distinct units with flag 0 for one batched read, written to out;
  // their count. Like take_free_unit, they stay free until marked, and the
  // next search starts after the last one. Receive worker only.
  int take_free_units(CRecvUnit** out, int n);
  // After a read that filled only the first `used` of them: the next search
  // starts at the first unit left over, which is still free, instead of
  // passing over every unit in use to come back to it.
  void return_unused(int used);

  // Flag the unit kInUse (or `flag`) and count it; release() frees it again.
  // Called by the receive buffer: the receive worker marks, the reading
  // application thread releases.
  void mark_used(CRecvUnit* unit, int flag = CRecvUnit::kInUse);
  void release(CRecvUnit* unit);

  int total_units() const { return m_total.load(std::memory_order_acquire); }
  int used_units() const { return m_used.load(std::memory_order_acquire); }
  int payload_size() const { return m_payload_size; }
  int version() const { return m_version; }

  // Test seam: the pool stops growing at this many units (0: no limit).
  void set_growth_limit(int max_units) { m_growth_limit = max_units; }

 private:
  struct Block {
    std::unique_ptr<CRecvUnit[]> units;
    std::unique_ptr<char[]> payload;
    int count = 0;
  };

  bool add_block();
  bool grow();

  // Touched only by the receive worker, so it needs no lock; units never move.
  std::vector<Block> m_blocks;
  size_t m_block = 0;  // where the next search starts
  int m_unit = 0;
  // Where the units of the last take_free_units lie.
  static constexpr int kMaxTaken = 64;
  struct Position {
    size_t block;
    int unit;
  };
  Position m_taken[kMaxTaken] = {};
  int m_taken_count = 0;
  int m_block_units = 0;
  int m_payload_size = 0;
  int m_version = 0;
  int m_growth_limit = 0;
  std::atomic<int> m_total{0};
  std::atomic<int> m_used{0};
};

}  // namespace zc::transport
