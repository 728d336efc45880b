/* zelkoraconn.h - public C interface of libzelkoraconn.
 *
 * One session per process: call initialize_zelkoraconn() once, then the other
 * functions from any thread, and finalize_zelkoraconn() at the end. Nothing
 * reconnects by itself: when the session is lost (get_zelkora_status() gives
 * ZC_STATUS_FAILED, zelkora_last_error() says why) the host calls login_cloud
 * again.
 *
 * Texts are NUL-terminated bytes in the host's ANSI code page. All records are
 * byte-packed and little-endian. No function throws or fails with a signal;
 * every failure is a result code, the last error, or a line in the log.
 *
 * Before initialize_zelkoraconn and after finalize_zelkoraconn, every function
 * that needs the session returns its "no session" value (ZC_NO_SESSION, 0 or
 * nothing) and touches nothing. Needing no session: set_debug_mode,
 * set_debug_func, initialize_zelkoraconn, finalize_zelkoraconn, md5,
 * request_last_user_logined, request_history_user_base_info and the four
 * compatibility stubs.
 *
 * Threads: the library runs its own threads (the receive thread, the watcher,
 * the tunnel threads, one per remote machine, the transport's and the
 * relay's). Callbacks run on those threads or, for the log, on any thread; a
 * callback must return promptly and must not call the blocking functions
 * (login_cloud, open_app, request_qrcode, logoff_cloud): they wait for the
 * very thread that runs the callback. finalize_zelkoraconn called from a
 * callback returns at once and does nothing.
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

/* Buffer sizes of the functions that fill caller buffers. */
#define ZC_QRCODE_SIZE 40         /* request_qrcode's code: no NUL when full */
#define ZC_LAST_USER_TEXT_SIZE 33 /* request_last_user_logined: 32 characters and a NUL */
#define ZC_VERSION_TEXT_SIZE 255  /* request_version's text, zero-filled */
#define ZC_ADDRESS_TEXT_SIZE 16   /* one address of post_my_ip_list, zero-padded */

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

/* The log callback: one line, ending in "\n", at most 4095 bytes; valid only
 * during the call. Runs on the thread that logged (any thread, the host's
 * included) while the log's lock is held. */
typedef void (*zc_debug_func)(const char* line);
/* The answer of the cloud to verify_qrcode (its result byte); on the receive thread. */
typedef void (*zc_verify_func)(uint8_t result);
/* A machine of another account appeared (finger at most 9, name at most 50
 * characters, both NUL-terminated, valid during the call); on the receive
 * thread, not called when SameAccount is set in the user's zelkora.ini. */
typedef void (*zc_new_machine_func)(const char* finger, const char* name);

/* ---- Diagnostic log (any time, also before initialisation) ---- */

/* 0 off; 1 standard output with a "TIDxxxx hh:mm:ss.mmm " prefix (the
 * default); 2 the system's debug channel; 3 the callback of set_debug_func
 * (nothing when none is set); other values drop the lines. No line shows a
 * password. */
ZC_API void set_debug_mode(int mode);
/* Stores the callback of mode 3 (NULL removes it). */
ZC_API void set_debug_func(zc_debug_func callback);

/* ---- Lifecycle ---- */

/* Starts the session. data_dir is used as a prefix of every file name, so it
 * must end with the path separator ("C:\\data\\", "/var/lib/x/"): without
 * it the files land beside the folder. The folder is created (one level) when
 * missing. client_type 0 is the server side (an agent that publishes its
 * desktop), any other value a client. local_port is the one UDP port of every
 * socket of the library; 0 draws one from 20000 to 59999, drawn again (at most
 * 16 times) when the first is taken before anything was bound to it; the port
 * then stays for the whole session. A second call without finalisation in
 * between keeps the running session and ignores its arguments. */
ZC_API void initialize_zelkoraconn(const char* data_dir, uint16_t client_type, uint16_t local_port);
/* Stops every thread, closes every tunnel and socket and destroys the
 * session; a login or request still waiting returns its failure first. Safe
 * twice and without initialisation. Called on a thread of the library (from a
 * callback) or from a log callback inside another call, it logs one line and
 * returns at once without doing anything. */
