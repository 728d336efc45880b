// CIniFile::load over arbitrary file content. A document that reads to its
// end must survive save and load unchanged; typed getters must not misbehave.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/ini_file.h"

namespace {

std::string scratch_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/zc-ini-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return std::string(tmpl) + "/";
  }();
  return dir;
}

bool write_all(const std::string& path, const uint8_t* data, size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in = scratch_dir() + "in.ini";
  const std::string out = scratch_dir() + "out.ini";
  if (!write_all(in, data, size)) std::abort();

  zc::store::CIniFile doc(in);
  const bool whole = doc.load();
  for (const auto& [section, keys] : doc.sections()) {
    for (const auto& [key, value] : keys) {
      if (value.empty() && doc.get_string(section, key, "d") != "d") std::abort();
      (void)doc.get_bool(section, key, false);
      (void)doc.get_int(section, key, 0);
      (void)doc.get_int64(section, key, 0);
      (void)doc.get_double(section, key, 0);
    }
  }
  if (!whole) {
    if (doc.save()) std::abort();  // a stopped reading is never written back
    return 0;
  }
  doc.set_path(out);
  if (!doc.save()) std::abort();
  zc::store::CIniFile again(out);
  if (!again.load() || again.sections() != doc.sections()) std::abort();
  return 0;
}
