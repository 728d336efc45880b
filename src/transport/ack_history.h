// Sent full ACKs with their send times, to time the round trip when the ACK2 comes back.
#pragma once

#include <cstdint>
#include <vector>

namespace zc::transport {

// Receive worker only.
class CAckHistory {
 public:
  static constexpr int kDefaultSize = 1024;

  explicit CAckHistory(int size = kDefaultSize);

  // Records a full ACK sent now; the oldest entry gives way when full.
  void store(int32_t ackseq, int32_t dataseq);

  // The round trip in microseconds for `ackseq`, with the sequence number it
  // acknowledged in `dataseq`; that entry and all older ones are discarded.
  // -1 when no entry has that ACK sequence number.
  int acknowledge(int32_t ackseq, int32_t& dataseq);
  // The same for an ACK2 that arrived at `now` (µs of the transport's clock).
  int acknowledge(int32_t ackseq, int32_t& dataseq, uint64_t now);

 private:
  struct Entry {
    int32_t m_ackseq = -1;
    int32_t m_dataseq = 0;
    uint64_t m_time = 0;
  };
  std::vector<Entry> m_entries;
  int m_head = 0;  // next to write
  int m_tail = 0;  // oldest; equal to the head when empty
};

}  // namespace zc::transport
