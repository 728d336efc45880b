// The second process of the named-object tests: opens the objects by name
// through the port layer, as another program of the machine would.
//   signal EVENT             raises the event once
//   hold MUTEX HELD RELEASE  takes the mutex, raises HELD, waits (bounded) for
//                            RELEASE, then lets the mutex go
//   abandon MUTEX HELD       takes the mutex, raises HELD and exits holding it
#include <windows.h>

#include <cstring>

#include "platform/named_event.h"
#include "platform/named_mutex.h"

namespace {

constexpr uint32_t kReleaseWaitMs = 10000;

}  // namespace

int main(int argc, char** argv) {
  using zc::platform::NamedEvent;
  using zc::platform::NamedMutex;
  if (argc == 3 && std::strcmp(argv[1], "signal") == 0) {
    NamedEvent event(argv[2]);
    if (!event.valid()) return 2;
    event.signal();
    return 0;
  }
  if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
    NamedMutex mutex(argv[2]);
    NamedEvent held(argv[3]);
    NamedEvent release(argv[4]);
    if (!mutex.machine_wide() || !held.valid() || !release.valid()) return 2;
    mutex.lock();
    held.signal();
    const bool released = release.wait_ms(kReleaseWaitMs);
    mutex.unlock();
    return released ? 0 : 3;
  }
  if (argc == 4 && std::strcmp(argv[1], "abandon") == 0) {
    NamedMutex* mutex = new NamedMutex(argv[2]);  // never released
    NamedEvent held(argv[3]);
    if (!mutex->machine_wide() || !held.valid()) return 2;
    mutex->lock();
    held.signal();
    ExitProcess(0);
  }
  return 1;
}
