// Command-line options of zelkora-cloud.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zc::devcloud {

struct Options {
  std::string listen = "127.0.0.1";
  std::string advertise;  // host named in server lists; the listen address by default
  uint16_t dispatcher_port = 9990;
  std::vector<uint16_t> server_ports{9991};
  uint16_t ts_port = 9992;
  uint16_t control_port = 9993;
  std::string accounts;
  std::string state_dir;
};

// Parses argv; false with a message in `error` (or "help" for --help).
bool parse_options(int argc, char** argv, Options& out, std::string& error);
const char* usage();

}  // namespace zc::devcloud
