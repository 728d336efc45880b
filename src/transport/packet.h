// One transport packet in memory: four host-order header words and a payload.
#pragma once

#include <cstdint>
#include <memory>

namespace zc::transport {

inline constexpr int kHeaderSize = 16;

// Control types (word 0 bits 30..16 of a control packet).
inline constexpr int kCtlHandshake = 0;
inline constexpr int kCtlKeepAlive = 1;
inline constexpr int kCtlAck = 2;
inline constexpr int kCtlLossReport = 3;
inline constexpr int kCtlCongestionWarning = 4;
inline constexpr int kCtlShutdown = 5;
inline constexpr int kCtlAck2 = 6;
inline constexpr int kCtlDropRequest = 7;
inline constexpr int kCtlPeerError = 8;
inline constexpr int kCtlPairedHandshake = 9;
inline constexpr int kCtlUserDefined = 0x7FFF;

// Message boundary bits of word 1 of a data packet.
inline constexpr uint32_t kMsgFirst = 0x80000000u;
inline constexpr uint32_t kMsgLast = 0x40000000u;

class CUdtPacket {
 public:
  CUdtPacket() = default;
  CUdtPacket(const CUdtPacket&) = delete;
  CUdtPacket& operator=(const CUdtPacket&) = delete;

  // Header words; word 0 is also the data sequence number, 1 the message word,
  // 2 the time stamp, 3 the destination socket id.
  uint32_t m_header[4] = {0, 0, 0, 0};

  int32_t seq_no() const { return static_cast<int32_t>(m_header[0]); }
  void set_seq_no(int32_t s) { m_header[0] = static_cast<uint32_t>(s); }
  uint32_t msg_word() const { return m_header[1]; }
  void set_msg_word(uint32_t w) { m_header[1] = w; }
  uint32_t timestamp() const { return m_header[2]; }
  void set_timestamp(uint32_t t) { m_header[2] = t; }
  int32_t id() const { return static_cast<int32_t>(m_header[3]); }
  void set_id(int32_t id) { m_header[3] = static_cast<uint32_t>(id); }

  // 1 for a control packet, 0 for data.
  int flag() const { return static_cast<int>(m_header[0] >> 31); }
  int type() const { return static_cast<int>((m_header[0] >> 16) & 0x7FFFu); }
  int ext_type() const { return static_cast<int>(m_header[0] & 0xFFFFu); }
  int32_t ack_seq_no() const { return static_cast<int32_t>(m_header[1]); }
  int msg_boundary() const { return static_cast<int>(m_header[1] >> 30); }
  bool in_order() const { return ((m_header[1] >> 29) & 1u) != 0; }
  int32_t msg_no() const { return static_cast<int32_t>(m_header[1] & 0x1FFFFFFFu); }

  // The payload: the caller's buffer, a clone's own copy, or the spare word.
  char* payload() const { return m_payload; }
  int length() const { return m_length; }
  void set_payload(char* data, int length) {
    m_payload = data;
    m_length = length;
  }
  // Before a receive, the capacity; after it, the payload length or -1.
  void set_length(int length) { m_length = length; }

  // When the datagram reached this host (ticks of the transport's clock), as
  // the receive worker read it; 0 for a packet that did not come from the wire.
  // A batch is read at once, so the packet keeps its own time.
  uint64_t arrival() const { return m_arrival; }
  void set_arrival(uint64_t ticks) { m_arrival = ticks; }

  // Makes a control packet of `type`; what `info` and `payload` mean depends on it.
  void pack(int type, const int32_t* info = nullptr, void* payload = nullptr, int size = 0);

  // A heap copy that owns a copy of the payload.
  std::unique_ptr<CUdtPacket> clone() const;

  // Copies header and payload into this packet's buffer; false when the
  // payload does not fit the current length (the capacity).
  bool copy_from(const CUdtPacket& other);

 private:
  char* m_payload = nullptr;
  int m_length = 0;
  uint64_t m_arrival = 0;
  uint32_t m_spare = 0;  // payload of the types whose body is one zero word
  std::unique_ptr<char[]> m_owned;
};

// Whether a control packet's payload is long enough for what its receiver reads
// on a connected socket (handshake records, ACK words, loss-list words).
bool control_payload_ok(const CUdtPacket& packet);

}  // namespace zc::transport
