// The process-wide session: created by initialisation, destroyed by
// finalisation, reached by the exports through SessionRef.
#pragma once

#include <cstdint>

#include "cloud/cloud_client.h"

namespace zc::cloud {

// initialize_zelkoraconn: data directory, log mutex, transport, session,
// local port, change event, threads. A second call without finalisation in
// between keeps the running session.
void initialize_session(const char* data_dir, uint16_t client_type, uint16_t local_port);
// finalize_zelkoraconn: new calls see no session at once; running calls are
// ended (their waits and connects abort) and waited for before anything is
// destroyed. Safe twice and without initialisation. Called on a thread of the
// library, from inside an export (a log callback) or from finalisation's own
// log lines, it logs one line and returns at once.
void finalize_session();

// Holds the session alive for one export call; get() is null without a session.
class SessionRef {
 public:
  SessionRef();
  ~SessionRef();
  SessionRef(const SessionRef&) = delete;
  SessionRef& operator=(const SessionRef&) = delete;
  CCloudClient* get() const { return session_; }
  CCloudClient* operator->() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  CCloudClient* session_;
};

}  // namespace zc::cloud
