// Asks a cloud dispatcher for its server list over the reference UDT library
// and prints the answer as key=value pairs: proof that a host behind a lab NAT
// reaches the cloud and hears back.
//
//   lab_probe HOST PORT
#include <cstdio>
#include <string>

#include "e2e/udt_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: lab_probe HOST PORT\n");
    return 2;
  }
  using namespace zc::testing;
  UDT::startup();
  int rc = 1;
  {
    UdtClient c;
    if (!c.connect(argv[1], static_cast<uint16_t>(std::stoi(argv[2])))) {
      std::fprintf(stderr, "lab_probe: cannot connect to %s:%s\n", argv[1], argv[2]);
    } else if (auto r = c.request(cloud_requ(), zc::protocol::CLD_MSG_CLOUD_RESP)) {
      auto rd = reader(*r);
      std::printf("answered=1 servers=%u first=%s:%u\n", rd.u16(24), rd.text(26, 16).c_str(),
                  rd.u16(26 + 16));
      rc = 0;
    } else {
      std::fprintf(stderr, "lab_probe: no answer from %s:%s\n", argv[1], argv[2]);
    }
  }
  UDT::cleanup();
  return rc;
}
