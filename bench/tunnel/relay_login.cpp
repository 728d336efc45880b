// The cloud side of the relayed pair: the development cloud's process, and
// each machine's login through a libudt client (the cloud admits a machine to
// its transfer server only while that machine is logged in).
#include <chrono>
#include <string>
#include <thread>

#include "e2e/cloud_process.h"
#include "e2e/udt_client.h"
#include "protocol/msg_types.h"
#include "relay/trans_client.h"
#include "tunnel/relay_pair.h"

namespace zc::bench {

class CloudLogin {
 public:
  testing::UdtClient udt;
};

RelayMachine::RelayMachine() : cloud(std::make_unique<CloudLogin>()) {}
RelayMachine::~RelayMachine() { relay.stop_relay_service(); }

struct RelayCloud::Process {
  testing::CloudProcess cloud;
};

RelayCloud::RelayCloud() : process_(std::make_unique<Process>()) { UDT::startup(); }
RelayCloud::~RelayCloud() {
  process_.reset();
  UDT::cleanup();
}

bool RelayCloud::start() { return process_->cloud.start(); }

bool RelayCloud::login(RelayMachine& m, uint16_t client_type, const char* finger) {
  using namespace zc::testing;
  const HostPort& s = process_->cloud.servers()[0];
  if (!m.cloud->udt.connect(s.host, s.port)) return false;
  const auto r =
      m.cloud->udt.request(login_requ("alice", "alice-secret", client_type, finger, finger),
                           protocol::CLD_MSG_LOGIN_RESP);
  if (!r) return false;
  m.id = {client_type, reader(*r).u32(8), reader(*r).u64(12)};
  m.relay.start_relay_service(&m.sink);
  const HostPort& ts = process_->cloud.ts();
  m.relay.init_trans(ts.host, std::to_string(ts.port), m.id);
  for (int i = 0; i < 500 && !m.relay.current()->logged_in(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return m.relay.current()->logged_in();
}

bool relay_pair_ready(RelayMachine& client, const RelayMachine& server) {
  client.relay.relay_peer(server.id.machine_id);
  for (int i = 0; i < 500 && !client.relay.peer_ready(server.id.machine_id); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return client.relay.peer_ready(server.id.machine_id);
}

}  // namespace zc::bench
