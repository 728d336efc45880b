// The in-process half of a named lock, the same on every system.
#pragma once

#include <mutex>
#include <string>

namespace zc::platform {

// One mutex per name, alive for the whole process: a lock object must outlive
// every thread that may still wait on it.
std::mutex& process_mutex_for(const std::string& name);

}  // namespace zc::platform
