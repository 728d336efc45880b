// The control port's commands: one text line in, one line out ("ok ..." or
// "error reason=..."). README.md lists them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace zc::devcloud {

class CloudCore;
class TsCore;
enum class Role;

class Control {
 public:
  // Makes the listeners of a role (server -1: every server) ignore or accept new handshakes.
  using HandshakeSwitch = std::function<void(Role role, int server, bool ignore)>;

  // Without a switch (unit tests) the handshake command fails.
  Control(CloudCore& core, TsCore& ts, HandshakeSwitch handshakes)
      : core_(core), ts_(ts), handshakes_(std::move(handshakes)) {}
  std::string execute(std::string_view line);

 private:
  CloudCore& core_;
  TsCore& ts_;
  HandshakeSwitch handshakes_;
};

}  // namespace zc::devcloud
