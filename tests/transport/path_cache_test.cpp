#include "transport/path_cache.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zc::transport {
namespace {

// The record for an IPv4 address: its bytes in network order read as one
// little-endian word, as the handshake's peer address field holds them.
CInfoBlock record_for(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int rtt = 0, int bw = 0) {
  CInfoBlock r;
  r.m_ip[0] = uint32_t{a} | uint32_t{b} << 8 | uint32_t{c} << 16 | uint32_t{d} << 24;
  r.m_ip_version = AF_INET;
  r.m_rtt = rtt;
  r.m_bandwidth = bw;
  return r;
}

TEST(PathCache, StoresAndFindsAPeer) {
  CPathCache cache;
  CInfoBlock probe = record_for(10, 0, 0, 1);
  EXPECT_EQ(cache.lookup(&probe), -1);

  CInfoBlock r = record_for(10, 0, 0, 1, 25000, 800);
  EXPECT_EQ(r.key(), 0x0100000A);
  EXPECT_EQ(cache.update(&r), 0);
  EXPECT_EQ(cache.lookup(&probe), 0);
  EXPECT_EQ(probe.m_rtt, 25000);
  EXPECT_EQ(probe.m_bandwidth, 800);

  r.m_rtt = 30000;  // a newer measurement replaces the old one
  EXPECT_EQ(cache.update(&r), 0);
  EXPECT_EQ(cache.size(), 1);
  EXPECT_EQ(cache.lookup(&probe), 0);
  EXPECT_EQ(probe.m_rtt, 30000);
}

// An address whose last byte is 128 or more has a negative key: never cached.
TEST(PathCache, NegativeKeyIsNeverCached) {
  CPathCache cache;
  CInfoBlock r = record_for(10, 0, 0, 200, 25000, 800);
  EXPECT_LT(r.key(), 0);
  EXPECT_EQ(cache.update(&r), -1);
  EXPECT_EQ(cache.size(), 0);
  CInfoBlock probe = record_for(10, 0, 0, 200);
  EXPECT_EQ(cache.lookup(&probe), -1);
  EXPECT_EQ(probe.m_rtt, 0);
}

TEST(PathCache, PeersSharingABucketStayApart) {
  CPathCache cache;
  CInfoBlock a, b;
  a.m_ip[0] = 5000;
  a.m_rtt = 1;
  b.m_ip[0] = 5000 + CPathCache::kBuckets;
  b.m_rtt = 2;
  cache.update(&a);
  cache.update(&b);
  CInfoBlock probe;
  probe.m_ip[0] = 5000;
  ASSERT_EQ(cache.lookup(&probe), 0);
  EXPECT_EQ(probe.m_rtt, 1);
  probe.m_ip[0] = 5000 + CPathCache::kBuckets;
  ASSERT_EQ(cache.lookup(&probe), 0);
  EXPECT_EQ(probe.m_rtt, 2);
}

TEST(PathCache, RecordsOfOneBucketDifferByVersionAndEveryIPv6Word) {
  CPathCache cache;
  CInfoBlock a;
  a.m_ip_version = AF_INET6;
  a.m_ip[0] = 3;
  a.m_rtt = 7;
  ASSERT_EQ(cache.update(&a), 0);

  CInfoBlock other6;  // the same key (the sum of the words), another address
  other6.m_ip_version = AF_INET6;
  other6.m_ip[0] = 1;
  other6.m_ip[1] = 2;
  EXPECT_EQ(cache.lookup(&other6), -1);
  CInfoBlock same_word4;  // the same first word as an IPv4 address
  same_word4.m_ip[0] = 3;
  EXPECT_EQ(cache.lookup(&same_word4), -1);
  CInfoBlock exact = a;
  exact.m_rtt = 0;
  EXPECT_EQ(cache.lookup(&exact), 0);
  EXPECT_EQ(exact.m_rtt, 7);
}

// Filling the cache evicts the least recently updated peer.
TEST(PathCache, EvictsTheLeastRecentlyUpdatedPeer) {
  CPathCache cache;
  auto peer = [](int i) { return record_for(10, 1, static_cast<uint8_t>(i / 100), i % 100, i); };
  for (int i = 0; i < CPathCache::kMaxRecords; ++i) {
    CInfoBlock r = peer(i);
    ASSERT_EQ(cache.update(&r), 0);
  }
  EXPECT_EQ(cache.size(), CPathCache::kMaxRecords - 1);
  CInfoBlock probe = peer(0);
  EXPECT_EQ(cache.lookup(&probe), -1);
  for (int i : {1, 2, 500, CPathCache::kMaxRecords - 1}) {
    probe = peer(i);
    EXPECT_EQ(cache.lookup(&probe), 0) << i;
    EXPECT_EQ(probe.m_rtt, i);
  }

  // Updating the oldest makes it the most recent: the next one goes instead.
  CInfoBlock r = peer(1);
  cache.update(&r);
  r = peer(CPathCache::kMaxRecords);
  cache.update(&r);
  probe = peer(1);
  EXPECT_EQ(cache.lookup(&probe), 0);
  probe = peer(2);
  EXPECT_EQ(cache.lookup(&probe), -1);
}

}  // namespace
}  // namespace zc::transport
