// The process-wide cache of path records, most recently updated first.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "transport/info_block.h"

namespace zc::transport {

class CPathCache {
 public:
  static constexpr int kMaxRecords = 1024;
  static constexpr int kBuckets = 3 * kMaxRecords;

  CPathCache();

  // Copies the record equal to `record` into it: 0, or -1 when there is none.
  int lookup(CInfoBlock* record);
  // Stores a copy of `record`, replacing an equal one, and makes it the most
  // recent; the least recent one gives way when the cache fills. 0, or -1
  // for a record whose key is negative (never cached).
  int update(const CInfoBlock* record);

  int size() const;

 private:
  using Recency = std::list<std::unique_ptr<CInfoBlock>>;
  static int bucket_of(int key) { return key >= kMaxRecords ? key % kBuckets : key; }

  mutable std::mutex m_lock;
  Recency m_records;  // most recent first
  std::vector<std::list<Recency::iterator>> m_buckets;
  int m_count = 0;
};

}  // namespace zc::transport
