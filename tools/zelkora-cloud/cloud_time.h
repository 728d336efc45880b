// Cloud times: days since 1899-12-30 as f64 (the library's "newer than" checks
// compare them), always below the library's pending-upload mark 2958352.0.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zc::devcloud {

inline constexpr double kPendingUploadMark = 2958352.0;
inline constexpr double kUnixEpochDays = 25569.0;

inline double cloud_time_from_unix_ms(uint64_t ms) {
  return std::min(kUnixEpochDays + static_cast<double>(ms) / 86400000.0, kPendingUploadMark - 1);
}

// Hands out strictly rising times, never behind the wall clock.
class CloudClock {
 public:
  double next(uint64_t unix_ms) {
    // One millisecond in days: well above the f64 resolution near today.
    constexpr double kStep = 1.0 / 86400000.0;
    last_ = std::max(cloud_time_from_unix_ms(unix_ms), last_ + kStep);
    last_ = std::min(last_, kPendingUploadMark - 1);
    return last_;
  }
  double last() const { return last_; }
  void raise_to(double t) { last_ = std::max(last_, std::min(t, kPendingUploadMark - 1)); }

 private:
  double last_ = 0;
};

}  // namespace zc::devcloud
