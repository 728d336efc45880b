#include "handshake_filter.h"

#include <linux/filter.h>
#include <sys/socket.h>

#include <iterator>

namespace zc::devcloud {

namespace {

// Offsets as the filter sees them: the 8-byte UDP header comes first.
constexpr uint32_t kTypeWord = 8;  // upper 16 bits: 0x8000 for a handshake
constexpr uint32_t kDestId = 20;
constexpr uint32_t kVersionAt = 24;
constexpr uint32_t kSocketTypeAt = 28;
constexpr uint32_t kMssAt = 36;
constexpr uint32_t kFlightAt = 40;
constexpr uint32_t kReqTypeAt = 44;
constexpr uint32_t kHandshakeType = 0x8000;
constexpr uint32_t kPass = 0xFFFFFFFF;

using L = HandshakeLimits;

// Jump offsets count instructions after the jump; DROP and PASS are the last two.
// A load beyond the packet's end makes the kernel drop it, which is right for
// anything shorter than a UDT header.
sock_filter kAcceptValid[] = {
    /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kDestId),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 3, 0),  // to id 0: a connection request
    /* 2 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kTypeWord),
    /* 3 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kHandshakeType, 1, 0),
    /* 4 */ BPF_JUMP(BPF_JMP | BPF_JA, 18, 0, 0),  // PASS
    /* 5 */ BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    /* 6 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, L::kMinLength, 0, 15),
    /* 7 */ BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kTypeWord),
    /* 8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kHandshakeType, 0, 13),
    /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kVersionAt),
    /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, L::kVersion, 0, 11),
    /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kSocketTypeAt),
    /* 12 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, L::kStreamType, 0, 9),
    /* 13 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kMssAt),
    /* 14 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, L::kMinMss, 0, 7),
    /* 15 */ BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, L::kMaxMss, 6, 0),
    /* 16 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlightAt),
    /* 17 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, L::kMinFlightWindow, 0, 4),
    /* 18 */ BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, L::kMaxFlightWindow, 3, 0),
    /* 19 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kReqTypeAt),
    /* 20 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 2, 0),
    /* 21 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xFFFFFFFF, 1, 0),
    /* 22 */ BPF_STMT(BPF_RET | BPF_K, 0),      // DROP
    /* 23 */ BPF_STMT(BPF_RET | BPF_K, kPass),  // PASS
};

sock_filter kRefuseNew[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kDestId),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0),
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, kTypeWord),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kHandshakeType, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, 0),
    BPF_STMT(BPF_RET | BPF_K, kPass),
};

}  // namespace

bool attach_handshake_filter(int udp_fd, bool accept_new) {
  sock_filter* code = accept_new ? kAcceptValid : kRefuseNew;
  const size_t n = accept_new ? std::size(kAcceptValid) : std::size(kRefuseNew);
  sock_fprog prog{static_cast<unsigned short>(n), code};
  return setsockopt(udp_fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

}  // namespace zc::devcloud
