// Test-side builders of the requests the library sends, and small readers of
// the answers, so tests can speak to the cloud without the library's session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/msg_cloud_types.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::testing {

using Bytes = std::vector<uint8_t>;

// Base of all the builders: a zeroed message of its final size with the header filled in. The
// length counts the header too, and body fields start at offset 20. Bytes a builder doesn't write
// stay 0.
inline Bytes msg(uint16_t type, size_t size, uint32_t uid = 0, uint64_t mid = 0) {
  Bytes m(size, 0);
  protocol::MsgWriter w(m.data(), m.size());
  protocol::MsgHeader h;
  h.length = static_cast<uint32_t>(size);
  h.type = type;
  h.user_id = uid;
  h.machine_id = mid;
  protocol::write_header(w, h);
  return m;
}

// Works on m's own memory, so m must outlive the writer and must not be resized meanwhile.
inline protocol::MsgWriter writer(Bytes& m) { return protocol::MsgWriter(m.data(), m.size()); }
inline protocol::MsgReader reader(const Bytes& m) {
  return protocol::MsgReader(m.data(), m.size());
}
// The type sits in bytes 6 and 7. A shorter answer, such as an empty one, gives 0xFFFF, so a
// comparison fails without reading past the end.
inline uint16_t type_of(const Bytes& m) { return m.size() >= 8 ? reader(m).u16(6) : 0xFFFF; }

// The part that cloud and login requests share: user in bytes 30 to 61, password in 62 to 93. The
// size must therefore be at least 94.
inline Bytes identity(uint16_t type, size_t size, uint16_t client_type, const std::string& user,
                      const std::string& password) {
  Bytes m = msg(type, size);
  auto w = writer(m);
  w.u16(20, client_type);
  w.text(30, 32, user);
  w.text(62, 32, password);
  return m;
}

inline Bytes cloud_requ(const std::string& user = "alice", const std::string& pw = "alice-secret") {
  return identity(protocol::CLD_MSG_CLOUD_REQU, 94, 1, user, pw);
}

// Continues where identity stops: 94 + 9 = 103 for the name, and 103 + 50 = 153 for the whole
// message.
inline Bytes login_requ(const std::string& user, const std::string& pw, uint16_t client_type,
                        const std::string& finger, const std::string& name) {
  Bytes m = identity(protocol::CLD_MSG_LOGIN_REQU, 153, client_type, user, pw);
  auto w = writer(m);
  w.text(94, 9, finger);
  w.text(103, 50, name);
  return m;
}

// The text fields follow one another without gaps: 36 + 40 = 76, 76 + 9 = 85, 85 + 50 = 135.
inline Bytes verify_qrcode_requ(uint32_t id, const std::string& code, uint8_t f1, uint8_t f2,
                                uint16_t client_type = 1, const std::string& finger = "fp",
                                const std::string& name = "host", uint32_t uid = 0,
                                uint64_t mid = 0) {
  Bytes m = msg(protocol::CLD_MSG_VERIFY_QRCODE_REQU, 135, uid, mid);
  auto w = writer(m);
  w.u16(20, client_type);
  w.u32(30, id);
  w.u8(34, f1);
  w.u8(35, f2);
  w.text(36, 40, code);
  w.text(76, 9, finger);
  w.text(85, 50, name);
  return m;
}

inline Bytes get_qrcode_requ(uint8_t not_logged_in) {
  Bytes m = msg(protocol::CLD_MSG_GET_QRCODE_REQU, 23);
  writer(m).u16(20, 1);
  writer(m).u8(22, not_logged_in);
  return m;
}

inline Bytes qrcode_isverified_requ(uint32_t id, const std::string& code) {
  Bytes m = msg(protocol::CLD_MSG_QRCODE_ISVERIFIED_REQU, 66);
  auto w = writer(m);
  w.u16(20, 1);
  w.u32(22, id);
  w.text(26, 40, code);
  return m;
}

// Each entry takes 18 bytes, 16 for the address text and 2 for the port. With two entries the
// second starts at 42, its port is at 58 and the message is 60 bytes long; with none it is 24.
inline Bytes post_ipport_requ(const std::vector<protocol::cloud_side::AddressEntry>& addrs,
                              uint32_t uid = 0, uint64_t mid = 0) {
  Bytes m = msg(protocol::CLD_MSG_POST_IPPORT_REQU, 24 + 18 * addrs.size(), uid, mid);
  auto w = writer(m);
  w.u16(22, static_cast<uint16_t>(addrs.size()));
  for (size_t i = 0; i < addrs.size(); ++i) {
    w.text(24 + 18 * i, 16, addrs[i].ip);
    w.u16(40 + 18 * i, addrs[i].port);
  }
  return m;
}

// The machine asked about goes into the body; uid and mid in the header describe the sender.
inline Bytes remote_ipport_requ(uint64_t target, uint32_t uid = 0, uint64_t mid = 0) {
  Bytes m = msg(protocol::CLD_MSG_REMOTE_IPPORT_REQU, 30, uid, mid);
  writer(m).u64(22, target);
  return m;
}

inline Bytes upload_app_requ(uint32_t kind, uint64_t id, const std::string& name,
                             const std::string& file) {
  // The file starts at 76, so one zero byte is left after it: a 2-byte file fills 76 and 77, and
  // the message is 79 bytes long.
  Bytes m = msg(protocol::CLD_MSG_UPLOAD_APP_REQU, 77 + file.size());
  auto w = writer(m);
  w.u32(20, kind);
  w.u64(24, id);
  w.text(32, 40, name);
  w.u32(72, static_cast<uint32_t>(file.size()));
  w.bytes(76, file.data(), file.size());
  return m;
}

// Serves any request type whose body is a single 64-bit value.
inline Bytes u64_requ(uint16_t type, uint64_t v) {
  Bytes m = msg(type, 28);
  writer(m).u64(20, v);
  return m;
}

// A tunnel set-up request from `from` to `to` (the header names the sender).
inline Bytes rdp_conn_requ(uint32_t uid, uint64_t from, uint64_t to, uint32_t client_socket) {
  // The sender's id is written twice, in the header and at offset 20. Bytes 40 to 47 stay 0.
  Bytes m = msg(protocol::CLD_MSG_RDP_CONN_REQU, 48, uid, from);
  auto w = writer(m);
  w.u64(20, from);
  w.u64(28, to);
  w.u32(36, client_socket);
  return m;
}

// Here the header fields carry other things: the user id holds the tunnel and the machine id the
// receiver. The data may be empty, which leaves 24 bytes.
inline Bytes rdp_data(uint32_t tunnel, uint64_t to, uint32_t seq, const std::string& data) {
  Bytes m = msg(protocol::CLD_MSG_RDP_DATA, 24 + data.size(), tunnel, to);
  writer(m).u32(20, seq);
  writer(m).bytes(24, data.data(), data.size());
  return m;
}

}  // namespace zc::testing
