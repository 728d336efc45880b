// The transport's error: raised inside the transport, caught at its API calls.
#pragma once

#include <string>

namespace zc::transport {

class CUDTException {
 public:
  // Without an explicit error number the system's last error number is taken.
  CUDTException();
  CUDTException(int major, int minor);
  CUDTException(int major, int minor, int sys_error);
  virtual ~CUDTException() = default;
  CUDTException(const CUDTException&) = default;
  CUDTException& operator=(const CUDTException&) = default;

  // Text of the code, with the system's own text appended when there is one.
  virtual const char* message();
  // major * 1000 + minor.
  virtual int code() const;
  virtual void clear();

  int major() const { return m_major; }
  int minor() const { return m_minor; }
  int sys_error() const { return m_sys_error; }

 private:
  int m_major;
  int m_minor;
  int m_sys_error;
  std::string m_message;
};

}  // namespace zc::transport
