// Place of a record's round-trip measurement over its direct socket; the
// measurement itself lives with the relay path and replaces this type.
#pragma once

namespace zc::peers {

struct SpeedTestNAT {};

}  // namespace zc::peers
