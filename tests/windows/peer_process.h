// Starts named_object_peer.exe (built beside the tests) and waits for it,
// with bounds.
#pragma once

#include <windows.h>

#include <string>

namespace zc::test {

class PeerProcess {
 public:
  explicit PeerProcess(const std::string& args) {
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::string dir(self);
    dir.resize(dir.find_last_of('\\') + 1);
    std::string command = "\"" + dir + "named_object_peer.exe\" " + args;
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi_)) {
      CloseHandle(pi_.hThread);
      started_ = true;
    }
  }
  ~PeerProcess() {
    if (!started_) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 9);
    CloseHandle(pi_.hProcess);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool started() const { return started_; }

  // The exit code, or -1 when it did not end within `ms`.
  int wait(DWORD ms) {
    if (!started_ || WaitForSingleObject(pi_.hProcess, ms) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    GetExitCodeProcess(pi_.hProcess, &code);
    return static_cast<int>(code);
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

// A name no other run of the tests uses at the same time.
inline std::string unique_name(const char* what) {
  return std::string("Zelkora_Test_") + what + "_" + std::to_string(GetCurrentProcessId()) + "_" +
         std::to_string(GetTickCount());
}

}  // namespace zc::test
