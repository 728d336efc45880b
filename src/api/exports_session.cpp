// The session's exports. Each one catches everything: nothing throws across
// the C interface.
#include "cloud/session.h"
#include "log/debug_log.h"
#include "zelkoraconn.h"

using zc::cloud::SessionRef;

namespace {

// Also the result when a call throws, so a host cannot tell a failure from a missing session by
// this value; the log line is the difference.
constexpr int kNoSession = -2;

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Low 1 and
// high 2 give 0x200000001.
uint64_t join_id(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

// Runs `body` with the session, or returns `none` without one (or on failure).
template <class R, class F>
R with_session(const char* name, R none, F body) {
  // The reference is taken inside the try, so an exception from obtaining it is caught as well. It
  // stays in scope until the body has returned. R is deduced from `none`, and the body's result is
  // converted to it.
  try {
    SessionRef s;
    if (!s) return none;
    return body(*s.get());
  } catch (...) {
    debug_log("%s failed\n", name);
    return none;
  }
}

// The form for exports without a result, chosen by the missing `none` argument. Without a session
// the body is skipped silently; only an exception leaves a log line.
template <class F>
void with_session(const char* name, F body) {
  try {
    SessionRef s;
    if (s) body(*s.get());
  } catch (...) {
    debug_log("%s failed\n", name);
  }
}

}  // namespace

extern "C" {

// Cannot go through with_session, since the session does not exist yet. It returns nothing, so a
// host checks get_zelkora_status afterwards: -2 means there is no session.
ZC_API void initialize_zelkoraconn(const char* data_dir, uint16_t client_type,
                                   uint16_t local_port) {
  try {
    zc::cloud::initialize_session(data_dir, client_type, local_port);
  } catch (...) {
    debug_log("initialize_zelkoraconn failed\n");
  }
}

ZC_API void finalize_zelkoraconn(void) {
  try {
    zc::cloud::finalize_session();
  } catch (...) {
    debug_log("finalize_zelkoraconn failed\n");
  }
}

// The fallback -2 lies outside the documented status range of -1 to 6, so it cannot be mistaken
// for a state.
ZC_API int get_zelkora_status(void) {
  return with_session("get_zelkora_status", kNoSession, [](auto& s) { return s.status(); });
}

// Falls back to 0 and not to -2, so a 0 does not prove that a session exists.
ZC_API int zelkora_last_error(void) {
  return with_session("zelkora_last_error", 0, [](auto& s) { return s.last_error(); });
}

// The cast makes R uint8_t; a plain 0 would deduce int. Capturing the arguments by reference works
// because the body finishes before this function returns, however long the login blocks.
ZC_API uint8_t login_cloud(const char* user, const char* password, const char* finger,
                           const char* name, uint16_t mode, uint8_t remember_password,
                           const uint32_t login_extra[2]) {
  return with_session("login_cloud", static_cast<uint8_t>(0), [&](auto& s) {
    return s.login_cloud(user, password, finger, name, mode, remember_password, login_extra);
  });
}

// login_cloud blocks its caller, so this has to come from another thread and reach the session
// while the login is still running.
ZC_API void stop_login(void) {
  with_session("stop_login", [](auto& s) { s.stop_login(); });
}

ZC_API void logoff_cloud(void) {
  with_session("logoff_cloud", [](auto& s) { s.logoff_cloud(); });
}

// Each row holds 16 bytes, enough for the longest dotted IPv4 text, 15 characters, and its
// terminator.
ZC_API int post_my_ip_list(const char (*addresses)[16], int count) {
  return with_session("post_my_ip_list", kNoSession,
                      [&](auto& s) { return s.post_my_ip_list(addresses, count); });
}

// Without a session the body never runs, so *size keeps the caller's value and must not be read as
// a required size.
ZC_API int request_user_base_info(int* size, UserBaseInfo* buffer) {
  return with_session("request_user_base_info", kNoSession,
                      [&](auto& s) { return s.request_user_base_info(size, buffer); });
}

ZC_API int request_app_info(uint16_t* count, AppInfoEntry* entries) {
  return with_session("request_app_info", kNoSession,
                      [&](auto& s) { return s.request_app_info(count, entries); });
}

// Ids cross the C interface as two 32-bit halves and are joined before the session sees them.
ZC_API int get_same_app(uint32_t app_id_low, uint32_t app_id_high, SameAppEntry* entries,
                        int* count) {
  return with_session("get_same_app", kNoSession, [&](auto& s) {
    return s.get_same_app(join_id(app_id_low, app_id_high), entries, count);
  });
}

ZC_API int request_remote_machine_info(uint16_t* count, MachineSummary* machines) {
  return with_session("request_remote_machine_info", kNoSession,
                      [&](auto& s) { return s.request_remote_machine_info(count, machines); });
}

// A result of 0 also covers a missing session, in which case config has not been written.
ZC_API uint8_t get_account_config(uint32_t machine_id_low, uint32_t machine_id_high,
                                  AccountConfig* config) {
  return with_session("get_account_config", static_cast<uint8_t>(0), [&](auto& s) {
    return s.get_account_config(join_id(machine_id_low, machine_id_high), config);
  });
}

ZC_API void set_system_info(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  with_session("set_system_info", [&](auto& s) { s.set_system_info(a, b, c, d); });
}

// There is no result to test, and without a session both outputs stay untouched, so the caller
// should fill them beforehand.
ZC_API void request_version(uint16_t version[4], char* text) {
  with_session("request_version", [&](auto& s) { s.request_version(version, text); });
}

ZC_API int request_qrcode(uint32_t* qr_id, char code[40]) {
  return with_session("request_qrcode", kNoSession,
                      [&](auto& s) { return s.request_qrcode(qr_id, code); });
}

// Without a session the callback is not handed on, so a host must not wait for it unconditionally.
ZC_API void verify_qrcode(uint32_t qr_id, const char* code, uint8_t flag, zc_verify_func callback) {
  with_session("verify_qrcode", [&](auto& s) { s.verify_qrcode(qr_id, code, flag, callback); });
}

// Must follow initialize_zelkoraconn: a callback given earlier is dropped, unlike the one for
// set_debug_func.
ZC_API void set_callback_new_rdp_conn(zc_new_machine_func callback) {
  with_session("set_callback_new_rdp_conn", [&](auto& s) { s.set_new_machine_callback(callback); });
}

ZC_API void report_user_log(uint16_t kind, uint16_t code, uint32_t value1, uint32_t value2,
                            const void* data, uint16_t data_length) {
  with_session("report_user_log",
               [&](auto& s) { s.report_user_log(kind, code, value1, value2, data, data_length); });
}

// These four return constants and never look for a session, so they do not report -2.
ZC_API int get_send_type(void) { return 0; }
ZC_API void set_send_type(void) {}
ZC_API uint64_t get_used_space_of_history(void) { return 0; }
ZC_API int clear_history_file(void) { return 0; }

}  // extern "C"
