#include "cloud/session.h"

#include <atomic>
#include <mutex>
#include <string>

#include "log/debug_log.h"
#include "platform/file.h"
#include "platform/thread.h"
#include "transport/udt.h"

namespace zc::cloud {

namespace {

std::atomic<CCloudClient*> g_session{nullptr};
// The session is never destroyed while an export is still inside it.
std::atomic<int> g_calls{0};
// Initialisation and finalisation run one at a time.
std::mutex g_lifecycle;
// Session references this thread holds: non-zero while it runs inside an export.
thread_local int t_refs = 0;
thread_local bool t_refusing = false;
// Set while this thread finalises: a log callback of finalisation's own lines
// that finalises again returns at once.
thread_local bool t_finalizing = false;

constexpr uint32_t kDrainStepMs = 5;

}  // namespace

SessionRef::SessionRef() {
  ++t_refs;
  g_calls.fetch_add(1);
  session_ = g_session.load();
}

SessionRef::~SessionRef() {
  g_calls.fetch_sub(1);
  --t_refs;
}

void initialize_session(const char* data_dir, uint16_t client_type, uint16_t local_port) {
  std::lock_guard<std::mutex> lock(g_lifecycle);
  const std::string dir = data_dir ? data_dir : "";
  if (!dir.empty() && !platform::is_directory(dir)) platform::create_directory(dir);
  log::open_mutex();
  // A second initialisation keeps the running session (and its transport start).
  if (g_session.load()) return;
  transport::udt_startup();
  auto* session = new CCloudClient(dir);
  session->start(client_type, local_port);
  g_session.store(session);
}

void finalize_session() {
  // On a thread of the library, finalisation would join that very thread; from
  // inside an export (a log callback on the host's thread) it would wait for
  // itself. Either way it returns at once; the host finalises from its own thread.
  if (platform::is_library_thread() || t_refs > 0 || t_finalizing) {
    if (!t_refusing) {
      // The line may reach a callback that calls finalisation again.
      t_refusing = true;
      debug_log(
          "finalize_zelkoraconn: called on a thread of the library or inside a call of "
          "it; nothing done\n");
      t_refusing = false;
    }
    return;
  }
  std::lock_guard<std::mutex> lock(g_lifecycle);
  t_finalizing = true;
  struct Done {
    ~Done() { t_finalizing = false; }
  } done;
  CCloudClient* session = g_session.exchange(nullptr);
  if (session) {
    session->stop();
    while (g_calls.load() > 0) platform::sleep_ms(kDrainStepMs);
    delete session;
  }
  log::close_mutex();
  transport::udt_cleanup();
}

}  // namespace zc::cloud
