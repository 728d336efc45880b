/*
 * Keeps the records in one list ordered by last update, with hash buckets that hold iterators into
 * that list. update refreshes a match or adds a clone at the front; lookup copies a match out and
 * leaves the order alone. This works because std::list iterators stay valid while their nodes are
 * spliced.
 */
#include "transport/path_cache.h"

#include <iterator>

namespace zc::transport {

CPathCache::CPathCache() : m_buckets(kBuckets) {}

int CPathCache::lookup(CInfoBlock* record) {
  const int key = record->key();
  if (key < 0) return -1;
  std::lock_guard<std::mutex> g(m_lock);
  for (const Recency::iterator& it : m_buckets[bucket_of(key)]) {
    if (*record == **it) {
      *record = **it;
      return 0;
    }
  }
  return -1;
}

int CPathCache::update(const CInfoBlock* record) {
  const int key = record->key();
  if (key < 0) return -1;
  std::lock_guard<std::mutex> g(m_lock);
  auto& bucket = m_buckets[bucket_of(key)];
  for (auto b = bucket.begin(); b != bucket.end(); ++b) {
    if (*record == ***b) {
      ***b = *record;
      m_records.splice(m_records.begin(), m_records, *b);
      bucket.splice(bucket.begin(), bucket, b);
      return 0;
    }
  }

  m_records.push_front(record->clone());
  bucket.push_front(m_records.begin());
  // Eviction starts when the count reaches 1024, so at most 1023 records remain after the call.
  if (++m_count >= kMaxRecords) {
    auto oldest = std::prev(m_records.end());
    // The bucket entry has to go before the list node, or the bucket would keep a dangling
    // iterator.
    auto& home = m_buckets[bucket_of((*oldest)->key())];
    for (auto b = home.begin(); b != home.end(); ++b) {
      if (*b == oldest) {
        home.erase(b);
        break;
      }
    }
    (*oldest)->release();
    m_records.erase(oldest);
    --m_count;
  }
  return 0;
}

int CPathCache::size() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_count;
}

}  // namespace zc::transport
