#include "relay/ts_dispatch.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/debug_log.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_tunnel.h"
#include "protocol/msg_types.h"

namespace zc::relay {
namespace {

using namespace zc::protocol;

std::mutex g_mu;
std::vector<std::string> g_lines;
void collect(const char* line) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_lines.emplace_back(line);
}

constexpr uint64_t kFrom = 0x5150;

class Entries : public TsTunnelEntries {
 public:
  Packet handle_rdp_data(Packet m, uint64_t f) override { return hit("data", m.bytes(), f); }
  void recv_rdp_ack(MsgBytes m, uint64_t f) override { hit("ack", m, f); }
  Packet handle_rdp_conn_requ(MsgBytes m, uint64_t f) override { return hit("conn_requ", m, f); }
  void handle_rdp_conn_resp(MsgBytes m, uint64_t f) override { hit("conn_resp", m, f); }
  Packet handle_rdp_disconn_requ(MsgBytes m, uint64_t f) override {
    return hit("disconn_requ", m, f);
  }
  void handle_rdp_disconn_resp(MsgBytes m, uint64_t f) override { hit("disconn_resp", m, f); }
  void on_error_resp(MsgBytes m) override { hit("error", m, kFrom); }

  std::vector<std::string> calls;
  size_t reply_size = 0;  // 0: no reply

 private:
  Packet hit(const char* what, MsgBytes m, uint64_t from) {
    calls.push_back(what);
    EXPECT_EQ(from, kFrom) << what;
    EXPECT_GE(m.size(), kMsgHeaderSize);
    if (!reply_size) return {};
    return new_packet(reply_size, CLD_MSG_RDP_DATA_ACK, {5, 0x77});
  }
};

class TsDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    log::set_callback(&collect);
    log::set_mode(log::kModeCallback);
  }
  void TearDown() override {
    log::set_mode(log::kModeOff);
    log::set_callback(nullptr);
  }
  bool dispatch(const Packet& m) {
    std::copy(m.data(), m.data() + m.size(), buffer_.begin());
    return on_ts_message(entries_, buffer_, m.size(), kFrom);
  }
  bool logged(const std::string& part) {
    for (const auto& l : g_lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  Entries entries_;
  std::array<uint8_t, kTsMaxMessage> buffer_{};
};

TEST_F(TsDispatch, EachTunnelTypeReachesItsEntryAndOnlyAnsweringOnesReply) {
  entries_.reply_size = 24;
  const uint8_t x[3] = {1, 2, 3};
  EXPECT_TRUE(dispatch(build_rdp_data(1, 0x42, 9, x)));
  // The request was a data message, so the ack type at offset 6 shows that the reply overwrote it.
  EXPECT_EQ(MsgReader(buffer_.data(), 24).u16(6), CLD_MSG_RDP_DATA_ACK);
  EXPECT_TRUE(logged("<<==== Recv from TS  65535, "));
  EXPECT_TRUE(logged("mid=0x42 seq_no=9"));
  EXPECT_TRUE(logged("====>> handle_Send to TS  "));
  // reply_size is still 24, but the ack entry returns void, so there is nothing to send.
  EXPECT_FALSE(dispatch(build_rdp_data_ack(1, 0x42, 3)));
  EXPECT_TRUE(dispatch(build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {1, 0x42}, {1, 2, 3, 0, 0})));
  EXPECT_FALSE(dispatch(build_rdp_conn(CLD_MSG_RDP_CONN_RESP, {1, 0x42}, {1, 2, 3, 4, 0})));
  EXPECT_TRUE(dispatch(build_rdp_disconn(CLD_MSG_RDP_DISCONN_REQU, {1, 0x42}, {2, 1, 1})));
  EXPECT_FALSE(dispatch(build_rdp_disconn(CLD_MSG_RDP_DISCONN_RESP, {1, 0x42}, {2, 1, 1})));
  EXPECT_FALSE(dispatch(new_packet(24, CLD_MSG_ERROR_RESP, {1, 0x42})));
  EXPECT_EQ(entries_.calls, (std::vector<std::string>{"data", "ack", "conn_requ", "conn_resp",
                                                      "disconn_requ", "disconn_resp", "error"}));
}

TEST_F(TsDispatch, UnhandledTypesAndRepliesTooLargeForTheRelayGoNowhere) {
  EXPECT_FALSE(dispatch(new_packet(24, CLD_MSG_HEARTBEAT_REQU, {1, 0x42})));
  EXPECT_TRUE(logged("not handled"));
  EXPECT_TRUE(entries_.calls.empty());
  // One byte more than the buffer holds: the entry still runs, but its reply is dropped.
  entries_.reply_size = kTsMaxMessage + 1;
  EXPECT_FALSE(dispatch(build_rdp_conn(CLD_MSG_RDP_CONN_REQU, {1, 0x42}, {1, 2, 3, 0, 0})));
  EXPECT_EQ(entries_.calls.size(), 1u);
  EXPECT_NE(MsgReader(buffer_.data(), 24).u16(6), CLD_MSG_RDP_DATA_ACK);
}

}  // namespace
}  // namespace zc::relay
