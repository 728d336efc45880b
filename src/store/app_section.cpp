#include "store/app_section.h"

namespace zc::store {

int64_t read_server_id(const CIniFile& doc, const std::string& section) {
  // A 32-bit value reads sign-extended; a wider one was written whole by
  // earlier versions of this library and is kept.
  const int64_t part = doc.get_int64(section, "ServerID", 0);
  int64_t full = 0;
  // Our own key counts only while it agrees with ServerID: a program that
  // rewrote ServerID alone has the last word.
  if (parse_leading_int64(doc.get_string(section, kServerId64Key, ""), full) &&
      static_cast<int32_t>(full) == static_cast<int32_t>(part))
    return full;
  return part;
}

AppRecord read_app_section(const CIniFile& doc, const IdItem& item) {
  AppRecord r;
  r.id = item.id;
  r.LastTimeCfg = doc.get_double(item.text, "LastTimeCfg", 0);
  r.LastTimeIcon = doc.get_double(item.text, "LastTimeIcon", 0);
  r.AppName = doc.get_string(item.text, "AppName", "");
  r.ServerID = read_server_id(doc, item.text);
  return r;
}

void write_app_section(CIniFile& doc, const AppRecord& record) {
  const std::string section = id_text(record.id);
  doc.put_string(section, "AppName", record.AppName);
  doc.put_double(section, "LastTimeCfg", record.LastTimeCfg);
  doc.put_double(section, "LastTimeIcon", record.LastTimeIcon);
  // Other programs read ServerID as a 32-bit int: it keeps that form, and the
  // full id goes beside it in a key of our own.
  doc.put_int(section, "ServerID", static_cast<int32_t>(record.ServerID));
  doc.put_int64(section, kServerId64Key, record.ServerID);
}

}  // namespace zc::store
