// One published application as the store keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace zc::store {

// A time value meaning "changed locally, waiting for upload": larger than any
// time the cloud supplies, so a comparison never downloads over it.
inline constexpr double kPendingUploadMark = 2958352.0;

struct AppRecord {
  uint64_t id = 0;
  double LastTimeCfg = 0;
  double LastTimeIcon = 0;
  int64_t ServerID = 0;  // machine id of the hosting server
  std::string AppName;

  bool operator==(const AppRecord&) const = default;
};

}  // namespace zc::store
