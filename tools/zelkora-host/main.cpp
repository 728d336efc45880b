// zelkora-host: the sample host program (README.md beside this file).
#include <cstdio>
#include <string>

#include "platform/binary_stdio.h"
#include "tools/zelkora-host/host.h"
#include "tools/zelkora-host/options.h"

int main(int argc, char** argv) {
  // Event lines end in a bare line feed on every system, for the scripts that read them.
  zc::platform::set_binary_stdio();
  zc::host::Options options;
  std::string error;
  if (!zc::host::parse_options(argc, argv, options, error)) {
    std::fprintf(stderr, "zelkora-host: %s\n%s", error.c_str(), zc::host::kUsage);
    return 2;
  }
  zc::host::Host host(std::move(options));
  return host.run();
}
