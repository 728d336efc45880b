/*
 * Turns one line of text into a call on one of the two cores or the handshake switch, and the
 * outcome into one reply line. execute splits the line on whitespace, compares the first word with
 * each command in turn, and checks the arguments with the small parsers above it before it changes
 * anything, so a malformed command has no effect. The parsers report bad input as an empty
 * optional or false, and the command picks the error text. Nothing is remembered here between
 * calls.
 */
#include "control.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "cloud_core.h"
#include "state_store.h"
#include "ts_core.h"

namespace zc::devcloud {

namespace {

// Reads decimal, or hexadecimal after 0x, and insists that the whole text is consumed: "0x1F"
// gives 31, while "12a", "-1", an empty text and a bare "0x" give nothing. from_chars reports a
// value beyond 64 bits as an error, so nothing wraps around.
std::optional<uint64_t> number(const std::string& s) {
  uint64_t v = 0;
  int base = 10;
  std::string_view t = s;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    base = 16;
  }
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, base);
  if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}

// Pads to 16 digits, so 31 becomes 0x000000000000001f, and number() reads that text back to the
// same value.
std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%016llx", static_cast<unsigned long long>(v));
  return b;
}

std::optional<bool> on_off(const std::string& s, const char* on, const char* off) {
  if (s == on) return true;
  if (s == off) return false;
  return std::nullopt;
}

// "dispatcher", "servers" or "server:N".
bool target(const std::string& s, Role& role, int& server) {
  if (s == "dispatcher") {
    role = Role::kDispatcher;
    server = 0;
    return true;
  }
  role = Role::kServer;
  if (s == "servers") {
    server = -1;
    return true;
  }
  if (s.rfind("server:", 0) == 0) {
    auto n = number(s.substr(7));
    // The cap keeps the cast to int in range. Whether that server exists is left to the caller,
    // which knows the count.
    if (!n || *n > 1000) return false;
    server = static_cast<int>(*n);
    return true;
  }
  return false;
}

// One bad entry rejects the whole list. An empty item between two commas fails for want of a
// colon, but a single trailing comma is ignored because getline yields no further item.
std::optional<std::vector<protocol::cloud_side::AddressEntry>> address_list(const std::string& s) {
  std::vector<protocol::cloud_side::AddressEntry> out;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t colon = item.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    auto port = number(item.substr(colon + 1));
    const std::string ip = item.substr(0, colon);
    if (!port || *port > 65535 || ip.empty() ||
        ip.size() >= protocol::cloud_side::kAddressTextSize) {
      return std::nullopt;
    }
    out.push_back({ip, static_cast<uint16_t>(*port)});
  }
  return out;
}

const char* kUsage =
    "error reason=unknown-command commands=ping,list,silence,handshakes,no-servers,close,"
    "candidates,withhold,error,drop,disable,enable,verify-qr,qr-pending,login-name,ts-keys,ts-"
    "close";

}  // namespace

