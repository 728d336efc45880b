/*
 * Turns the text of an accounts file into AccountDef records. load_accounts() reads the file and
 * takes its directory as the base for relative paths; parse_accounts() then hands the text to
 * Parser::run(), which opens an account at each section header and passes the key lines below it
 * to key(). After the last line, run() checks ids and passwords and numbers the accounts that
 * named no id. The first error ends the work with its reason in the caller's string, and the
 * output may then hold the accounts read so far.
 */
#include "accounts.h"

#include <cctype>
#include <charconv>
#include <map>
#include <sstream>

#include "cloud_time.h"
#include "file_util.h"

namespace zc::devcloud {

namespace {

constexpr size_t kMaxAccountFile = 4 << 20;
constexpr uint32_t kFirstUserId = 1001;

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

template <class T>
bool parse_number(std::string_view s, T& out) {
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  // from_chars stops at the first character that does not fit, so comparing p with the end refuses
  // "12x". Empty and out-of-range text is refused through ec.
  return ec == std::errc() && p == end;
}

// A comment after a value starts at a '#' with a blank before it and a blank
// or the end of the line after it, so "pass#word" keeps its '#'.
std::string_view strip_comment(std::string_view v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] != '#' || !std::isspace(static_cast<unsigned char>(v[i - 1]))) continue;
    if (i + 1 == v.size() || std::isspace(static_cast<unsigned char>(v[i + 1]))) {
      return v.substr(0, i);
    }
  }
  return v;
}

// Empty fields are kept, so positions stay fixed: "7 | A | | PC" gives four fields with an empty
// third. Empty input gives one empty field.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.push_back(trim(s.substr(start, at == std::string_view::npos ? s.npos : at - start)));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The match is case-sensitive, and out keeps its value when the word is not recognised.
bool parse_bool(const std::string& v, bool& out) {
  if (v == "yes" || v == "true" || v == "1") return out = true, true;
  if (v == "no" || v == "false" || v == "0") return out = false, true;
  return false;
}

// Carries what the steps of one parse share. The out and error pointers belong to the caller and
// must outlive run(); line is the number that fail() puts into the message.
struct Parser {
  std::string base;
  AccountsFile* out;
  std::string* error;
  int line = 0;

  bool fail(const std::string& why) {
    *error = "line " + std::to_string(line) + ": " + why;
    return false;
  }
  std::string path_of(const std::string& v) const {
    return !v.empty() && v[0] == '/' ? v : base + "/" + v;
  }
  bool file_value(const std::string& v, std::string& into) {
    std::string why;
    auto bytes = read_file(path_of(v), kMaxAccountFile, &why);
    if (!bytes) return fail("cannot read file " + v + ": " + why);
    into = std::move(*bytes);
    return true;
  }

  // Applies one KEY = VALUE line to the open account. A repeated key replaces the earlier value,
  // except code and app, which add an entry each time.
  bool key(AccountDef& a, const std::string& k, const std::string& v) {
    if (k == "password") {
      a.password = v;
    } else if (k == "id") {
      if (!parse_number(v, a.user_id) || a.user_id == 0) return fail("bad id");
    } else if (k == "disabled") {
      if (!parse_bool(v, a.disabled)) return fail("disabled takes yes or no");
    } else if (k == "code") {
      // The number ends at the first blank and the trimmed rest is the code text: "700001
      // ALICE-ONE-TIME-1" gives id 700001 and "ALICE-ONE-TIME-1".
      const size_t sp = v.find_first_of(" \t");
      OneTimeCode c;
      if (sp == std::string::npos || !parse_number(std::string_view(v).substr(0, sp), c.id)) {
        return fail("code takes a number and a code text");
      }
      c.code = trim(std::string_view(v).substr(sp));
      if (c.code.empty() || c.code.size() > protocol::cloud_side::kQrCodeSize)
        return fail("bad code text");
      a.codes.push_back(c);
    } else if (k == "product") {
      a.info.product = v;
    } else if (k == "company") {
      a.info.company = v;
    } else if (k == "contact") {
      a.info.contact = v;
    } else if (k == "phone") {
      a.info.phone = v;
    } else if (k == "email") {
      a.info.email = v;
    } else if (k == "logo") {
      if (!file_value(v, a.logo)) return false;
      a.logo_time = cloud_time_from_unix_ms(file_mtime_ms(path_of(v)));
    } else if (k == "app") {
      const auto f = split(v, '|');
      FileApp app;
      if (f.size() < 4 || f.size() > 6 || !parse_number(f[0], app.id) || app.id == 0 ||
          f[1].empty() || f[1].size() > protocol::cloud_side::kAppNameSize ||
          f[2].size() > protocol::cloud_side::kFingerSize ||
          f[3].size() > protocol::cloud_side::kMachineNameSize) {
        return fail("app takes ID | NAME | FINGER | MACHINE NAME [| SETTINGS [| ICON]]");
      }
      app.name = f[1];
      app.finger = f[2];
      app.machine_name = f[3];
      // An empty settings field is skipped rather than read as a path, so an icon can be given
      // without settings: "7 | A | F | PC | | icon.png".
      if (f.size() > 4 && !f[4].empty() && !file_value(f[4], app.settings)) return false;
      if (f.size() > 5 && !f[5].empty() && !file_value(f[5], app.icon)) return false;
      a.apps.push_back(std::move(app));
    } else {
      return fail("unknown key " + k);
    }
    return true;
  }

