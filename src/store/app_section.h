// The per-application section shared by "zelkora.ini" and "newapp.ini".
#pragma once

#include <cstdint>
#include <string>

#include "store/app_record.h"
#include "store/id_list.h"
#include "store/ini_file.h"

namespace zc::store {

// The record of `item`, read from the section named exactly as the item was written.
AppRecord read_app_section(const CIniFile& doc, const IdItem& item);

// The key of our own that holds the full 64-bit ServerID.
inline constexpr const char* kServerId64Key = "ServerID64";

// Puts AppName, LastTimeCfg, LastTimeIcon, ServerID (its low 32 bits as a
// signed int, as other programs read it) and ServerID64 (all of it).
void write_app_section(CIniFile& doc, const AppRecord& record);

// ServerID64 when its low 32 bits match ServerID, else ServerID.
int64_t read_server_id(const CIniFile& doc, const std::string& section);

}  // namespace zc::store
