/*
 * Holds a transport error as a major and a minor number plus a system error number, and turns them
 * into text on request. The constructors all end in the one taking three numbers; those without an
 * explicit system error read it at construction, so the exception should be built before other
 * system calls can change it.
 */
#include "transport/udt_exception.h"

#include "platform/sys_error.h"

namespace zc::transport {
namespace {

const char* major_text(int major, int minor) {
  switch (major) {
    case 0:
      return "Success";
    case 1:
      return "Connection setup failure";
    case 2:
      // Both texts for major 2 are complete here, because minor_text adds nothing for that class.
      return minor == 1 ? "Connection was broken" : (minor == 2 ? "Connection does not exist" : "");
    case 3:
      return "System resource failure";
    case 4:
      return "File system failure";
    case 5:
      return "Operation not supported";
    case 6:
      return "Non-blocking call failure";
    case 7:
      return "The peer side has signalled an error";
    default:
      return "Unknown error";
  }
}

const char* minor_text(int major, int minor) {
  static const char* const setup[] = {"", ": connection time out", ": connection rejected",
                                      ": unable to create/configure UDP socket",
                                      ": abort for security reasons"};
  static const char* const resource[] = {"", ": unable to create new threads",
                                         ": unable to allocate buffers"};
  static const char* const file[] = {"", ": cannot seek read position", ": failure in read",
                                     ": cannot seek write position", ": failure in write"};
  static const char* const unsupported[] = {
      "",
      ": Cannot do this operation on a BOUND socket",
      ": Cannot do this operation on a CONNECTED socket",
      ": Bad parameters",
      ": Invalid socket ID",
      ": Cannot do this operation on an UNBOUND socket",
      ": Socket is not in listening state",
      ": Listen/accept is not supported in rendezous connection setup",
      ": Cannot call connect on UNBOUND socket in rendezvous connection setup",
      ": This operation is not supported in SOCK_STREAM mode",
      ": This operation is not supported in SOCK_DGRAM mode",
      ": Another socket is already listening on the same port",
      ": Message is too large to send (it must be less than the UDT send buffer size)",
      ": Invalid epoll ID"};
  static const char* const nonblocking[] = {"", ": no buffer available for sending",
                                            ": no data available for reading"};
  // Any minor outside the table gives an empty suffix, so a timeout (6003) reads just
  // "Non-blocking call failure". Each count passed below must match its table: a larger one would
  // read past the end, a smaller one would hide the last texts.
  auto pick = [minor](const char* const* table, int n) {
    return minor > 0 && minor < n ? table[minor] : "";
  };
  switch (major) {
    case 1:
      return pick(setup, 5);
    case 3:
      return pick(resource, 3);
    case 4:
      return pick(file, 5);
    case 5:
      return pick(unsupported, 14);
    case 6:
      return pick(nonblocking, 3);
    default:
      return "";
  }
}

}  // namespace

CUDTException::CUDTException() : CUDTException(0, 0) {}

CUDTException::CUDTException(UdtErrorCode code)
    : CUDTException(code, platform::last_system_error()) {}

// 5004 splits into major 5 and minor 4. kUnknown, -1000, becomes major -1 and minor 0, which
// major_text reports as "Unknown error" and code() joins back to -1000.
CUDTException::CUDTException(UdtErrorCode code, int sys_error)
    : CUDTException(static_cast<int>(code) / 1000, static_cast<int>(code) % 1000, sys_error) {}

CUDTException::CUDTException(int major, int minor)
    : CUDTException(major, minor, platform::last_system_error()) {}

CUDTException::CUDTException(int major, int minor, int sys_error)
    : m_major(major), m_minor(minor), m_sys_error(sys_error) {}

// Rebuilds the text in m_message on each call. The returned pointer belongs to this object and
// holds only until the next message() call, an assignment to the object or its destruction. Code
// 1002 with no system error gives "Connection setup failure: connection rejected".
const char* CUDTException::message() {
  m_message = major_text(m_major, m_minor);
  m_message += minor_text(m_major, m_minor);
  if (m_major != 0 && m_sys_error > 0) {
    m_message += ": ";
    m_message += platform::system_error_text(m_sys_error);
  }
  return m_message.c_str();
}

int CUDTException::code() const { return m_major * 1000 + m_minor; }

// Turns the object into success: code() is then 0. The stored text stays until message() is next
// called.
void CUDTException::clear() {
  m_major = 0;
  m_minor = 0;
  m_sys_error = 0;
}

}  // namespace zc::transport
