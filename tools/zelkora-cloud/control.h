// The control port's commands: one text line in, one line out ("ok ..." or
// "error reason=..."). README.md lists them.
#pragma once

#include <string>
#include <string_view>

namespace zc::devcloud {

class CloudCore;
class TsCore;
class UdtServer;

class Control {
 public:
  // `udt` may be null (unit tests); handshake commands then fail.
  Control(CloudCore& core, TsCore& ts, UdtServer* udt) : core_(core), ts_(ts), udt_(udt) {}
  std::string execute(std::string_view line);

 private:
  CloudCore& core_;
  TsCore& ts_;
  UdtServer* udt_;
};

}  // namespace zc::devcloud
