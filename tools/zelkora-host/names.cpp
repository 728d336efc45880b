#include "tools/zelkora-host/names.h"

#include "zelkoraconn.h"

namespace zc::host {

const char* status_name(int status) {
  switch (status) {
    case ZC_NO_SESSION:
      return "no-session";
    case ZC_STATUS_FAILED:
      return "failed";
    case ZC_STATUS_IDLE:
      return "idle";
    case ZC_STATUS_CONNECTING:
      return "connecting";
    case ZC_STATUS_DISPATCHER:
      return "dispatcher";
    case ZC_STATUS_SERVER_CONNECTING:
      return "server-connecting";
    case ZC_STATUS_LOGIN_SENT:
      return "login-sent";
    case ZC_STATUS_LOGGED_IN:
      return "logged-in";
    case ZC_STATUS_POSTED:
      return "posted";
    default:
      return "unknown";
  }
}

const char* error_name(int error) {
  switch (error) {
    case ZC_ERR_NONE:
      return "none";
    case ZC_ERR_DISPATCHER_UNREACHABLE:
      return "dispatcher-unreachable";
    case ZC_ERR_NO_SERVER_REACHABLE:
      return "no-server-reachable";
    case ZC_ERR_LOGIN_TIMEOUT:
      return "login-timeout";
    case ZC_ERR_CLOUD_LOST:
      return "cloud-lost";
    case ZC_ERR_LOCAL_PORT_BUSY:
      return "local-port-busy";
    case ZC_ERR_LOGIN_REFUSED:
      return "login-refused";
    case ZC_CLOUD_ERR_WRONG_PASSWORD:
      return "wrong-password";
    case ZC_CLOUD_ERR_LOGGED_IN_ELSEWHERE:
      return "logged-in-elsewhere";
    case ZC_CLOUD_ERR_ACCOUNT_DISABLED:
      return "account-disabled";
    case ZC_CLOUD_ERR_NO_SERVING_MACHINE:
      return "no-serving-machine";
    case ZC_CLOUD_ERR_MACHINE_REMOVED:
      return "machine-removed";
    case ZC_CLOUD_ERR_TUNNEL_CLOSED:
      return "tunnel-closed";
    default:
      return "cloud-error";
  }
}

std::string with_name(int value, const char* name) {
  return std::to_string(value) + " (" + name + ")";
}

}  // namespace zc::host
