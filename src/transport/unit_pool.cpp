#include "transport/unit_pool.h"

#include <new>

namespace zc::transport {

CUnitPool::~CUnitPool() = default;

int CUnitPool::init(int units, int payload_size, int version) {
  m_block_units = units > 0 ? units : 1;
  m_payload_size = payload_size > 0 ? payload_size : 0;
  m_version = version;
  return add_block() ? 0 : -1;
}

bool CUnitPool::add_block() {
  if (m_growth_limit > 0 && m_total.load() + m_block_units > m_growth_limit) return false;
  try {
    Block b;
    b.count = m_block_units;
    b.units = std::make_unique<CRecvUnit[]>(static_cast<size_t>(b.count));
    // Not zeroed: every byte a unit hands out was received into it first.
    b.payload = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(b.count) *
                                                       static_cast<size_t>(m_payload_size));
    for (int i = 0; i < b.count; ++i)
      b.units[i].m_packet.set_payload(b.payload.get() + static_cast<size_t>(i) * m_payload_size,
                                      m_payload_size);
    m_blocks.push_back(std::move(b));
  } catch (const std::bad_alloc&) {
    return false;
  }
  m_total.fetch_add(m_block_units, std::memory_order_acq_rel);
  return true;
}

bool CUnitPool::grow() {
  // The in-use count, not a pass over every flag: this runs on every read
  // while the pool is nearly full, and a pool of thousands of units would
  // cost more to count than the read itself. The count lags a release by
  // moments at most, which can only add a block a little early.
  const int busy = m_used.load(std::memory_order_acquire);
  const int total = m_total.load();
  if (busy * 10 < total * 9) return false;
  return add_block();
}

CRecvUnit* CUnitPool::take_free_unit() {
  if (m_used.load(std::memory_order_acquire) * 10 > m_total.load() * 9) {
    grow();
    if (m_used.load(std::memory_order_acquire) >= m_total.load()) return nullptr;
  }
  const size_t blocks = m_blocks.size();
  for (size_t scanned = 0; scanned <= blocks; ++scanned) {
    Block& b = m_blocks[m_block];
    for (; m_unit < b.count; ++m_unit) {
      CRecvUnit* u = &b.units[m_unit];
      if (u->m_flag.load(std::memory_order_acquire) == CRecvUnit::kFree) return u;
    }
    m_unit = 0;
    m_block = (m_block + 1) % blocks;
  }
  grow();
  return nullptr;
}

int CUnitPool::take_free_units(CRecvUnit** out, int n) {
  m_taken_count = 0;
  if (n > kMaxTaken) n = kMaxTaken;
  if (n <= 0) return 0;
  CRecvUnit* first = take_free_unit();
  if (first == nullptr) return 0;
  out[0] = first;
  m_taken[0] = {m_block, m_unit};
  int got = 1;
  // Onwards from the first, wrapping once round the pool at most.
  const int total = m_total.load();
  ++m_unit;
  for (int scanned = 1; got < n && scanned < total; ++scanned) {
    if (m_unit >= m_blocks[m_block].count) {
      m_unit = 0;
      m_block = (m_block + 1) % m_blocks.size();
    }
    CRecvUnit* u = &m_blocks[m_block].units[m_unit];
    if (u == first) break;
    if (u->m_flag.load(std::memory_order_acquire) == CRecvUnit::kFree) {
      m_taken[got] = {m_block, m_unit};
      out[got++] = u;
    }
    ++m_unit;
  }
  m_taken_count = got;
  return got;
}

void CUnitPool::return_unused(int used) {
  if (used < 0 || used >= m_taken_count) return;
  m_block = m_taken[used].block;
  m_unit = m_taken[used].unit;
  m_taken_count = 0;
}

void CUnitPool::mark_used(CRecvUnit* unit, int flag) {
  if (unit->m_flag.exchange(flag, std::memory_order_acq_rel) == CRecvUnit::kFree)
    m_used.fetch_add(1, std::memory_order_acq_rel);
}

void CUnitPool::release(CRecvUnit* unit) {
  if (unit->m_flag.exchange(CRecvUnit::kFree, std::memory_order_acq_rel) != CRecvUnit::kFree)
    m_used.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace zc::transport