ZC_API void finalize_zelkoraconn(void);
/* Server side: the TCP port of the local desktop server that tunnels connect
 * to, at 127.0.0.2 (default 3389). No effect without a session. */
ZC_API void set_zelkora_port(uint16_t port);

/* ---- Session state ---- */

/* One of ZC_STATUS_*; ZC_NO_SESSION without a session. */
ZC_API int get_zelkora_status(void);
/* One of ZC_ERR_*, or the code of the cloud's last error answer (every error
 * answer sets it, whatever it answers); 0 without a session. */
ZC_API int zelkora_last_error(void);

/* ---- Login ---- */

/* Logs in and blocks until it is done: 1 logged in (status 5), 0 not.
 * mode 0: user and password (at most 32 characters each); mode 1: user is a
 * one-time code's decimal id and password the code (at most 40 characters);
 * mode 2: a QR code obtained with request_qrcode (user its decimal id,
 * password the code), waiting without limit until another device verifies it
 * or stop_login is called. finger (at most 9 characters) and name (at most 50)
 * describe this machine. remember_password 1 keeps the password (protected
 * for this account) in data_dir's config.ini on a client other than type 1.
 * login_extra (NULL: two zeros) is sent unchanged. An argument too long, a
 * user that is not a plain file name, or another mode returns 0 at once with
 * nothing changed. Any other failure leaves status ZC_STATUS_FAILED and a
 * non-zero last error (ZC_ERR_*, or the cloud's code such as
 * ZC_CLOUD_ERR_WRONG_PASSWORD), except after stop_login or finalisation.
 * Limits (password login): about 6 s for an unreachable dispatcher, 6.1 s
 * for its answer, about 6 s per silent cloud server (at most 4 are tried),
 * then 5.1 s for the login answer; a code login waits 10.1 s and 20.1 s.
 * Calling it again while logged in starts a new login. Not from a callback. */
ZC_API uint8_t login_cloud(const char* user, const char* password, const char* finger,
                           const char* name, uint16_t mode, uint8_t remember_password,
                           const uint32_t login_extra[2]);
/* Makes a waiting login_cloud return 0 within about 100 ms (250 ms while it
 * connects), with the last error left as it was; a connect cut short leaves
 * status -1, otherwise the status stays where it was. */
ZC_API void stop_login(void);
/* Closes every tunnel and local listener, sends the logoff and waits at most
 * 3 s for its answer; then status 0 and no cloud socket. Blocks. */
ZC_API void logoff_cloud(void);
/* Publishes this machine's addresses (count entries of 16 bytes, dotted IPv4
 * text, zero-padded) with the local UDP port: ZC_OK (the answer makes the
 * status 6), ZC_NOT_LOGGED_IN, ZC_NO_SESSION. Machines without a direct
 * connection are forgotten and learnt again with the new addresses. */
ZC_API int post_my_ip_list(const char (*addresses)[16], int count);

/* ---- User information and the local store ---- */

/* The user's information as one block: a UserBaseInfo followed by its texts,
 * which its pointers point at (the block is the caller's; *size in bytes).
 * ZC_OK; ZC_OUTPUT_TOO_SMALL with the needed size in *size; ZC_NOT_LOGGED_IN;
 * ZC_NO_SESSION. */
ZC_API int request_user_base_info(int* size, UserBaseInfo* buffer);
/* The same for `user` from its folder under data_dir, without a session:
 * ZC_OK, ZC_OUTPUT_TOO_SMALL, or ZC_NO_USER_DIRECTORY. */
ZC_API int request_history_user_base_info(const char* data_dir, const char* user, int* size,
                                          UserBaseInfo* buffer);
/* The last user and remembered password of data_dir (without a session):
 * each buffer takes at most 32 characters and a NUL (33 bytes); empty texts
 * when there is none. */
ZC_API void request_last_user_logined(const char* data_dir, char* user, char* password);
/* The published applications into at most *count entries: ZC_OK with *count
 * the number written; ZC_OUTPUT_TOO_SMALL with the number needed in *count;
 * ZC_NO_SESSION. Clients see one entry per name, online if any server is. */
