#include "options.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <sstream>

namespace zc::devcloud {

namespace {

// Requires the whole text to be a number, so "80x", "-1" and an empty text fail. Parsing into a
// wider type lets 65536 be refused rather than wrap to 0. The output is untouched on failure.
bool port_value(const std::string& opt, const std::string& s, uint16_t& out, std::string& error) {
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty() || v > 65535) {
    error = opt + ": \"" + s + "\" is not a port (0 to 65535)";
    return false;
  }
  out = static_cast<uint16_t>(v);
  return true;
}

// inet_pton takes only the full dotted form: "10.1" and host names fail.
bool ipv4(const std::string& s) {
  in_addr a;
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

const char* usage() {
  return "usage: zelkora-cloud --accounts FILE [--listen ADDR] [--advertise ADDR]\n"
         "         [--dispatcher-port N] [--server-ports N[,N...]] [--ts-port N]\n"
         "         [--control-port N] [--state-dir DIR]\n"
         "       zelkora-cloud -h|--help | --version\n"
         "Port 0 chooses a free port. Prints one line when ready:\n"
         "  ready dispatcher=H:P servers=H:P[,H:P...] ts=H:P control=H:P\n";
}

bool parse_options(int argc, char** argv, Options& out, std::string& error) {
  out = Options{};
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      error = "help";
      return false;
    }
    if (opt.rfind("--", 0) != 0) {
      error = "unexpected argument \"" + opt + "\" (options start with --)";
      return false;
    }
    static const char* const kKnown[] = {"--listen",       "--advertise", "--dispatcher-port",
                                         "--server-ports", "--ts-port",   "--control-port",
                                         "--accounts",     "--state-dir"};
    bool known = false;
    // Checked before the value, so an unknown option at the end of the line is reported as
    // unknown, not as lacking a value.
    for (const char* k : kKnown) known = known || opt == k;
    if (!known) {
      error = "unknown option " + opt;
      return false;
    }
    if (i + 1 >= argc) {
      error = opt + " needs a value";
      return false;
    }
    // Taken as it stands, even if it starts with --, and the index moves past it.
    const std::string v = argv[++i];
    if (opt == "--listen") {
      // The comma operator sets the error and then returns false.
      if (!ipv4(v)) return error = "--listen: \"" + v + "\" is not an IPv4 address", false;
      out.listen = v;
    } else if (opt == "--advertise") {
      if (!ipv4(v)) return error = "--advertise: \"" + v + "\" is not an IPv4 address", false;
      out.advertise = v;
    } else if (opt == "--dispatcher-port") {
      if (!port_value(opt, v, out.dispatcher_port, error)) return false;
    } else if (opt == "--server-ports") {
      // Drops the defaults, so the given list replaces them instead of adding to them.
      out.server_ports.clear();
      std::stringstream in(v);
      // An empty entry between commas fails in port_value. An empty value runs no iteration at all
      // and is caught by the count check below.
      for (std::string p; std::getline(in, p, ',');) {
        uint16_t port;
        if (!port_value(opt, p, port, error)) return false;
        out.server_ports.push_back(port);
      }
      if (out.server_ports.empty() || out.server_ports.size() > 16) {
        return error = "--server-ports takes 1 to 16 ports", false;
      }
    } else if (opt == "--ts-port") {
      if (!port_value(opt, v, out.ts_port, error)) return false;
    } else if (opt == "--control-port") {
      if (!port_value(opt, v, out.control_port, error)) return false;
    } else if (opt == "--accounts") {
      out.accounts = v;
    } else if (opt == "--state-dir") {
      out.state_dir = v;
    } else {
      error = "unknown option " + opt;
      return false;
    }
  }
  // Checked after the loop, so the options may come in any order.
  if (out.accounts.empty()) {
    error = "--accounts FILE is required";
    return false;
  }
  if (out.advertise.empty()) {
    out.advertise = out.listen == "0.0.0.0" ? "127.0.0.1" : out.listen;
  }
  return true;
}

}  // namespace zc::devcloud
