// The per-application section shared by "zelkora.ini" and "newapp.ini".
#pragma once

#include "store/app_record.h"
#include "store/id_list.h"
#include "store/ini_file.h"

namespace zc::store {

// The record of `item`, read from the section named exactly as the item was written.
AppRecord read_app_section(const CIniFile& doc, const IdItem& item);

// Puts AppName, LastTimeCfg, LastTimeIcon and ServerID (all 64 bits of it).
void write_app_section(CIniFile& doc, const AppRecord& record);

}  // namespace zc::store
