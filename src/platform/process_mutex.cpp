/*
 * Finds or creates mutexes in a locked map, never freed, whose references stay valid as it grows.
 */
#include "platform/process_mutex.h"

#include <map>

namespace zc::platform {

std::mutex& process_mutex_for(const std::string& name) {
  static std::mutex registry_lock;
  static auto* registry = new std::map<std::string, std::mutex>();
  std::lock_guard<std::mutex> guard(registry_lock);
  return (*registry)[name];
}

}  // namespace zc::platform
