#include <algorithm>
#include <cstring>

#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/frame.h"
#include "protocol/msg_types.h"

namespace zc::protocol {
namespace {

bool is_data_type(uint16_t type) {
  return type == CLD_MSG_RDP_DATA || type == CLD_MSG_RDP_DATA_ACK;
}

// Log arguments for %lu: the values are 32-bit on the wire and in every log.
unsigned long lu(uint64_t v) { return static_cast<uint32_t>(v); }

RecvResult fail(RecvStatus status, RecvFault fault) {
  RecvResult r;
  r.status = status;
  r.fault = fault;
  return r;
}

}  // namespace

Framer::Framer(FrameStream& stream, FrameSession* session, RelayPath* relay)
    : stream_(stream), session_(session), relay_(relay) {}

// Reads and checks one header and allocates its message; `packet` stays empty
// when the result is to be returned as it is.
RecvResult Framer::read_head(int socket, MsgHeader& h, Packet& packet) {
  const int readable = stream_.readable_bytes(socket);
  if (readable < 0) return fail(RecvStatus::kDropped, RecvFault::kSocket);
  if (readable == 0) return {};
  if (readable < static_cast<int>(kMsgHeaderSize)) {
    debug_log("recv_packet error: buffsize = %d \n", readable);
    return {};
  }

  uint8_t head[kMsgHeaderSize];
  const int got_head = stream_.recv(socket, head, static_cast<int>(kMsgHeaderSize));
  if (got_head != static_cast<int>(kMsgHeaderSize)) {
    // A part of a header gone leaves the rest of the stream unframed.
    return fail(got_head > 0 ? RecvStatus::kCloseSocket : RecvStatus::kDropped, RecvFault::kHeader);
  }
  MsgReader hr(head, sizeof head);
  h = read_header(hr);
  if (h.flag != cld_msg_header_flag) {
    debug_log("recv_packet error: header.flag isn't cld_msg_header_flag \n");
    return fail(RecvStatus::kDropped, RecvFault::kFlag);
  }
  if (h.length < kMsgHeaderSize) {
    debug_log("error: receive size > pakge.len, can't happen \n");
    return fail(RecvStatus::kCloseSocket, RecvFault::kLength);
  }
  if (h.length > kMaxMessageSize) {
    debug_log("recv_packet error: length %u is above the frame limit \n", h.length);
    return fail(RecvStatus::kCloseSocket, RecvFault::kLength);
  }
  packet = Packet::allocate(h.length);
  if (!packet) {
    debug_log("recv_packet error: malloc fail, len=%u \n", h.length);
    return fail(RecvStatus::kCloseSocket, RecvFault::kNoMemory);
  }
  std::memcpy(packet.data(), head, kMsgHeaderSize);
  return {};
}

void Framer::keep_partial(int socket, Packet packet, size_t have) {
  if (partials_.size() >= kMaxPartials) {
    // Sockets that are gone leave their halves behind; the rest stays bounded.
    std::erase_if(partials_,
                  [this](const Partial& p) { return stream_.readable_bytes(p.socket) < 0; });
    if (partials_.size() >= kMaxPartials) partials_.erase(partials_.begin());
  }
  partials_.push_back({socket, std::move(packet), have});
}

RecvResult Framer::recv_packet(int socket) {
  uint64_t last_progress = platform::now_us();

  RecvResult r;
  MsgHeader h{};
  size_t have = kMsgHeaderSize;
  const auto held = std::find_if(partials_.begin(), partials_.end(),
                                 [socket](const Partial& p) { return p.socket == socket; });
  if (held != partials_.end()) {
    r.packet = std::move(held->packet);
    have = held->have;
    partials_.erase(held);
    MsgReader hr(r.packet.data(), kMsgHeaderSize);
    h = read_header(hr);
  } else {
    RecvResult start = read_head(socket, h, r.packet);
    if (!r.packet) return start;
  }

  // Read the body only as far as it is readable: a receive call for more would
  // wait without limit, and a stalled sender must not hold the receive thread.
  while (have < h.length) {
    const int avail = stream_.readable_bytes(socket);
    int n = 0;
    if (avail < 0) {
      n = -1;
    } else if (avail > 0) {
      const size_t want = std::min<size_t>(static_cast<size_t>(avail), h.length - have);
      n = stream_.recv(socket, r.packet.data() + have, static_cast<int>(want));
    }
    if (n < 0) {
      debug_log("recv_packet error: Recv Error \n");
      return fail(RecvStatus::kCloseSocket, RecvFault::kBodyError);
    }
    if (n == 0) {
      if (platform::now_us() - last_progress > kRecvStallLimitUs) {
        // The rest may still come (a quiet path resumes): the next call goes on.
        debug_log("recv_packet error: Recv timeout \n");
        keep_partial(socket, std::move(r.packet), have);
        return fail(RecvStatus::kNothing, RecvFault::kTimeout);
      }
      stream_.wait_io(socket, kFramePollMs);
      continue;
    }
    have += static_cast<size_t>(n);
    last_progress = platform::now_us();
  }

  const bool cloud = is_cloud(socket);
  const char* name = msg_name(h.type);
  if (is_data_type(h.type)) {
    const unsigned long no = lu(r.packet.reader().u32(20));
    if (cloud) {
      debug_log("<==cloudsock  %2d, %s no=%lu <==%lu\n", h.type, name, no, lu(h.length));
    } else {
      debug_log("<==0x%08x %2d, %s no=%lu <==%lu\n", static_cast<unsigned>(socket), h.type, name,
                no, lu(h.length));
    }
  } else if (cloud) {
    debug_log("<==cloudsock  %2d, %s\n", h.type, name);
  } else {
    debug_log("<==0x%08x %2d, %s\n", static_cast<unsigned>(socket), h.type, name);
  }

  if (session_) session_->on_received(socket);
  r.status = RecvStatus::kMessage;
  return r;
}

}  // namespace zc::protocol
