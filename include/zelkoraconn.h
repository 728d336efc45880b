/* zelkoraconn.h - public C interface of libzelkoraconn.
 *
 * One session per process: call initialize_zelkoraconn() once, then the other
 * functions from any thread, and finalize_zelkoraconn() at the end.
 * Texts are NUL-terminated bytes in the host's ANSI code page. All records are
 * byte-packed and little-endian.
 *
 * Result codes shared by the functions that return int:
 *   -2  no session (initialize_zelkoraconn was not called)
 *    2  not logged in
 *  122  output too small (the required size or count is written back)
 *    0  success
 */
#ifndef ZELKORACONN_H
#define ZELKORACONN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(ZELKORACONN_BUILDING)
#define ZC_API __declspec(dllexport)
#else
#define ZC_API __declspec(dllimport)
#endif
#else
#define ZC_API __attribute__((visibility("default")))
#endif

/* Version of this header and of the library built with it; the build checks
 * that it matches the project version. */
#define ZELKORACONN_VERSION_MAJOR 0
#define ZELKORACONN_VERSION_MINOR 1
#define ZELKORACONN_VERSION_PATCH 0
#define ZELKORACONN_VERSION_STRING "0.1.0"

/* Results shared by the functions that return int. */
#define ZC_OK 0
#define ZC_NO_SESSION (-2)
#define ZC_NOT_LOGGED_IN 2
#define ZC_NO_USER_DIRECTORY 1 /* request_history_user_base_info only */
#define ZC_OUTPUT_TOO_SMALL 122

/* Session status, as get_zelkora_status returns it (ZC_NO_SESSION without a
 * session). Logged in means ZC_STATUS_LOGGED_IN or above. */
#define ZC_STATUS_FAILED (-1)         /* a login failed or the session was lost */
#define ZC_STATUS_IDLE 0              /* not logged in, or logged off */
#define ZC_STATUS_CONNECTING 1        /* connecting to the cloud dispatcher */
#define ZC_STATUS_DISPATCHER 2        /* dispatcher connected, first request sent */
#define ZC_STATUS_SERVER_CONNECTING 3 /* connecting to a listed cloud server */
#define ZC_STATUS_LOGIN_SENT 4        /* login request sent to that server */
#define ZC_STATUS_LOGGED_IN 5         /* logged in */
#define ZC_STATUS_POSTED 6            /* logged in, address list acknowledged */

/* Last error, as zelkora_last_error returns it: 0, one of the library's own
 * codes below, or the code of the cloud's last error answer. */
#define ZC_ERR_NONE 0
#define ZC_ERR_DISPATCHER_UNREACHABLE 0x8001 /* the dispatcher connect failed */
#define ZC_ERR_NO_SERVER_REACHABLE 0x8002    /* no listed cloud server could be reached */
#define ZC_ERR_LOGIN_TIMEOUT 0x8003          /* no login answer in time */
#define ZC_ERR_CLOUD_LOST 0x8005             /* logged in, then the cloud was lost or silent */
#define ZC_ERR_LOCAL_PORT_BUSY 0x8006        /* the local UDP port could not be bound */
#define ZC_ERR_LOGIN_REFUSED                                     \
  0x8007 /* the library refused the login's answer, or the cloud \
             gave the code 0 */

/* Error codes of the cloud that the library reacts to; the cloud may send others. */
#define ZC_CLOUD_ERR_WRONG_PASSWORD 3      /* before login: the remembered password is forgotten */
#define ZC_CLOUD_ERR_LOGGED_IN_ELSEWHERE 4 /* logged in: the session ends (status -1) */
#define ZC_CLOUD_ERR_ACCOUNT_DISABLED 13   /* logged in: the session ends */
#define ZC_CLOUD_ERR_NO_SERVING_MACHINE 14 /* a waiting open_app gives up (-3) */
#define ZC_CLOUD_ERR_MACHINE_REMOVED 15    /* logged in: the session ends */
#define ZC_CLOUD_ERR_TUNNEL_CLOSED 19      /* the tunnel it names is closed */

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 1)

/* One remote machine, as written by request_remote_machine_info. */
typedef struct MachineSummary {
  uint64_t machine_id;
  uint32_t link_state; /* 2 once the peer answered a heartbeat */
  uint8_t connected;   /* 1 while the machine's direct socket is connected */
  char name[51];       /* NUL-terminated */
} MachineSummary;

/* Account settings of a server-side machine. */
typedef struct AccountConfig {
  uint16_t SameAccount;
  char AccountName[50];  /* zero-padded, no terminator when full */
  char AccountPass[100]; /* zero-padded, no terminator when full */
} AccountConfig;

/* One published application, as written by request_app_info. */
typedef struct AppInfoEntry {
  uint64_t app_id;
  uint8_t online;      /* 1 if a hosting server is known to be online */
  char AppName[41];    /* NUL-terminated */
  char icon_path[260]; /* NUL-terminated; empty when there is no icon file */
  double LastTimeIcon;
} AppInfoEntry;

