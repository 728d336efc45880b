// The md5 export: one static buffer that the next call overwrites, as hosts expect.
#include <cstring>

#include "protocol/md5.h"
#include "zelkoraconn.h"

extern "C" ZC_API const char* md5(const char* text) {
  static char digest[33];
  if (!text) text = "";
  zc::protocol::md5_hex(text, std::strlen(text), digest);
  return digest;
}
