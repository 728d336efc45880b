// How the buffers announce acknowledged data to whoever polls socket state.
#pragma once

namespace zc::transport {

// The connection passes the process-wide state-change signal; null signals nothing.
using StateChangeHook = void (*)();

}  // namespace zc::transport
