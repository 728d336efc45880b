/*
 * Holds an INI document as sorted maps of sections and keys, with each value kept as text. Loading
 * replaces the whole document and saving rewrites the whole file, so comments and the original
 * order do not survive a save. Typed getters parse the text on each call and fall back to the
 * caller's default, while typed puts format a value and go through put_string, which marks the
 * document unsaved. A load that stops early blocks saving until a later load or parse succeeds,
 * which protects the part of the file that was not read.
 */
#include "store/ini_file.h"

#include <charconv>
#include <limits>

#include "log/debug_log.h"
#include "platform/file.h"

namespace zc::store {
namespace {

// Store files are small; a file beyond this is not one of ours and is treated
// as unreadable (so it is never written over either).
constexpr size_t kMaxFileBytes = 16u << 20;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view skip_leading_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

// A value is written on one line: whatever follows a line feed would be read
// back as lines of its own.
std::string_view one_line(std::string_view value) {
  size_t cut = value.find('\n');
  return cut == std::string_view::npos ? value : value.substr(0, cut);
}

}  // namespace

// Reads the number at the start and ignores what follows: "12abc" gives 12. On failure `out` is
// left untouched.
bool parse_leading_int64(std::string_view text, int64_t& out) {
  text = skip_leading_blanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A digit must follow the sign, so "+-5" and a lone "-" fail.
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  // The magnitude is read unsigned because that of the smallest int64_t, 9223372036854775808, is
  // one more than the largest int64_t.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  (void)end;
  if (ec != std::errc()) return false;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    if (magnitude > kMax + 1) return false;
    // Negating that magnitude as a signed value would overflow, so the minimum is returned
    // directly.
    out = magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min()
                                : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > kMax) return false;
    out = static_cast<int64_t>(magnitude);
  }
  return true;
}

bool parse_leading_double(std::string_view text, double& out) {
  text = skip_leading_blanks(text);
  // std::from_chars accepts a minus sign but no plus, so the plus is removed here. Without the
  // next check "+-5" would then read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return false;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  (void)end;
  if (ec != std::errc()) return false;
  out = value;
  return true;
}

std::string format_double(double value) {
  // %.17g without the locale's decimal separator.
  char buf[64];
  // 17 significant digits are enough for a double to read back exactly; 0.1 is written as
  // 0.10000000000000001.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 17);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

CIniFile::CIniFile(std::string path) : m_path(std::move(path)) {}

CIniFile::~CIniFile() {
  // Covers puts that were never saved, or whose save failed. A stopped load is skipped, as save
  // would refuse it.
  if (m_unsaved && !m_load_stopped) save();
}

bool CIniFile::load() {
  std::string text;
  switch (platform::read_file(m_path, text, kMaxFileBytes)) {
    case platform::ReadResult::kOk:
      return parse(text);
    // A file that cannot be opened counts as empty and leaves saving allowed, so the first save
    // can create it. A failed read below blocks saving instead, because there is content that was
    // not seen.
    case platform::ReadResult::kCannotOpen:
      return parse({});
    case platform::ReadResult::kFailed:
      break;
  }
  debug_log("load %s: the file cannot be read whole\n", m_path.c_str());
  m_sections.clear();
  m_unsaved = false;
  m_load_stopped = true;
  return false;
}

bool CIniFile::parse(std::string_view text) {
  m_sections.clear();
  m_unsaved = false;
  m_load_stopped = false;
  std::string current;
  // Keys gather here and join their section only at the next header or at the end of the text. A
  // malformed line therefore drops the keys of the section it stands in.
  Keys pending;
  while (!text.empty()) {
    size_t lf = text.find('\n');
    // Trimming also removes the '\r' of a CRLF line end.
    std::string_view line = trim(text.substr(0, lf));
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    if (line.empty() || line.front() == '#') continue;
    // The '=' test comes before the bracket test, so "[a=b]" is a key "[a" with the value "b]",
    // not a header.
    if (size_t eq = line.find('='); eq != std::string_view::npos) {
      std::string_view value = line.substr(eq + 1);
      // A '#' ends the value: "x = 5 # note" stores "5".
      value = trim(value.substr(0, value.find('#')));
      // A key repeated within a section keeps its last value.
      pending[std::string(trim(line.substr(0, eq)))] = std::string(value);
    } else if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // Keys before the first header go to the section with the empty name. If a section name
      // occurs twice, the later block replaces the earlier one; the two are not merged.
      m_sections[current] = std::move(pending);
      pending.clear();
      current.assign(line.substr(1, line.size() - 2));
    } else {
      m_load_stopped = true;
      return false;
    }
  }
  m_sections[current] = std::move(pending);
  return true;
}

