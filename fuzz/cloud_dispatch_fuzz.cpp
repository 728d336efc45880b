// The development cloud's message dispatch over arbitrary message sequences:
// dispatcher and cloud-server sessions (two of them logged in), the transfer
// server's core, the stream framing and the control commands. Every message
// the cloud sends must be framed whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud_core.h"
#include "control.h"
#include "frame_assembler.h"
#include "protocol/msg_ts.h"
#include "protocol/wire.h"
#include "ts_core.h"

namespace {

using namespace zc::devcloud;

// The user name, password and finger srv01 recur in login() and its calls below, so they have to
// change together. No prepared login uses bob; he is reachable only through fuzzed messages.
const char* kAccounts = R"(
[account alice]
password = alice-secret
code = 700001 ALICE-ONE-TIME-1
app = 5001 | Notepad | srv01 | Alice Server
[account bob]
password = bob-secret
)";

// Builds a type 3 message by fixed offsets over a zeroed buffer, so the gaps and the unused ends
// of the text fields stay zero. The last field starts at 103 and is 50 wide, which ends exactly at
// 153, the length also given in the header.
std::vector<uint8_t> login(uint16_t client_type, const char* finger) {
  std::vector<uint8_t> m(153, 0);
  zc::protocol::MsgWriter w(m.data(), m.size());
  zc::protocol::write_header(w, {zc::protocol::cld_msg_header_flag, 153, 3, 0, 0});
  w.u16(20, client_type);
  w.text(30, 32, "alice");
  w.text(62, 32, "alice-secret");
  w.text(94, 9, finger);
  w.text(103, 50, "Alice Server");
  return m;
}

// Aborts unless every queued send has a readable header whose length equals its own byte count, so
// a truncated message and one with trailing bytes both count as failures. An empty outbox passes.
void check_framed(const Outbox& o, size_t max) {
  for (const auto& s : o.sends) {
    zc::protocol::MsgReader r(s.bytes.data(), s.bytes.size());
    const auto h = zc::protocol::read_header(r);
    if (!r.ok() || h.flag != zc::protocol::cld_msg_header_flag || h.length != s.bytes.size() ||
        s.bytes.size() > max) {
      std::abort();
    }
  }
}

}  // namespace

// Clock and random counter are locals that restart with every input, so a failing input replays
// identically.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t now = 1000, rnd = 0;
  AccountsFile accounts;
  std::string error;
  if (!parse_accounts(kAccounts, ".", accounts, error)) std::abort();
  CoreConfig cfg;
  cfg.servers = {{"127.0.0.1", 9991}};
  // The lambdas refer to now and rnd, which are declared earlier and therefore outlive the core.
  // Both servers draw from the same rnd counter.
  CloudCore core(std::move(accounts), cfg,
                 CoreClock{[&] { return now; }, [&] { return 1700000000000ull + now; },
                           [&] { return ++rnd * 0x9E3779B97F4A7C15ull; }},
                 nullptr);
  TsCore ts(
      TsHooks{[&core](uint32_t u, uint64_t m, uint16_t c) { return core.machine_online(u, m, c); },
              [&] { return now; }, [&] { return ++rnd * 0x2545F4914F6CDD1Dull; }});
  Control control(core, ts, nullptr);
  // Connection 1 is the dispatcher and 2 to 4 are servers. Only 3 (client type 1) and 4 (client
  // type 0) log in, which leaves 2 for messages sent before a login.
  core.connected(1, Role::kDispatcher, 0, {"127.0.0.1", 1});
  for (ConnId c = 2; c <= 4; ++c) core.connected(c, Role::kServer, 0, {"127.0.0.1", uint16_t(c)});
  core.received(3, login(1, "cli"));
  core.received(4, login(0, "srv01"));
  // Both machines log in at the transfer server too, so peer set-up and relaying are reached.
  uint64_t mids[2] = {0, 0};
  // Picks the machine ids out of the login replies: connection 3 fills mids[0] and connection 4
  // fills mids[1]. An id stays 0 if no such reply came.
  for (const auto& s : core.take_outbox().sends) {
    zc::protocol::MsgReader r(s.bytes.data(), s.bytes.size());
    if (r.u16(6) == 4 && (s.conn == 3 || s.conn == 4)) mids[s.conn - 3] = r.u64(12);
  }
  for (ConnId c = 1; c <= 2; ++c) {
    ts.connected(c);
    const auto out = ts.take_outbox();
    zc::protocol::TsLogin l;
    l.client_type = c == 1 ? 1 : 0;
    l.user_id = 1001;
    l.machine_id = mids[c - 1];
    l.answer = login_digest(zc::protocol::parse_ts_challenge(out.sends.at(0).bytes).value_or(0),
                            l.machine_id);
    ts.received(c, zc::protocol::build_ts_login(l));
  }
  // Lives across records, so a frame begun by one raw record can be completed by a later one.
  FrameAssembler stream(1 << 16);

  // Records: op (1), type (2), length (2), payload.
  size_t pos = 0;
  while (pos + 5 <= size) {
    const uint8_t op = data[pos];
    const uint16_t type = static_cast<uint16_t>(data[pos + 1] | data[pos + 2] << 8);
    size_t len = static_cast<size_t>(data[pos + 3] | data[pos + 4] << 8);
    pos += 5;
    // A length beyond the input is cut to what is left: 500 declared with 30 bytes remaining gives
    // 30.
    len = std::min(len, size - pos);
    const uint8_t* payload = data + pos;
    pos += len;
    std::vector<uint8_t> m(20 + len);
    zc::protocol::MsgWriter w(m.data(), m.size());
    zc::protocol::write_header(
        w, {zc::protocol::cld_msg_header_flag, static_cast<uint32_t>(m.size()), type, 1001, 0});
    if (len) std::memcpy(m.data() + 20, payload, len);
    // Half of the op values go to the core, where the low two bits choose the connection: op 10
    // gives case 2 and connection 3.
    switch (op % 8) {
      case 0:
      case 1:
      case 2:
      case 3:
        core.received(1 + op % 4, m);
        break;
      case 4:  // raw bytes, as a message or through the stream framing
        core.received(1 + type % 4, {payload, len});
        stream.feed({payload, len});
        for (std::vector<uint8_t> f; stream.next(f);) core.received(3, f);
        break;
      case 5:
        ts.received(1 + type % 2, m);
        break;
      case 6:
        control.execute(std::string(reinterpret_cast<const char*>(payload), len));
        break;
      case 7:
        // Time moves only here, and before the ticks, so that they see the new value. An odd type
        // modulo 4 is 1 or 3, so the connection dropped below is 2 or 4.
        now += type * 10;
        core.tick();
        ts.tick();
        if (type & 1) core.disconnected(1 + type % 4);
        break;
    }
    // Drained after every record, so an abort points at the record that caused the bad send.
    check_framed(core.take_outbox(), 64u << 20);
    check_framed(ts.take_outbox(), 2048);
  }
  return 0;
}
