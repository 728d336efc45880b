/*
 * Turns account and global state into percent-encoded text lines and back, with settings, icons
 * and logos as raw files beside them. Saving builds the text through put(); loading runs the
 * mirror path through parse_lines() and get(), where a missing key yields an empty string and
 * therefore zero for a number. Nothing is cached or locked: each call works directly on paths
 * under dir_. open() has to come before save_global(), which creates no directory itself.
 */
#include "state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <sstream>

#include "file_util.h"

namespace zc::devcloud {

namespace {

constexpr size_t kMaxStateFile = 64 << 20;

// Seventeen significant digits bring any finite double back unchanged: 0.1 is written as
// 0.10000000000000001 and reads back as the same value.
std::string fmt_double(double d) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", d);
  return b;
}

// Starts from 0 and leaves it there when from_chars finds no number or one out of range, so absent
// fields load as 0.
double to_double(const std::string& s) {
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  return d;
}

uint64_t to_u64(const std::string& s) {
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

using Lines = std::multimap<std::string, std::string>;

Lines parse_lines(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    // Only the first '=' splits, since percent_encode() leaves that character alone in values; a
    // line without one is skipped.
    const size_t eq = l.find('=');
    if (eq != std::string::npos) out.emplace(l.substr(0, eq), percent_decode(l.substr(eq + 1)));
  }
  return out;
}

std::string get(const Lines& l, const std::string& k) {
  auto it = l.find(k);
  return it == l.end() ? std::string() : it->second;
}

void put(std::string& out, const std::string& k, std::string_view v) {
  out += k;
  out += '=';
  out += percent_encode(v);
  out += '\n';
}

}  // namespace

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // Escaping control bytes keeps a value on its one line (a newline becomes %0A), and escaping
    // '|' keeps a name apart from the app field separators.
    if (c > 0x20 && c < 0x7F && c != '%' && c != '|') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must be present and valid, otherwise the '%' is kept as text: "%41" gives A,
    // while "50%" stays as it is.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string StateStore::user_dir(uint32_t user_id) const {
  return dir_ + "/users/" + std::to_string(user_id);
}

bool StateStore::open() { return make_dirs(dir_ + "/users"); }

bool StateStore::load_global(GlobalState& out) const {
  auto text = read_file(dir_ + "/cloud.txt", kMaxStateFile);
  if (!text) return false;
  const Lines l = parse_lines(*text);
  out.next_app_id = to_u64(get(l, "next_app_id"));
  out.last_time = to_double(get(l, "last_time"));
  return true;
}

bool StateStore::save_global(const GlobalState& g) const {
  std::string out;
  put(out, "next_app_id", std::to_string(g.next_app_id));
  put(out, "last_time", fmt_double(g.last_time));
  return write_file_atomic(dir_ + "/cloud.txt", out);
}

bool StateStore::load_account(uint32_t user_id, AccountState& out) const {
  const std::string d = user_dir(user_id);
  auto text = read_file(d + "/account.txt", kMaxStateFile);
  if (!text) return false;
  const Lines l = parse_lines(*text);
  // Reset only after the file was read, so a false return leaves the caller's object untouched.
  out = {};
  out.info.time = to_double(get(l, "info_time"));
  out.info.product = get(l, "product");
  out.info.company = get(l, "company");
  out.info.contact = get(l, "contact");
  out.info.phone = get(l, "phone");
  out.info.email = get(l, "email");
  out.logo_time = to_double(get(l, "logo_time"));
  if (out.logo_time > 0) out.logo = read_file(d + "/logo.png", kMaxStateFile).value_or("");
  auto range = l.equal_range("used_code");
  for (auto it = range.first; it != range.second; ++it) {
    out.used_codes.insert(static_cast<uint32_t>(to_u64(it->second)));
  }
  range = l.equal_range("app");
  for (auto it = range.first; it != range.second; ++it) {
    // id|server|cfg_time|icon_time|name, the name last since it may hold anything.
    std::string_view v = it->second;
    std::string f[4];
    // Peels four fields off the front and leaves the name in v: 7|3|1.5|0|Foo gives id 7, server
    // 3, times 1.5 and 0, name Foo. Too few bars leave the remaining fields empty, hence 0.
    for (auto& field : f) {
      const size_t bar = v.find('|');
      if (bar == v.npos) break;
      field = std::string(v.substr(0, bar));
      v.remove_prefix(bar + 1);
    }
    App a;
    a.id = to_u64(f[0]);
    if (!a.id) continue;
    a.server_id = to_u64(f[1]);
    a.cfg_time = to_double(f[2]);
    a.icon_time = to_double(f[3]);
    a.name = percent_decode(v);
    const std::string base = d + "/app-" + std::to_string(a.id);
    a.settings = read_file(base + ".ini", kMaxStateFile).value_or("");
    a.icon = read_file(base + ".png", kMaxStateFile).value_or("");
    out.apps[a.id] = std::move(a);
  }
  return true;
}

bool StateStore::save_account(uint32_t user_id, const AccountState& s) const {
  const std::string d = user_dir(user_id);
  if (!make_dirs(d)) return false;
  bool ok = true;
  std::string out;
  put(out, "info_time", fmt_double(s.info.time));
  put(out, "product", s.info.product);
  put(out, "company", s.info.company);
  put(out, "contact", s.info.contact);
  put(out, "phone", s.info.phone);
  put(out, "email", s.info.email);
  put(out, "logo_time", fmt_double(s.logo_time));
  for (uint32_t c : s.used_codes) put(out, "used_code", std::to_string(c));
  for (const auto& [id, a] : s.apps) {
    // The name is encoded here and the whole record again in put(), so a '|' in it becomes %7C and
    // then %257C; loading undoes one layer before splitting and the other after.
    put(out, "app",
        std::to_string(id) + "|" + std::to_string(a.server_id) + "|" + fmt_double(a.cfg_time) +
            "|" + fmt_double(a.icon_time) + "|" + percent_encode(a.name));
    const std::string base = d + "/app-" + std::to_string(id);
    // The write stands before "&& ok" so that an earlier failure does not skip it.
    ok = write_file_atomic(base + ".ini", a.settings) && ok;
    ok = write_file_atomic(base + ".png", a.icon) && ok;
  }
  if (s.logo_time > 0) ok = write_file_atomic(d + "/logo.png", s.logo) && ok;
  return write_file_atomic(d + "/account.txt", out) && ok;
}

void StateStore::append_user_log(const std::string& line) const {
  const int fd =
      ::open((dir_ + "/user-log.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string l = line + "\n";
  // Line and newline go out in one write on an O_APPEND descriptor, which places them at the
  // current end of the file; failures are not reported.
  [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
  ::close(fd);
}

}  // namespace zc::devcloud
