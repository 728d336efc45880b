// Store exports that work without a session: they read the files of the data
// directory directly.
#include "log/debug_log.h"
#include "store/last_user.h"
#include "store/user_base_info.h"
#include "zelkoraconn.h"

extern "C" {

ZC_API void request_last_user_logined(const char* data_dir, char* user, char* password) {
  try {
    zc::store::request_last_user_logined(data_dir, user, password);
  } catch (...) {
    debug_log("request_last_user_logined failed\n");
    if (user) user[0] = '\0';
    if (password) password[0] = '\0';
  }
}

ZC_API int request_history_user_base_info(const char* data_dir, const char* user, int* size,
                                          UserBaseInfo* buffer) {
  try {
    return zc::store::request_history_user_base_info(data_dir, user, size, buffer);
  } catch (...) {
    debug_log("request_history_user_base_info failed\n");
    return zc::store::kResultNoSuchUser;
  }
}

}  // extern "C"
