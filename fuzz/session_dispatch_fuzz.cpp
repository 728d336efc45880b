// The session's dispatch with its machine table: fuzzed messages from the
// cloud socket and from a peer's direct socket. A message from the peer socket
// never changes the session's ids or the machines in the table. The session is
// never started and is already finalising, so nothing leaves the process (no
// rendezvous starts, sends find no socket).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cloud/cloud_client.h"
#include "log/debug_log.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"
#include "transport/udt.h"

namespace {

using namespace zc;

std::vector<uint64_t> machine_ids(cloud::CCloudClient& s) {
  std::vector<uint64_t> out;
  for (const auto& r : s.machines().snapshot()) out.push_back(r.machine_id);
  std::sort(out.begin(), out.end());
  return out;
}

const std::string& data_dir() {
  static const std::string dir = [] {
    char t[] = "/tmp/zc-session-fuzz-XXXXXX";
    const char* d = mkdtemp(t);
    if (!d) std::abort();
    return std::string(d);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    log::set_mode(log::kModeOff);
    transport::udt_startup();
    return true;
  }();
  (void)ready;
  cloud::CCloudClient session(data_dir());
  session.stop();  // finalising: the connectors start no attempt
  // Without a cloud connection the cloud socket is -1; any other id is a peer's.
  const transport::UDTSOCKET cloud = session.cloud_socket();
  const transport::UDTSOCKET peer = 0x1234;
  size_t at = 0;
  std::vector<uint8_t> buf;
  for (int i = 0; i < 64 && at + 3 <= size; ++i) {
    const bool from_peer = data[at] & 1;
    size_t len = 20 + ((size_t(data[at + 1]) << 8 | data[at + 2]) % 2029);
    at += 3;
    buf.assign(len, 0);
    const size_t take = std::min(len, size - at);
    std::memcpy(buf.data(), data + at, take);
    at += take;
    protocol::MsgWriter w(buf.data(), buf.size());
    w.u16(0, protocol::cld_msg_header_flag);
    w.u32(2, static_cast<uint32_t>(len));
    // The dispatcher's answer opens a socket for the cloud server (a login
    // step, not a trust rule); its transport threads outlive the input.
    if (!from_peer && protocol::MsgReader(buf.data(), len).u16(6) == protocol::CLD_MSG_CLOUD_RESP)
      continue;
    protocol::Packet m = protocol::Packet::allocate(len);
    if (!m) continue;
    std::memcpy(m.data(), buf.data(), len);
    const protocol::MsgIds ids = session.ids();
    const std::vector<uint64_t> machines = machine_ids(session);
    session.dispatch(from_peer ? peer : cloud, m);
    if (from_peer) {
      const protocol::MsgIds after = session.ids();
      if (after.user_id != ids.user_id || after.machine_id != ids.machine_id) std::abort();
      if (machine_ids(session) != machines) std::abort();
    }
  }
  return 0;
}
