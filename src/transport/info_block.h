// What was last measured towards one peer address, to seed new connections to it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/net.h"

namespace zc::transport {

class CInfoBlock {
 public:
  CInfoBlock() = default;
  CInfoBlock(const CInfoBlock&) = default;
  virtual ~CInfoBlock() = default;

  // Copies every field.
  virtual CInfoBlock& operator=(const CInfoBlock&) = default;
  // Same version and address (the first word for IPv4, all four for IPv6).
  virtual bool operator==(const CInfoBlock& other) const;
  virtual std::unique_ptr<CInfoBlock> clone() const { return std::make_unique<CInfoBlock>(*this); }
  // The hash key: IPv4, the first address word as a signed integer; IPv6, the sum of the words.
  virtual int key() const;
  virtual void release() {}

  uint32_t m_ip[4] = {0, 0, 0, 0};  // encoded like the handshake's peer address field
  int m_ip_version = AF_INET;
  uint64_t m_timestamp = 0;
  int m_rtt = 0;        // microseconds
  int m_bandwidth = 0;  // packets per second
  int m_loss_rate = 0;
  int m_reorder_distance = 0;
  double m_interval = 0;
  double m_window = 0;
};

}  // namespace zc::transport