std::string CIniFile::serialize() const {
  std::string out;
  auto write_keys = [&out](const Keys& keys) {
    for (const auto& [key, value] : keys) {
      out.append(key).append("=").append(one_line(value)).append(platform::kTextLineEnd);
    }
  };
  // Unnamed keys must come first, since after any header they would read back as part of that
  // section.
  if (auto it = m_sections.find(""); it != m_sections.end()) write_keys(it->second);
  for (const auto& [name, keys] : m_sections) {
    if (name.empty()) continue;
    out.append("[").append(name).append("]").append(platform::kTextLineEnd);
    write_keys(keys);
  }
  return out;
}

bool CIniFile::save() {
  if (m_load_stopped) {
    debug_log("save %s skipped: its reading stopped early, writing would lose the rest\n",
              m_path.c_str());
    return false;
  }
  std::string text = serialize();
  // After a failed write m_unsaved stays set, so the destructor tries once more.
  if (!platform::write_file(m_path, text.data(), text.size())) return false;
  m_unsaved = false;
  return true;
}

const std::string* CIniFile::find(const std::string& section, const std::string& key) const {
  auto s = m_sections.find(section);
  if (s == m_sections.end()) return nullptr;
  auto k = s->second.find(key);
  // The pointer leads into the map and holds only until the entry is replaced or the document
  // reloaded.
  return k == s->second.end() ? nullptr : &k->second;
}

std::string CIniFile::get_string(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  const std::string* v = find(section, key);
  // An empty value counts as missing, so a caller with a non-empty default never sees the empty
  // text.
  return v && !v->empty() ? *v : def;
}

bool CIniFile::get_bool(const std::string& section, const std::string& key, bool def) const {
  const std::string* v = find(section, key);
  // Only the exact text "true" is true; "True" and "1" are false, whatever the default.
  return v && !v->empty() ? *v == "true" : def;
}

int32_t CIniFile::get_int(const std::string& section, const std::string& key, int32_t def) const {
  int64_t wide = 0;
  const std::string* v = find(section, key);
  // A number outside 32 bits gives the default instead of being cut: 3000000000 returns `def`.
  if (!v || !parse_leading_int64(*v, wide) || wide < std::numeric_limits<int32_t>::min() ||
      wide > std::numeric_limits<int32_t>::max())
    return def;
  return static_cast<int32_t>(wide);
}

int64_t CIniFile::get_int64(const std::string& section, const std::string& key, int64_t def) const {
  int64_t value = 0;
  const std::string* v = find(section, key);
  return v && parse_leading_int64(*v, value) ? value : def;
}

double CIniFile::get_double(const std::string& section, const std::string& key, double def) const {
  double value = 0;
  const std::string* v = find(section, key);
  return v && parse_leading_double(*v, value) ? value : def;
}

void CIniFile::put_string(const std::string& section, const std::string& key, std::string value) {
  // Creates the section and the key when they do not exist yet.
  m_sections[section][key] = std::move(value);
  m_modified = true;
  m_unsaved = true;
}

void CIniFile::put_bool(const std::string& section, const std::string& key, bool value) {
  put_string(section, key, value ? "true" : "false");
}

void CIniFile::put_int(const std::string& section, const std::string& key, int32_t value) {
  put_string(section, key, std::to_string(value));
}

void CIniFile::put_int64(const std::string& section, const std::string& key, int64_t value) {
  put_string(section, key, std::to_string(value));
}

void CIniFile::put_double(const std::string& section, const std::string& key, double value) {
  put_string(section, key, format_double(value));
}

}  // namespace zc::store
