// CPU time of the whole process, for the tools' cost figures.
#pragma once

namespace zc::platform {

// Seconds of CPU time (user and system, every thread) used by this process so far.
double process_cpu_seconds();

}  // namespace zc::platform
