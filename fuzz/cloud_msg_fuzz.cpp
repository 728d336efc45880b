// Feeds arbitrary bytes to recv_packet, as a stream that becomes readable in
// pieces, and every received message (and the raw input) to every parser;
// received messages are sent back out through send_packet with a relay.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "log/debug_log.h"
#include "platform/clock.h"
#include "protocol/catalogue.h"
#include "protocol/frame.h"

namespace {

using namespace zc::protocol;

// Microseconds, judging by the step in wait_io. It is not reset between inputs, so time never runs
// backwards within the process.
std::atomic<uint64_t> g_now{1'000'000};
uint64_t fake_now() { return g_now.load(std::memory_order_relaxed); }

// A stream over the input: `step` more bytes become readable on every wait.
class InputStream : public FrameStream {
 public:
  // The first visible part is clamped to the input, which sets up the invariant pos_ <= visible_
  // <= size_ that the subtractions below depend on.
  InputStream(const uint8_t* data, size_t size, size_t first, size_t step)
      : data_(data), size_(size), visible_(first < size ? first : size), step_(step) {}

  int readable_bytes(int) override { return static_cast<int>(visible_ - pos_); }
  int recv(int, void* buf, int len) override {
    // A negative len turns into a huge size here and is caught by the trap as well.
    size_t n = static_cast<size_t>(len);
    if (n > visible_ - pos_) __builtin_trap();  // would wait forever on a real socket
    std::memcpy(buf, data_ + pos_, n);
    pos_ += n;
    return len;
  }
  // Accepts just over half of each request, so the caller has to loop over partial sends: 10 bytes
  // go out as 6, 3 and 1. A length of 0 returns 0.
  int send(int, const void*, int len) override { return len / 2 + 1 > len ? len : len / 2 + 1; }
  int state(int) override { return kSocketConnected; }
  void wait_io(int, uint32_t max_ms) override {
    // Each millisecond asked for counts as 50, so timeouts expire without real waiting.
    g_now.fetch_add(uint64_t{max_ms} * 1000 * 50, std::memory_order_relaxed);
    // Comparing with the remainder keeps visible_ within size_: with 90 of 100 visible and a step
    // of 20, it becomes 100.
    visible_ = step_ < size_ - visible_ ? visible_ + step_ : size_;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t visible_;
  size_t pos_ = 0;
  size_t step_;
};

// Names socket 1 as the cloud socket, while the fuzz body uses 0 or 1, so both kinds of socket are
// exercised.
class Session : public FrameSession {
 public:
  int cloud_socket() const override { return 1; }
  void on_received(int) override {}
};

// The answers are bits of the machine id and message size, so the input steers the relay choice.
// Machine 5, for example, has a ready peer and uses the trans path.
class Relay : public RelayPath {
 public:
  bool peer_ready(uint64_t machine) override { return machine & 1; }
  bool relay_send(MsgBytes m, uint64_t machine) override { return (m.size() ^ machine) & 2; }
  bool use_trans_path(uint64_t machine) override { return machine & 4; }
};

// Every parser gets the same bytes whatever their type, so each also meets messages meant for
// another. Results are dropped; only crashes and bad reads matter.
void parse_all(MsgBytes m) {
  (void)parse_error_resp(m);
  (void)parse_cloud_resp(m);
  (void)parse_login_resp(m);
  (void)parse_heartbeat_requ(m);
  (void)parse_check_version_resp(m);
  (void)parse_get_qrcode_resp(m);
  (void)parse_verify_qrcode_resp(m);
  (void)parse_qrcode_isverified_resp(m);
  (void)parse_server_id_resp(m);
  (void)parse_remote_ipport_resp(m);
  (void)parse_realapp_by_app_resp(m);
  (void)parse_trans_server_resp(m);
  (void)parse_check_setting_resp(m);
  (void)parse_upload_logo_resp(m);
  (void)parse_upload_user_resp(m);
  (void)parse_download_logo_resp(m);
  (void)parse_download_user_resp(m);
  (void)parse_check_applist_resp(m);
  (void)parse_upload_app_resp(m);
  (void)parse_download_applist_resp(m);
  (void)parse_upload_appicon_resp(m);
  (void)parse_download_appicon_resp(m);
  (void)parse_speed_test(m);
  (void)parse_rdp_conn(m);
  (void)parse_rdp_disconn(m);
  (void)parse_rdp_data(m);
  (void)parse_rdp_data_ack(m);
}

void drop_line(const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    zc::platform::set_clock_source(&fake_now);
    zc::log::set_callback(&drop_line);
    zc::log::set_mode(zc::log::kModeCallback);  // format every line, write none
    return true;
  }();
  (void)once;
  if (size < 2) return 0;

  // An exact-size copy, so that a read past the input is caught.
  std::vector<uint8_t> raw(data + 2, data + size);
  parse_all({raw.data(), raw.size()});

  // Up to 1020 bytes are visible at first, then 1 to 256 more per wait. The added 1 guarantees
  // progress when the second byte is 0.
  InputStream stream(raw.data(), raw.size(), size_t{data[0]} * 4, size_t{data[1]} + 1);
  InputStream sink(nullptr, 0, 0, 0);
  Session session;
  Relay relay;
  Framer framer(stream, &session);
  Framer sender(sink, &session, &relay);
  const int socket = data[0] & 1;
  // The cap bounds the run even if the framer keeps reporting nothing.
  for (int i = 0; i < 64; ++i) {
    RecvResult r = framer.recv_packet(socket);
    if (r.status == RecvStatus::kMessage) {
      parse_all(r.packet.bytes());
      // The second input byte decides whether the message leaves on the socket it came from or on
      // the other one.
      sender.send_packet(socket ^ (data[1] & 1), r.packet);
    } else if (r.status == RecvStatus::kCloseSocket) {
      break;
    } else if (r.status == RecvStatus::kNothing) {
      // Everything is visible and nothing was consumed, so more waiting would reveal no new bytes.
      // An empty input stops here too.
      if (stream.readable_bytes(socket) == static_cast<int>(raw.size())) break;
      stream.wait_io(socket, 1);
    }
  }
  return 0;
}
