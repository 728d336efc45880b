// Messages spoken with the transfer server over its TCP connection: types,
// layouts, builders and bounds-checked parsers for both directions.
//
// Every message carries the 20-byte cloud header. On the client-server leg the
// header's machine-id field of relayed and probe messages holds the relay key
// (low 32 bits, high 32 bits zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zc::protocol {

enum : uint16_t {
  TS_MSG_CHALLENGE = 0xFF01,
  TS_MSG_LOGIN = 0xFF02,
  TS_MSG_PEER_REQU = 0xFF03,
  TS_MSG_PEER_RESP = 0xFF04,
  TS_MSG_PEER_CLOSE = 0xFF06,
  TS_MSG_KEEPALIVE = 0xA000,
};

// Largest message in either direction, header included.
inline constexpr size_t kTsMaxMessage = 2048;
inline constexpr size_t kTsChallengeSize = 24;
inline constexpr size_t kTsLoginSize = 68;
inline constexpr size_t kTsLoginEchoSize = 36;
inline constexpr size_t kTsPeerSize = 40;
inline constexpr size_t kTsPeerCloseSize = 24;
inline constexpr size_t kTsLoginAnswerSize = 32;
// The constant sent after client_type in a login.
inline constexpr uint16_t kTsLoginValue = 1;

// Identity fields of TS_MSG_LOGIN (offsets 20 to 35) and the client's answer.
struct TsLogin {
  uint16_t client_type = 0;
  uint16_t value = kTsLoginValue;
  uint32_t user_id = 0;
  uint64_t machine_id = 0;
  std::string answer;  // 32 lowercase hex digits; empty in the server's echo
};

// TS_MSG_PEER_REQU and TS_MSG_PEER_RESP payload.
struct TsPeer {
  uint64_t requester = 0;
  uint64_t target = 0;
  uint32_t key = 0;
};

// The text whose MD5 digest answers a challenge: key, then the client's own
// machine id, both decimal, as "%u:%llu".
std::string ts_login_text(uint32_t key, uint64_t machine_id);

// The header machine-id value that carries a relay key.
inline constexpr uint64_t ts_key_field(uint32_t key) { return key; }
inline constexpr uint32_t ts_key_of(uint64_t machine_field) {
  return static_cast<uint32_t>(machine_field);
}

std::vector<uint8_t> build_ts_challenge(uint32_t key);
std::optional<uint32_t> parse_ts_challenge(std::span<const uint8_t> msg);

// Client to server: header user id and machine id are the client's own.
std::vector<uint8_t> build_ts_login(const TsLogin& login);
std::optional<TsLogin> parse_ts_login(std::span<const uint8_t> msg);
// Server to client: the accepted identity (fields 20 to 35), no answer.
std::vector<uint8_t> build_ts_login_echo(const TsLogin& accepted);
std::optional<TsLogin> parse_ts_login_echo(std::span<const uint8_t> msg);

// `type` is TS_MSG_PEER_REQU or TS_MSG_PEER_RESP.
std::vector<uint8_t> build_ts_peer(uint16_t type, uint32_t user_id, uint64_t machine_id,
                                   const TsPeer& peer);
std::optional<TsPeer> parse_ts_peer(std::span<const uint8_t> msg);

std::vector<uint8_t> build_ts_peer_close(uint32_t key);
std::optional<uint32_t> parse_ts_peer_close(std::span<const uint8_t> msg);

std::vector<uint8_t> build_ts_keepalive(uint32_t user_id);

}  // namespace zc::protocol