/* One application of the same name, as written by get_same_app. */
typedef struct SameAppEntry {
  uint64_t ServerID;
  uint64_t app_id;
} SameAppEntry;

/* Header of the block written by request_user_base_info and
 * request_history_user_base_info; the six texts follow it in the same
 * buffer and the pointers point at them. */
typedef struct UserBaseInfo {
  const char* product;
  const char* company;
  const char* phone;
  const char* email;
  const char* contact;
  const char* logo_path;
  double logo_time;
} UserBaseInfo;

#pragma pack(pop)

#if defined(__cplusplus)
static_assert(sizeof(MachineSummary) == 64, "MachineSummary is 64 bytes");
static_assert(sizeof(AccountConfig) == 152, "AccountConfig is 152 bytes");
static_assert(sizeof(AppInfoEntry) == 318, "AppInfoEntry is 318 bytes");
static_assert(sizeof(SameAppEntry) == 16, "SameAppEntry is 16 bytes");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(MachineSummary) == 64, "MachineSummary is 64 bytes");
_Static_assert(sizeof(AccountConfig) == 152, "AccountConfig is 152 bytes");
_Static_assert(sizeof(AppInfoEntry) == 318, "AppInfoEntry is 318 bytes");
_Static_assert(sizeof(SameAppEntry) == 16, "SameAppEntry is 16 bytes");
#endif

typedef void (*zc_debug_func)(const char* line);
typedef void (*zc_verify_func)(uint8_t result);
typedef void (*zc_new_machine_func)(const char* finger, const char* name);

/* Diagnostic log: mode 0 off, 1 standard output, 2 system debug channel,
 * 3 the callback given to set_debug_func; other values drop the lines. */
ZC_API void set_debug_mode(int mode);
ZC_API void set_debug_func(zc_debug_func callback);

/* Lifecycle. data_dir ends with a path separator; client_type 0 is the
 * server side; local_port 0 chooses a port. */
ZC_API void initialize_zelkoraconn(const char* data_dir, uint16_t client_type, uint16_t local_port);
ZC_API void finalize_zelkoraconn(void);
ZC_API void set_zelkora_port(uint16_t port);

/* Session state: status -1..6 (5 and above is logged in). */
ZC_API int get_zelkora_status(void);
ZC_API int zelkora_last_error(void);

/* Login: mode 0 user/password, 1 one-time code, 2 QR code. Blocks. */
ZC_API uint8_t login_cloud(const char* user, const char* password, const char* finger,
                           const char* name, uint16_t mode, uint8_t remember_password,
                           const uint32_t login_extra[2]);
ZC_API void stop_login(void);
ZC_API void logoff_cloud(void);
ZC_API int post_my_ip_list(const char (*addresses)[16], int count);

/* User information and the local store. */
ZC_API int request_user_base_info(int* size, UserBaseInfo* buffer);
ZC_API int request_history_user_base_info(const char* data_dir, const char* user, int* size,
                                          UserBaseInfo* buffer);
ZC_API void request_last_user_logined(const char* data_dir, char* user, char* password);
ZC_API int request_app_info(uint16_t* count, AppInfoEntry* entries);
ZC_API int get_same_app(uint32_t app_id_low, uint32_t app_id_high, SameAppEntry* entries,
                        int* count);

/* Remote applications, desktops and machines. */
ZC_API int open_app(uint32_t app_id_low, uint32_t app_id_high, uint16_t* local_port,
                    uint64_t* real_app_id, uint64_t* server_machine_id);
ZC_API int open_desktop(uint32_t machine_id_low, uint32_t machine_id_high, uint16_t* local_port);
ZC_API int request_remote_machine_info(uint16_t* count, MachineSummary* machines);
ZC_API uint8_t get_account_config(uint32_t machine_id_low, uint32_t machine_id_high,
                                  AccountConfig* config);

/* Cloud requests. */
ZC_API void set_system_info(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
ZC_API void request_version(uint16_t version[4], char* text /* 255 bytes */);
ZC_API int request_qrcode(uint32_t* qr_id, char code[40]);
ZC_API void verify_qrcode(uint32_t qr_id, const char* code, uint8_t flag, zc_verify_func callback);
ZC_API void set_callback_new_rdp_conn(zc_new_machine_func callback);
ZC_API void report_user_log(uint16_t kind, uint16_t code, uint32_t value1, uint32_t value2,
                            const void* data, uint16_t data_length);
ZC_API void use_trans_server(uint16_t trans_server_id);

/* Kept for compatibility; they do nothing. */
ZC_API int get_send_type(void);
ZC_API void set_send_type(void);
ZC_API uint64_t get_used_space_of_history(void);
ZC_API int clear_history_file(void);

/* MD5 of the text as 32 lowercase hex digits, in a static buffer that the
 * next call overwrites. */
ZC_API const char* md5(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* ZELKORACONN_H */
