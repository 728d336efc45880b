// The transport's own random source: initial sequence numbers and socket ids
// are drawn here, never from the C library's rand(), whose one process-wide
// sequence belongs to the host program.
#pragma once

#include <cstdint>

namespace zc::transport {

// A uniformly drawn 32-bit value; safe on any thread.
uint32_t private_random();
// A draw from 0 to 32767, for formulas written for a 15-bit generator.
inline uint32_t private_random15() { return private_random() & 0x7FFFu; }

}  // namespace zc::transport