ZC_API int request_app_info(uint16_t* count, AppInfoEntry* entries);
/* Every application with the same name as the given one, as {server, id},
 * into at most *count entries: ZC_OK or ZC_OUTPUT_TOO_SMALL, with *count the
 * number found; ZC_NO_SESSION. */
ZC_API int get_same_app(uint32_t app_id_low, uint32_t app_id_high, SameAppEntry* entries,
                        int* count);

/* ---- Remote applications, desktops and machines ---- */

/* Asks the cloud which server serves the application and opens a local
 * listener for it; blocks at most about 5 s. 0 with *local_port (connect the
 * desktop client to 127.0.0.1 there), *real_app_id and *server_machine_id;
 * -1 not logged in or the session failed; -2 another open_app is waiting, or
 * no session; -3 no answer in time (or ZC_CLOUD_ERR_NO_SERVING_MACHINE).
 * *local_port is 0 on failure. */
ZC_API int open_app(uint32_t app_id_low, uint32_t app_id_high, uint16_t* local_port,
                    uint64_t* real_app_id, uint64_t* server_machine_id);
/* Opens a local listener whose connections are tunnelled to the machine's
 * desktop server: ZC_OK with *local_port (0 when none could be opened),
 * ZC_NOT_LOGGED_IN (port 0), ZC_NO_SESSION. Returns at once; the tunnel is
 * built when the desktop client connects. */
ZC_API int open_desktop(uint32_t machine_id_low, uint32_t machine_id_high, uint16_t* local_port);
/* The known remote machines into at most *count records: ZC_OK (*count kept),
 * ZC_OUTPUT_TOO_SMALL with the number in *count (nothing written),
 * ZC_NO_SESSION. */
ZC_API int request_remote_machine_info(uint16_t* count, MachineSummary* machines);
/* Copies the server machine's account settings, learnt by open_app: 1 when
 * the machine is known, else 0 (also without a session). */
ZC_API uint8_t get_account_config(uint32_t machine_id_low, uint32_t machine_id_high,
                                  AccountConfig* config);

/* ---- Cloud requests ---- */

/* Server side: four values that every heartbeat carries, in the order d, a,
 * c, b. Stored only; no result. */
ZC_API void set_system_info(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
/* The last version answer: four numbers and a text of 255 bytes (zero-filled,
 * at most 254 characters). Nothing without a session. */
ZC_API void request_version(uint16_t version[4], char* text /* 255 bytes */);
/* Asks for a QR code to show (blocks at most about 10 s): 0 with *qr_id and
 * the 40 bytes of code (not NUL-terminated when full: copy them into 41
 * bytes); -1 the dispatcher was unreachable; -2 another request is waiting,
 * or no session; -3 no answer in time. */
ZC_API int request_qrcode(uint32_t* qr_id, char code[40]);
/* On a logged-in device: verifies a code that another device shows; flag goes
 * to the cloud unchanged (the development cloud approves with 1). The cloud's
 * answer goes to callback on the receive thread. */
ZC_API void verify_qrcode(uint32_t qr_id, const char* code, uint8_t flag, zc_verify_func callback);
/* Stores the new-machine callback (NULL removes it). */
ZC_API void set_callback_new_rdp_conn(zc_new_machine_func callback);
/* Sends a user log record to the cloud (data_length bytes of data), whatever
 * the status; no answer. */
ZC_API void report_user_log(uint16_t kind, uint16_t code, uint32_t value1, uint32_t value2,
                            const void* data, uint16_t data_length);
/* Chooses the transfer server used when no direct path works (0 stops the
 * one in use); the cloud's answer starts it. */
ZC_API void use_trans_server(uint16_t trans_server_id);

/* ---- Kept for compatibility; they do nothing ---- */
ZC_API int get_send_type(void);                  /* 0 */
ZC_API void set_send_type(void);                 /* nothing */
ZC_API uint64_t get_used_space_of_history(void); /* 0 */
ZC_API int clear_history_file(void);             /* 0 */

/* MD5 of the text's bytes as 32 lowercase hex digits and a NUL, in one
 * static buffer of the library that the next call (from any thread)
 * overwrites. Needs no session. */
ZC_API const char* md5(const char* text);

#ifdef __cplusplus
}
#endif

#endif /* ZELKORACONN_H */
