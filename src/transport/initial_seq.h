// The first sequence number of a connection.
#pragma once

#include <cstdint>

namespace zc::transport {

// Uniform over the whole 31-bit sequence space, independent of the clock: a
// listener of the reference library files connections from one address under
// (socket id << 30) + ISN in 32 bits, so two sockets of one port with the same
// ISN and ids four apart meet as one connection there, and one of them is
// never answered.
int32_t random_isn();

}  // namespace zc::transport
