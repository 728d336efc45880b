#include "tools/zelkora-host/options.h"

#include <cstdlib>
#include <fstream>

#include "platform/file.h"

namespace zc::host {

const char* const kUsage =
    "usage: zelkora-host --data-dir DIR --client-type N [--cloud HOST:PORT] [--local-port P]\n"
    "                    (--user U (--password P | --password-file F) | --code ID:CODE | --qr)\n"
    "                    [--finger F] [--name N] [--post ADDR ...] [--remember] [--debug MODE]\n"
    "                    [--rdp-port P] [--trans-server ID]\n"
    "       zelkora-host -h|--help | --version\n"
    "Reads commands on standard input (`quit` ends it; its end alone does not) and\n"
    "prints key=value event lines; SIGINT or SIGTERM logs off and exits 0.\n";

namespace {

// Accepts plain decimal digits only, so the signs, spaces and hex prefixes strtoul would take are
// refused. With max 65535, "00080" gives 80 and "65536" gives false, though out is already written
// by then.
bool number(const std::string& text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Ten digits can exceed a 32-bit unsigned long; strtoul then returns its largest value, which
  // still fails the range check.
  out = std::strtoul(text.c_str(), nullptr, 10);
  return out <= max;
}

}  // namespace

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  bool have_user = false, have_password = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    // Takes the next argument as the value and moves i past it, whatever it looks like, so a
    // password may start with dashes.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        error = "option " + opt + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    unsigned long n = 0;
    if (opt == "--data-dir") {
      if (!value(o.data_dir)) return false;
      // Checked first because back() needs a non-empty string.
      if (o.data_dir.empty()) {
        error = "--data-dir must not be empty";
        return false;
      }
      // Either separator counts as an ending, so a path is stored with exactly the one it came
      // with or gains the platform's.
      if (o.data_dir.back() != '/' && o.data_dir.back() != platform::kPathSeparator)
        o.data_dir += platform::kPathSeparator;
    } else if (opt == "--client-type") {
      if (!value(v)) return false;
      if (!number(v, 65535, n)) {
        error = "--client-type " + v + " is not a number from 0 to 65535";
        return false;
      }
      o.client_type = static_cast<int>(n);
    } else if (opt == "--cloud") {
      if (!value(o.cloud)) return false;
    } else if (opt == "--local-port") {
      if (!value(v)) return false;
      if (!number(v, 65535, n)) {
        error = "--local-port " + v + " is not a port from 0 to 65535";
        return false;
      }
      o.local_port = static_cast<uint16_t>(n);
    } else if (opt == "--user") {
      if (!value(o.user)) return false;
      have_user = true;
    } else if (opt == "--password") {
      if (!value(o.password)) return false;
      have_password = true;
    } else if (opt == "--password-file") {
      // Keeps the password out of the process list: the first line of FILE.
      if (!value(v)) return false;
      std::ifstream in(v);
      // An empty file fails here because getline extracts nothing, while a file holding just a
      // newline gives an empty password.
      if (!in || !std::getline(in, o.password)) {
        error = "--password-file " + v + " cannot be read";
        return false;
      }
      // getline drops the newline but can leave the carriage return of a CRLF line.
      if (!o.password.empty() && o.password.back() == '\r') o.password.pop_back();
      have_password = true;
    } else if (opt == "--finger") {
      if (!value(o.finger)) return false;
    } else if (opt == "--name") {
      if (!value(o.name)) return false;
    } else if (opt == "--post") {
      // Recorded apart from the list, so a bare --post differs from no --post. Addresses run up to
      // the next argument starting with two dashes, and a second --post adds to the list.
      o.post_given = true;
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0)
        o.post.push_back(argv[++i]);
    } else if (opt == "--code") {
      if (!value(v)) return false;
      const size_t colon = v.find(':');
      // The ID can't be empty because mode() reads an empty code_id as "no code". The split is at
      // the first colon: "12:a:b" gives ID 12 and code "a:b".
      if (colon == std::string::npos || colon == 0) {
        error = "--code takes ID:CODE";
        return false;
      }
      o.code_id = v.substr(0, colon);
      o.code = v.substr(colon + 1);
    } else if (opt == "--qr") {
      o.qr = true;
    } else if (opt == "--remember") {
      o.remember = true;
    } else if (opt == "--rdp-port") {
      if (!value(v)) return false;
      if (!number(v, 65535, n) || n == 0) {
        error = "--rdp-port " + v + " is not a port from 1 to 65535";
        return false;
      }
      o.rdp_port = static_cast<int>(n);
    } else if (opt == "--trans-server") {
      if (!value(v)) return false;
      // Zero is refused because the field uses it for "none".
      if (!number(v, 65535, n) || n == 0) {
        error = "--trans-server " + v + " is not an id from 1 to 65535";
        return false;
      }
      o.trans_server = static_cast<uint16_t>(n);
    } else if (opt == "--debug") {
      if (!value(v)) return false;
      if (!number(v, 3, n)) {
        error = "--debug " + v + " is not a mode from 0 to 3";
        return false;
      }
      o.debug_mode = static_cast<int>(n);
    } else {
      error = "unknown argument " + opt;
      return false;
    }
  }
  if (o.data_dir.empty()) {
    error = "--data-dir is required";
    return false;
  }
  // The default -1 marks a missing option; number() takes no sign, so the command line can't
  // produce it.
  if (o.client_type < 0) {
    error = "--client-type is required";
    return false;
  }
  // mode() tests qr first, so with both given the code would be silently ignored.
  if (o.qr && !o.code_id.empty()) {
    error = "--qr and --code exclude each other";
    return false;
  }
  // The flags record that an option was given, so an explicitly empty user or password passes.
  if (o.mode() == 0 && (!have_user || !have_password)) {
    error = "--user and --password are required without --code or --qr";
    return false;
  }
  return true;
}

}  // namespace zc::host