  bool run(const std::string& text) {
    std::istringstream in(text);
    std::string raw;
    AccountDef* cur = nullptr;
    while (std::getline(in, raw)) {
      ++line;
      const std::string l = trim(raw);
      if (l.empty() || l[0] == '#' || l[0] == ';') continue;
      if (l.front() == '[') {
        if (l.back() != ']' || l.compare(0, 9, "[account ") != 0) {
          return fail("sections are [account NAME]");
        }
        // "[account " has 9 characters and the bracket one more: "[account alice]" has 15, leaving
        // 5 from offset 9. The checks above guarantee at least 10 characters, so the subtraction
        // cannot wrap.
        const std::string name = trim(std::string_view(l).substr(9, l.size() - 10));
        if (name.empty() || name.size() > protocol::cloud_side::kUserTextSize)
          return fail("bad account name");
        for (const auto& a : out->accounts) {
          if (a.name == name) return fail("account " + name + " listed twice");
        }
        out->accounts.emplace_back();
        // The pointer is taken again after every insertion, because a growing vector may move its
        // elements.
        cur = &out->accounts.back();
        cur->name = name;
        continue;
      }
      const size_t eq = l.find('=');
      if (eq == std::string::npos) return fail("expected KEY = VALUE");
      if (!cur) return fail("key outside an [account] section");
      // The comment is stripped before trimming, while the blank after '=' is still there. That
      // lets "logo = # none" count as an empty value followed by a comment.
      if (!key(*cur, trim(std::string_view(l).substr(0, eq)),
               trim(strip_comment(std::string_view(l).substr(eq + 1))))) {
        return false;
      }
    }
    std::map<uint32_t, std::string> ids;  // id -> account
    uint32_t next = kFirstUserId;
    // Explicit ids are collected before numbers are handed out, so an id named further down the
    // file is already known to be taken.
    for (auto& a : out->accounts) {
      if (!a.user_id) continue;
      auto [at, fresh] = ids.emplace(a.user_id, a.name);
      if (!fresh) {
        *error =
            "accounts " + at->second + " and " + a.name + " share id " + std::to_string(a.user_id);
        return false;
      }
    }
    for (auto& a : out->accounts) {
      if (a.password.empty() || a.password.size() > protocol::cloud_side::kUserTextSize) {
        *error = "account " + a.name + ": password missing or longer than 32";
        return false;
      }
      if (!a.user_id) {
        while (ids.count(next)) ++next;
        // Free numbers go out in file order: if one account claims 1001, the first two without an
        // id get 1002 and 1003.
        a.user_id = next;
        ids.emplace(next, a.name);
      }
    }
    return true;
  }
};

}  // namespace

bool parse_accounts(const std::string& text, const std::string& base_dir, AccountsFile& out,
                    std::string& error) {
  out = {};
  Parser p{base_dir, &out, &error};
  return p.run(text);
}

bool load_accounts(const std::string& path, AccountsFile& out, std::string& error) {
  std::string why;
  auto text = read_file(path, kMaxAccountFile, &why);
  if (!text) {
    error = "cannot read the accounts file: " + why;
    return false;
  }
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? "." : path.substr(0, slash);
  // For "/accounts.txt" the slash is at 0 and the base comes out empty, so the root is put back; a
  // bare file name uses the current directory.
  return parse_accounts(*text, base.empty() ? "/" : base, out, error);
}

}  // namespace zc::devcloud
