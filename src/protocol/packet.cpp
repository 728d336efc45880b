/*
 * Allocates message blocks and writes or patches their headers in place. new_packet checks the
 * size, takes a zeroed block from allocate and fills in the header; a builder then adds its own
 * fields. set_type and set_ids change a finished message without touching its body.
 */
#include "protocol/packet.h"

#include <cstring>
#include <new>

#include "log/debug_log.h"
#include "protocol/msg_types.h"

namespace zc::protocol {

Packet Packet::allocate(size_t size) {
  Packet p;
  // Size 0 still allocates one byte, so the Packet tests true although size() is 0.
  p.data_.reset(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!p.data_) return {};
  std::memset(p.data_.get(), 0, size);
  p.size_ = size;
  return p;
}

MsgHeader Packet::header() const {
  MsgReader r = reader();
  return read_header(r);
}

// An empty Packet has size 0, so this read is out of range and yields 0.
uint16_t Packet::type() const { return reader().u16(6); }

void Packet::set_type(uint16_t type) { writer().u16(6, type); }

void Packet::set_ids(const MsgIds& ids) {
  MsgWriter w = writer();
  w.u32(8, ids.user_id);
  w.u64(12, ids.machine_id);
}

Packet new_packet(size_t size, uint16_t type, const MsgIds& ids) {
  if (size == 0) {
    debug_log("new_packet size is zero, msg_type=%d,%s", type, msg_name(type));
    return {};
  }
  // Our own receivers refuse such a frame and close the socket, so it is never sent.
  if (size > kMaxMessageSize) {
    debug_log("new_packet size is too large, size=%zu msg_type=%d,%s", size, type, msg_name(type));
    return {};
  }
  Packet p = Packet::allocate(size);
  if (!p) {
    debug_log("new_packet malloc fail!\n");
    return {};
  }
  MsgHeader h;
  // The cast loses nothing, since size is at most kMaxMessageSize here.
  h.length = static_cast<uint32_t>(size);
  h.type = type;
  h.user_id = ids.user_id;
  h.machine_id = ids.machine_id;
  MsgWriter w = p.writer();
  write_header(w, h);
  return p;
}

}  // namespace zc::protocol
