// CIniFile: one INI document, read and written whole.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zc::store {

class CIniFile {
 public:
  using Keys = std::map<std::string, std::string>;
  using Sections = std::map<std::string, Keys>;

  explicit CIniFile(std::string path = {});
  // Writes the document first when a put has not reached the file yet.
  ~CIniFile();
  CIniFile(const CIniFile&) = delete;
  CIniFile& operator=(const CIniFile&) = delete;

  const std::string& path() const { return m_path; }
  void set_path(std::string path) { m_path = std::move(path); }

  // Replaces the document by the file's content. True at the end of the file
  // (a missing file reads as an empty document); false when reading stopped
  // at a malformed line, which keeps the sections completed before it.
  bool load();
  // The same over text already in memory.
  bool parse(std::string_view text);

  // Writes the whole document over the file. Refused (false) while the
  // document holds a file whose reading stopped early: writing it back would
  // drop the unread rest. Also false when the file cannot be written.
  bool save();

  std::string get_string(const std::string& section, const std::string& key,
                         const std::string& def) const;
  bool get_bool(const std::string& section, const std::string& key, bool def) const;
  int32_t get_int(const std::string& section, const std::string& key, int32_t def) const;
  int64_t get_int64(const std::string& section, const std::string& key, int64_t def) const;
  double get_double(const std::string& section, const std::string& key, double def) const;

  void put_string(const std::string& section, const std::string& key, std::string value);
  void put_bool(const std::string& section, const std::string& key, bool value);
  void put_int(const std::string& section, const std::string& key, int32_t value);
  void put_int64(const std::string& section, const std::string& key, int64_t value);
  void put_double(const std::string& section, const std::string& key, double value);

  // Set by every put, never cleared.
  bool modified() const { return m_modified; }
  // Whether a put has not reached the file yet.
  bool unsaved() const { return m_unsaved; }
  // Drops the puts that have not reached the file, so that destruction
  // writes nothing.
  void discard_unsaved() { m_unsaved = false; }
  // Whether the last load stopped at a malformed line (or could not read the file whole).
  bool load_stopped() const { return m_load_stopped; }
  const Sections& sections() const { return m_sections; }
  // The text that save writes.
  std::string serialize() const;

 private:
  const std::string* find(const std::string& section, const std::string& key) const;

  std::string m_path;
  Sections m_sections;
  bool m_modified = false;
  bool m_unsaved = false;  // a put since the last load or save
  bool m_load_stopped = false;
};

// Value encodings, shared with code that parses list texts.
bool parse_leading_int64(std::string_view text, int64_t& out);
bool parse_leading_double(std::string_view text, double& out);
std::string format_double(double value);

}  // namespace zc::store
