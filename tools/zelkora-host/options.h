// Command line of zelkora-host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zc::host {

struct Options {
  std::string data_dir;
  int client_type = -1;
  std::string cloud;  // HOST:PORT of the dispatcher, as ZELKORA_CLOUD
  uint16_t local_port = 0;
  std::string user, password;
  std::string finger, name;
  std::vector<std::string> post;  // empty: the machine's IPv4 addresses
  bool post_given = false;
  std::string code_id, code;  // --code ID:CODE
  bool qr = false;
  bool remember = false;
  bool relogin = false;  // log in again when the session is lost or a login fails
  int debug_mode = 0;
  uint16_t trans_server = 0;  // the transfer server chosen after each login; 0: none
  int rdp_port = -1;  // the desktop server's port on 127.0.0.2 (server side); -1: the default
  uint16_t mode() const { return qr ? 2 : (code_id.empty() ? 0 : 1); }
};

// Parses argv; on failure returns false with one line in `error`.
bool parse_options(int argc, char** argv, Options& out, std::string& error);

extern const char* const kUsage;

}  // namespace zc::host
