/*
 * Maps an application record to and from the keys of one INI section, so both store files share
 * key names and defaults. A missing key reads as zero or an empty name.
 */
#include "store/app_section.h"

namespace zc::store {

AppRecord read_app_section(const CIniFile& doc, const IdItem& item) {
  AppRecord r;
  r.id = item.id;
  r.LastTimeCfg = doc.get_double(item.text, "LastTimeCfg", 0);
  r.LastTimeIcon = doc.get_double(item.text, "LastTimeIcon", 0);
  r.AppName = doc.get_string(item.text, "AppName", "");
  // A 32-bit value written by older versions reads back sign-extended.
  r.ServerID = doc.get_int64(item.text, "ServerID", 0);
  return r;
}

void write_app_section(CIniFile& doc, const AppRecord& record) {
  // The section name is rebuilt from the number: an item listed as "007" is read from [007] but
  // written to [7].
  const std::string section = id_text(record.id);
  doc.put_string(section, "AppName", record.AppName);
  doc.put_double(section, "LastTimeCfg", record.LastTimeCfg);
  doc.put_double(section, "LastTimeIcon", record.LastTimeIcon);
  doc.put_int64(section, "ServerID", record.ServerID);
}

}  // namespace zc::store
