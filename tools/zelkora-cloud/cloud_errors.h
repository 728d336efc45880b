// Error codes the cloud sends in CLD_MSG_ERROR_RESP.
#pragma once

#include <cstdint>

namespace zc::devcloud {

inline constexpr uint32_t kErrWrongPassword = 3;
inline constexpr uint32_t kErrLoggedInElsewhere = 4;
inline constexpr uint32_t kErrNotLoggedIn = 5;
inline constexpr uint32_t kErrBadCode =
    6;  // one-time code unknown or used (not 3: that blanks the user)
inline constexpr uint32_t kErrAccountDisabled = 13;
inline constexpr uint32_t kErrNoServingMachine = 14;
inline constexpr uint32_t kErrMachineRemoved = 15;
inline constexpr uint32_t kErrNotPermitted = 16;  // an application of another machine, a bad upload
inline constexpr uint32_t kErrNoSuchMachine = 17;
inline constexpr uint32_t kErrTunnelClosed = 19;

}  // namespace zc::devcloud