std::string Control::execute(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> a;
  for (std::string w; in >> w;) a.push_back(w);
  if (a.empty()) return kUsage;
  const std::string& cmd = a[0];
  auto bad = [](const char* why) { return std::string("error reason=") + why; };
  // Yields nothing for a missing word as well as for a bad number, so commands can parse first and
  // compare the word count afterwards. It serves every numeric argument, not just machine ids.
  auto machine = [&](size_t i) { return i < a.size() ? number(a[i]) : std::nullopt; };

  if (cmd == "ping") return "ok";
  if (cmd == "list") {
    std::string out;
    const auto ms = core_.machines();
    for (const auto& m : ms) {
      if (!out.empty()) out += ';';
      out += hex(m.id) + "/" + percent_encode(m.user) + "/" + std::to_string(m.client_type) + "/" +
             (m.online ? "online" : "offline") + "/" + percent_encode(m.finger) + "/" +
             percent_encode(m.name) + "/";
      // Candidates are joined with '+' inside the last field, which stays empty for a machine that
      // has none.
      for (size_t i = 0; i < m.candidates.size(); ++i) {
        out += (i ? "+" : "") + m.candidates[i].ip + ":" + std::to_string(m.candidates[i].port);
      }
    }
    return "ok count=" + std::to_string(ms.size()) + " machines=" + out;
  }
  if (cmd == "silence" || cmd == "handshakes") {
    Role role;
    int server;
    if (a.size() != 3 || !target(a[1], role, server)) return bad("usage");
    // The cast matters: "servers" is held as -1, which would turn into a huge value in an unsigned
    // comparison and be refused as unknown.
    if (role == Role::kServer && server >= static_cast<int>(core_.server_count())) {
      return bad("no-such-server");
    }
    // Both commands reduce to one flag where true means the quiet state: "on" for silence,
    // "ignore" for handshakes.
    const auto on = cmd == "silence" ? on_off(a[2], "on", "off") : on_off(a[2], "ignore", "accept");
    if (!on) return bad("usage");
    if (cmd == "silence") {
      core_.set_silent(role, server, *on);
    } else {
      // Calling an empty std::function would throw, so a missing switch is answered as an error
      // instead.
      if (!handshakes_) return bad("no-listeners");
      handshakes_(role, server, *on);
    }
    return "ok";
  }
  if (cmd == "no-servers") {
    const auto on = a.size() == 2 ? on_off(a[1], "on", "off") : std::nullopt;
    if (!on) return bad("usage");
    core_.set_no_servers(*on);
    return "ok";
  }
  if (cmd == "close" || cmd == "drop") {
    auto id = machine(1);
    if (!id || a.size() != 2) return bad("usage");
    const bool done = cmd == "close" ? core_.close_machine(*id) : core_.drop_machine(*id);
    return done ? "ok" : bad("no-such-machine");
  }
  if (cmd == "candidates") {
    auto id = machine(1);
    if (!id || a.size() != 3) return bad("usage");
    // No list and an empty list are different requests: "reset" leaves the optional unset, while
    // "none" passes a list with zero entries.
    std::optional<std::vector<protocol::cloud_side::AddressEntry>> list;
    if (a[2] == "none") {
      list.emplace();
    } else if (a[2] != "reset") {
      list = address_list(a[2]);
      if (!list) return bad("bad-address-list");
    }
    return core_.replace_candidates(*id, std::move(list)) ? "ok" : bad("no-such-machine");
  }
  if (cmd == "withhold") {
    auto id = machine(1);
    const auto on = a.size() == 3 ? on_off(a[2], "on", "off") : std::nullopt;
    if (!id || !on) return bad("usage");
    return core_.withhold_candidates(*id, *on) ? "ok" : bad("no-such-machine");
  }
  if (cmd == "error") {
    auto id = machine(1);
    auto code = machine(2);
    // The code and the user field are limited to 32 bits because they are narrowed below; the
    // machine field keeps all 64. The last two words are optional, hence three to five words in
    // total.
    if (!id || !code || *code > 0xFFFFFFFF || a.size() < 3 || a.size() > 5) return bad("usage");
    std::optional<uint32_t> user_field;
    std::optional<uint64_t> machine_field;
    if (a.size() > 3) {
      auto v = number(a[3]);
      if (!v || *v > 0xFFFFFFFF) return bad("usage");
      user_field = static_cast<uint32_t>(*v);
    }
    if (a.size() > 4) {
      machine_field = number(a[4]);
      if (!machine_field) return bad("usage");
    }
    return core_.send_error(*id, static_cast<uint32_t>(*code), user_field, machine_field)
               ? "ok"
               : bad("machine-offline");
  }
  if (cmd == "disable" || cmd == "enable") {
    if (a.size() != 2) return bad("usage");
    return core_.set_disabled(a[1], cmd == "disable") ? "ok" : bad("no-such-user");
  }
  if (cmd == "verify-qr") {
    auto id = machine(1);
    // The first argument is a QR id here, range-checked so that the narrowing below cannot turn it
    // into a different id.
    if (!id || *id > 0xFFFFFFFF || a.size() != 3) return bad("usage");
    return core_.verify_qr(static_cast<uint32_t>(*id), a[2]) ? "ok" : bad("no-such-code-or-user");
  }
  if (cmd == "login-name") {
    if (a.size() != 3) return bad("usage");
    std::optional<std::string> name;
    // The word "off" is compared before decoding and passes no name at all. The length limit
    // applies to the decoded name, not to the longer encoded text.
    if (a[2] != "off") {
      name = percent_decode(a[2]);
      if (name->size() > protocol::cloud_side::kUserTextSize) return bad("name-too-long");
    }
    return core_.set_next_login_name(a[1], std::move(name)) ? "ok" : bad("no-such-user");
  }
  if (cmd == "qr-pending") {
    std::string out;
    for (uint32_t id : core_.pending_qr_ids()) out += (out.empty() ? "" : ",") + std::to_string(id);
    return "ok ids=" + out;
  }
  if (cmd == "ts-keys") {
    std::string out;
    const auto keys = ts_.keys();
    for (const auto& k : keys) {
      if (!out.empty()) out += ';';
      out += std::to_string(k.key) + "/" + hex(k.requester) + "/" + hex(k.target) + "/" +
             (k.answered ? "ready" : "pending");
    }
    return "ok count=" + std::to_string(keys.size()) + " keys=" + out;
  }
  if (cmd == "ts-close") {
    auto key = machine(1);
    if (!key || *key > 0xFFFFFFFF || a.size() != 2) return bad("usage");
    return ts_.close_key(static_cast<uint32_t>(*key)) ? "ok" : bad("no-such-key");
  }
  return kUsage;
}

}  // namespace zc::devcloud
