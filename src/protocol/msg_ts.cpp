/*
 * Encodes and decodes the messages exchanged with the transfer server. Builders start from new_ts,
 * which returns a zeroed block with its header filled in, and add any payload from offset 20 on.
 * Parsers check the header's flag and type before the payload and test the reader again after it,
 * so a short or foreign message gives an empty optional. A login runs as challenge, login and
 * echo: the key from the challenge goes into ts_login_text, whose digest is the answer.
 */
#include "protocol/msg_ts.h"

#include <cinttypes>
#include <cstdio>

#include "protocol/wire.h"

namespace zc::protocol {

namespace {

// `size` includes the header and goes into its length field unchanged. The flag keeps the default
// of MsgHeader, which must equal cld_msg_header_flag or the parsers here would turn the message
// down.
std::vector<uint8_t> new_ts(size_t size, uint16_t type, uint32_t user_id, uint64_t machine_id) {
  std::vector<uint8_t> m(size, 0);
  MsgWriter w(m.data(), m.size());
  MsgHeader h;
  h.length = static_cast<uint32_t>(size);
  h.type = type;
  h.user_id = user_id;
  h.machine_id = machine_id;
  write_header(w, h);
  return m;
}

// Checks flag and type; the reader then covers the whole block.
bool typed(MsgReader& r, uint16_t type) {
  const MsgHeader h = read_header(r);
  return r.ok() && h.flag == cld_msg_header_flag && h.type == type;
}

// Fills 20 to 35 (2 + 2 + 4 + 8 bytes). Login and echo both use it, which keeps their layouts
// equal; the answer follows at 36.
void write_identity(MsgWriter& w, const TsLogin& l) {
  w.u16(20, l.client_type);
  w.u16(22, l.value);
  w.u32(24, l.user_id);
  w.u64(28, l.machine_id);
}

TsLogin read_identity(MsgReader& r) {
  TsLogin l;
  l.client_type = r.u16(20);
  l.value = r.u16(22);
  l.user_id = r.u32(24);
  l.machine_id = r.u64(28);
  return l;
}

}  // namespace

std::string ts_login_text(uint32_t key, uint64_t machine_id) {
  // The longest text has 10 digits, a colon and 20 digits, 32 bytes with the terminator, so
  // nothing is cut.
  char text[40];
  // Key 7 and machine 42 give "7:42". Both ends must produce the same characters, as a digest is
  // taken over them.
  std::snprintf(text, sizeof text, "%" PRIu32 ":%llu", key,
                static_cast<unsigned long long>(machine_id));
  return text;
}

std::vector<uint8_t> build_ts_challenge(uint32_t key) {
  auto m = new_ts(kTsChallengeSize, TS_MSG_CHALLENGE, 0, 0);
  MsgWriter(m.data(), m.size()).u32(20, key);
  return m;
}

std::optional<uint32_t> parse_ts_challenge(std::span<const uint8_t> msg) {
  MsgReader r(msg.data(), msg.size());
  if (!typed(r, TS_MSG_CHALLENGE)) return std::nullopt;
  const uint32_t key = r.u32(20);
  if (!r.ok()) return std::nullopt;
  return key;
}

std::vector<uint8_t> build_ts_login(const TsLogin& login) {
  // The ids go out twice, in the header and in the payload; parse_ts_login returns those of the
  // payload.
  auto m = new_ts(kTsLoginSize, TS_MSG_LOGIN, login.user_id, login.machine_id);
  MsgWriter w(m.data(), m.size());
  write_identity(w, login);
  w.text(36, kTsLoginAnswerSize, login.answer);
  return m;
}

std::optional<TsLogin> parse_ts_login(std::span<const uint8_t> msg) {
  MsgReader r(msg.data(), msg.size());
  if (!typed(r, TS_MSG_LOGIN)) return std::nullopt;
  TsLogin l = read_identity(r);
  l.answer = std::string(r.bytes(36, kTsLoginAnswerSize));
  if (!r.ok()) return std::nullopt;
  return l;
}

std::vector<uint8_t> build_ts_login_echo(const TsLogin& accepted) {
  auto m = new_ts(kTsLoginEchoSize, TS_MSG_LOGIN, 0, 0);
  MsgWriter w(m.data(), m.size());
  write_identity(w, accepted);
  return m;
}

std::optional<TsLogin> parse_ts_login_echo(std::span<const uint8_t> msg) {
  MsgReader r(msg.data(), msg.size());
  // Login and echo have the same type, so only the length separates them: a 36-byte echo fails in
  // parse_ts_login for want of an answer, while a full login would also pass here.
  if (!typed(r, TS_MSG_LOGIN)) return std::nullopt;
  TsLogin l = read_identity(r);
  if (!r.ok()) return std::nullopt;
  return l;
}

std::vector<uint8_t> build_ts_peer(uint16_t type, uint32_t user_id, uint64_t machine_id,
                                   const TsPeer& peer) {
  auto m = new_ts(kTsPeerSize, type, user_id, machine_id);
  MsgWriter w(m.data(), m.size());
  w.u64(20, peer.requester);
  w.u64(28, peer.target);
  w.u32(36, peer.key);
  return m;
}

std::optional<TsPeer> parse_ts_peer(std::span<const uint8_t> msg) {
  MsgReader r(msg.data(), msg.size());
  const MsgHeader h = read_header(r);
  // Two types are accepted, so typed() does not fit. The result does not tell which one came; a
  // caller that needs to know must look at the header.
  if (!r.ok() || h.flag != cld_msg_header_flag ||
      (h.type != TS_MSG_PEER_REQU && h.type != TS_MSG_PEER_RESP)) {
    return std::nullopt;
  }
  TsPeer p;
  p.requester = r.u64(20);
  p.target = r.u64(28);
  p.key = r.u32(36);
  if (!r.ok()) return std::nullopt;
  return p;
}

std::vector<uint8_t> build_ts_peer_close(uint32_t key) {
  auto m = new_ts(kTsPeerCloseSize, TS_MSG_PEER_CLOSE, 0, 0);
  MsgWriter(m.data(), m.size()).u32(20, key);
  return m;
}

std::optional<uint32_t> parse_ts_peer_close(std::span<const uint8_t> msg) {
  MsgReader r(msg.data(), msg.size());
  if (!typed(r, TS_MSG_PEER_CLOSE)) return std::nullopt;
  const uint32_t key = r.u32(20);
  if (!r.ok()) return std::nullopt;
  return key;
}

std::vector<uint8_t> build_ts_keepalive(uint32_t user_id) {
  // Nothing follows the header, so the message is 20 bytes long.
  return new_ts(kMsgHeaderSize, TS_MSG_KEEPALIVE, user_id, 0);
}

}  // namespace zc::protocol
