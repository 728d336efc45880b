// The few POSIX C calls the shared test sources use for scaffolding (temporary
// directories, environment variables), given to MinGW, which lacks them.
// Force-included into the Windows test programs only.
#pragma once

#include <direct.h>
#include <stdlib.h>
#include <string.h>

#ifdef __cplusplus
#include <random>

inline char* mkdtemp(char* tmpl) {
  const size_t n = strlen(tmpl);
  if (n < 6 || strcmp(tmpl + n - 6, "XXXXXX") != 0) return nullptr;
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    for (size_t i = n - 6; i < n; ++i) tmpl[i] = kChars[rd() % (sizeof kChars - 1)];
    if (_mkdir(tmpl) == 0) return tmpl;
  }
  return nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif
