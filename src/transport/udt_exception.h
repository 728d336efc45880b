// The transport's error: raised inside the transport, caught at its API calls.
#pragma once

#include <string>

namespace zc::transport {

// The error codes, major * 1000 + minor; their texts are in message().
enum class UdtErrorCode : int {
  kUnknown = -1000,
  kSuccess = 0,
  kSetupFailure = 1000,
  kSetupTimeout = 1001,
  kSetupRejected = 1002,
  kSetupUdpSocket = 1003,
  kSetupSecurity = 1004,
  kConnectionBroken = 2001,
  kNoConnection = 2002,
  kNoThread = 3001,
  kNoBuffers = 3002,
  kFileSeekRead = 4001,
  kFileRead = 4002,
  kFileSeekWrite = 4003,
  kFileWrite = 4004,
  kUnsupported = 5000,
  kBoundSocket = 5001,
  kConnectedSocket = 5002,
  kBadParameters = 5003,
  kInvalidSocketId = 5004,
  kUnboundSocket = 5005,
  kNotListening = 5006,
  kRendezvousListen = 5007,
  kRendezvousUnbound = 5008,
  kNotInStreamMode = 5009,
  kNotInDatagramMode = 5010,
  kPortInUse = 5011,
  kMessageTooLarge = 5012,
  kInvalidEpoll = 5013,
  kNonBlocking = 6000,
  kSendNoBuffer = 6001,
  kRecvNoData = 6002,
  kTimedOut = 6003,
  kPeerError = 7000,
};

class CUDTException {
 public:
  // With the system's last error number, or the one given.
  explicit CUDTException(UdtErrorCode code);
  CUDTException(UdtErrorCode code, int sys_error);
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
