// The command-line conventions every tool shares: -h/--help prints the usage
// on standard output and exits 0, --version prints the project version, and
// a usage error prints one line naming the fault and then the usage on
// standard error, exit 2.
#pragma once

#include <cstdio>
#include <cstring>

#include "zc_version.h"

namespace zc::tools {

constexpr int kUsageExit = 2;

// -1 when the command line asks for neither help nor the version; otherwise
// the exit status, after printing what was asked for.
inline int help_or_version(int argc, char** argv, const char* program, const char* usage) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
      std::fputs(usage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", program, ZC_VERSION_STRING);
      return 0;
    }
  }
  return -1;
}

inline int usage_error(const char* program, const char* fault, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s", program, fault, usage);
  return kUsageExit;
}

}  // namespace zc::tools
