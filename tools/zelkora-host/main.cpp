// zelkora-host: the sample host program (README.md beside this file).
#include <cstdio>
#include <string>

#include "platform/binary_stdio.h"
#include "tools/common/cli.h"
#include "tools/zelkora-host/host.h"
#include "tools/zelkora-host/options.h"

int main(int argc, char** argv) {
  // Event lines end in a bare line feed on every system, for the scripts that read them.
  zc::platform::set_binary_stdio();
  if (const int r = zc::tools::help_or_version(argc, argv, "zelkora-host", zc::host::kUsage);
      r >= 0)
    return r;
  zc::host::Options options;
  std::string error;
  if (!zc::host::parse_options(argc, argv, options, error)) {
    return zc::tools::usage_error("zelkora-host", error.c_str(), zc::host::kUsage);
  }
  zc::host::Host host(std::move(options));
  return host.run();
}
