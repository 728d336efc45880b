// The cloud side of the catalogue: answer sizes and field places, and request
// parsers that refuse what is short.
#include <gtest/gtest.h>

#include "protocol/msg_cloud_answers.h"
#include "protocol/msg_cloud_requests.h"
#include "protocol/msg_ts.h"
#include "protocol/msg_types.h"
#include "protocol/wire.h"

namespace zc::protocol::cloud_side {
namespace {

// Hands the message's pointer and size to a reader, so m must live until the read is done; a
// temporary does so within one expression.
MsgReader rd(const Message& m) { return MsgReader(m.data(), m.size()); }

// Expected sizes are spelled out as fixed part plus texts. Login is 42 + 9 + 7 = 58: p, co, con,
// ph and e give 9, alice and pw give 7. The QR code answer stays at 66 for a 4-character code, as
// that field has a fixed width of 40.
TEST(CloudSideAnswers, SizesAndHeaders) {
  const HeaderIds to{7, 0x8000000000000009ull};
  const AccountConfigBytes cfg{};
  const UserInfoTexts info{1.5, "p", "co", "con", "ph", "e"};
  struct Case {
    Message m;
    uint16_t type;
    // Counts the whole message with its header, so a header-only answer has 20. The length field
    // in the header must hold the same number.
    size_t size;
  } cases[] = {
      {build_error_resp(to, 3), CLD_MSG_ERROR_RESP, 24},
      {build_cloud_resp(to, {{"127.0.0.1", 1}, {"127.0.0.2", 2}}), CLD_MSG_CLOUD_RESP,
       26 + 2 * 324},
      {build_login_resp(to, info, "alice", "pw"), CLD_MSG_LOGIN_RESP, 42 + 9 + 7},
      {build_download_user_resp(to, info), CLD_MSG_DOWNLOAD_USER_RESP, 42 + 9},
      {build_check_setting_resp(to, 1, 2), CLD_MSG_CHECK_SETTING_RESP, 44},
      {build_upload_logo_resp(to, 1), CLD_MSG_UPLOAD_LOGO_RESP, 28},
      {build_download_logo_resp(to, 1, "abc"), CLD_MSG_DOWNLOAD_LOGO_RESP, 35},
      {build_upload_user_resp(to, 1), CLD_MSG_UPLOAD_USER_RESP, 28},
      {build_check_applist_resp(to, {{1, 2, "A", 3, 4}}), CLD_MSG_CHECK_APPLIST_RESP, 22 + 72},
      {build_upload_app_resp(to, 0, 1, 2, 3), CLD_MSG_UPLOAD_APP_RESP, 48},
      {build_download_applist_resp(to, {{1, "A", 2, "xy"}, {3, "B", 4, "z"}}),
       CLD_MSG_DOWNLOAD_APPLIST_RESP, 22 + 2 * 60 + 3},
      {build_upload_appicon_resp(to, 1, 2), CLD_MSG_UPLOAD_APPICON_RESP, 36},
      {build_download_appicon_resp(to, 1, 2, "png"), CLD_MSG_DOWNLOAD_APPICON_RESP, 43},
      {build_header_only(CLD_MSG_POST_IPPORT_RESP, to), CLD_MSG_POST_IPPORT_RESP, 20},
      {build_server_id_resp(to, {1, 2, 3}), CLD_MSG_SERVER_ID_RESP, 22 + 24},
      {build_remote_ipport_resp(to, "f", "n", 5, {{"1.2.3.4", 5}}), CLD_MSG_REMOTE_IPPORT_RESP,
       89 + 18},
      {build_check_version_resp(to, {1, 2, 3, 4}, "v1"), CLD_MSG_CHECK_VERSION_RESP, 36},
      {build_get_qrcode_resp(to, 1, 1, "CODE"), CLD_MSG_GET_QRCODE_RESP, 66},
      {build_verify_qrcode_resp(to, 1), CLD_MSG_VERIFY_QRCODE_RESP, 21},
      {build_qrcode_isverified_resp(to, 2, "bob", "pw"), CLD_MSG_QRCODE_ISVERIFIED_RESP, 30},
      {build_realapp_by_app_resp(to, 1, 2, 3, cfg), CLD_MSG_REALAPP_BY_APP_RESP, 196},
      {build_trans_server_resp(to, "127.0.0.1", 9), CLD_MSG_TRANS_SERVER_RESP, 40},
  };
  for (const auto& c : cases) {
    auto r = rd(c.m);
    const MsgHeader h = read_header(r);
    EXPECT_EQ(c.m.size(), c.size) << msg_name(c.type);
    EXPECT_EQ(h.flag, cld_msg_header_flag);
    EXPECT_EQ(h.length, c.size) << msg_name(c.type);
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.user_id, to.user_id);
    EXPECT_EQ(h.machine_id, to.machine_id);
  }
}

// Reads by literal offset, without the library's parsers, so a mistake shared by a builder and its
// parser still shows.
TEST(CloudSideAnswers, FieldPlaces) {
  auto up = build_upload_app_resp({}, 0, 0x1111, 0x2222, 3.5);
  EXPECT_EQ(rd(up).u32(20), 0u);
  EXPECT_EQ(rd(up).u64(24), 0x1111u);
  EXPECT_EQ(rd(up).u64(32), 0x2222u);
  EXPECT_EQ(rd(up).f64(40), 3.5);
  // The provisional id is for kind 0 only.
  EXPECT_EQ(rd(build_upload_app_resp({}, 1, 0x1111, 0x2222, 3.5)).u64(24), 0u);

  // Two 60-byte entries end at 22 + 120 = 142, and the files follow without a gap.
  auto dl = build_download_applist_resp({}, {{1, "A", 2, "xy"}, {3, "B", 4, "z"}});
  EXPECT_EQ(std::string(rd(dl).bytes(142, 3)), "xyz");
  // The size of the second file: its entry starts at 22 + 60 = 82 and the size field lies 56 bytes
  // in, at 138.
  EXPECT_EQ(rd(dl).u32(22 + 60 + 56), 1u);

  // Empty texts have length zero and take no room, so p, e and u stand next to each other from 42.
  // The length at 38 is the user's.
  auto login = build_login_resp({}, {1.5, "p", "", "", "", "e"}, "u", "");
  EXPECT_EQ(rd(login).f64(20), 1.5);
  EXPECT_EQ(rd(login).u16(38), 1u);
  EXPECT_EQ(std::string(rd(login).bytes(42, 3)), "peu");

  // Texts are cut to their fields.
  auto rip = build_remote_ipport_resp({}, "0123456789AB", std::string(60, 'n'), 1, {});
  // Twelve characters become nine, and sixty become fifty on the next line. Uncut, the first would
  // run into the name at 29 and the second into the machine id at 79.
  EXPECT_EQ(rd(rip).text(20, 9), "012345678");
  EXPECT_EQ(rd(rip).text(29, 50), std::string(50, 'n'));
}

// Builds a request with a filled header and zeros elsewhere. Its counts and lengths are therefore
// zero, which lets it parse at the smallest size of its type. The size must cover at least the
// header.
Message request(uint16_t type, size_t size) {
  Message m(size, 0);
  MsgWriter w(m.data(), m.size());
  write_header(w, {cld_msg_header_flag, static_cast<uint32_t>(size), type, 0, 0});
  return m;
}

// The sizes in the table are the smallest the parsers accept. A zeroed request must pass at that
// size, fail one byte shorter, and fail at the right size under another type.
TEST(CloudSideRequests, RefuseShortMessagesAndCountsPastTheEnd) {
  struct Case {
    uint16_t type;
    size_t size;
    // A plain function pointer is enough, as the lambdas capture nothing.
    bool (*parse)(MsgBytes);
  } cases[] = {
      {CLD_MSG_CLOUD_REQU, 94, [](MsgBytes m) { return parse_cloud_requ(m).has_value(); }},
      {CLD_MSG_LOGIN_REQU, 153, [](MsgBytes m) { return parse_login_requ(m).has_value(); }},
      {CLD_MSG_VERIFY_QRCODE_REQU, 135,
       [](MsgBytes m) { return parse_verify_qrcode_requ(m).has_value(); }},
      {CLD_MSG_QRCODE_ISVERIFIED_REQU, 66,
       [](MsgBytes m) { return parse_qrcode_isverified_requ(m).has_value(); }},
      {CLD_MSG_GET_QRCODE_REQU, 23,
       [](MsgBytes m) { return parse_get_qrcode_requ(m).has_value(); }},
      {CLD_MSG_POST_IPPORT_REQU, 24,
       [](MsgBytes m) { return parse_post_ipport_requ(m).has_value(); }},
      {CLD_MSG_REMOTE_IPPORT_REQU, 30,
       [](MsgBytes m) { return parse_remote_ipport_requ(m).has_value(); }},
      {CLD_MSG_HEARTBEAT_REQU, 36, [](MsgBytes m) { return parse_heartbeat_requ(m).has_value(); }},
      {CLD_MSG_UPLOAD_LOGO_REQU, 24,
       [](MsgBytes m) { return parse_upload_logo_requ(m).has_value(); }},
      {CLD_MSG_UPLOAD_USER_REQU, 30,
       [](MsgBytes m) { return parse_upload_user_requ(m).has_value(); }},
      {CLD_MSG_UPLOAD_APP_REQU, 76,
       [](MsgBytes m) { return parse_upload_app_requ(m).has_value(); }},
      {CLD_MSG_DOWNLOAD_APPLIST_REQU, 22,
       [](MsgBytes m) { return parse_download_applist_requ(m).has_value(); }},
      {CLD_MSG_UPLOAD_APPICON_REQU, 32,
       [](MsgBytes m) { return parse_upload_appicon_requ(m).has_value(); }},
      {CLD_MSG_POST_ACCOUNT_CFG_REQU, 172,
       [](MsgBytes m) { return parse_post_account_cfg_requ(m).has_value(); }},
      {CLD_MSG_USER_LOG_REQU, 36, [](MsgBytes m) { return parse_user_log_requ(m).has_value(); }},
      {CLD_MSG_RDP_CONN_REQU, 36, [](MsgBytes m) { return tunnel_destination(m).has_value(); }},
  };
  for (const auto& c : cases) {
    Message m = request(c.type, c.size);
    EXPECT_TRUE(c.parse(m)) << msg_name(c.type);
    // Shortens the bytes alone; the header keeps the old length.
    m.pop_back();
    EXPECT_FALSE(c.parse(m)) << msg_name(c.type) << " one byte short";
    // Type 1 serves as the wrong type, and 3 for a row whose own type is 1.
    Message wrong = request(c.type == 1 ? 3 : 1, c.size);
    EXPECT_FALSE(c.parse(wrong)) << msg_name(c.type) << " of another type";
  }
  // A count or size one past the data is short.
  Message ip = request(CLD_MSG_POST_IPPORT_REQU, 24 + 18);
  // The message has room for one 18-byte address. Two are refused, and the same bytes with the
  // count set to 1 parse, so it is the count that decides.
  MsgWriter(ip.data(), ip.size()).u16(22, 2);
  EXPECT_FALSE(parse_post_ipport_requ(ip));
  MsgWriter(ip.data(), ip.size()).u16(22, 1);
  EXPECT_EQ(parse_post_ipport_requ(ip)->addresses.size(), 1u);
  Message app = request(CLD_MSG_UPLOAD_APP_REQU, 77 + 4);
  // The message is 5 bytes longer than the smallest one, 76, so a size of 6 is one too many. With
  // 0xFFFFFFFF a 32-bit sum would wrap to 75 and seem to fit.
  MsgWriter(app.data(), app.size()).u32(72, 6);
  EXPECT_FALSE(parse_upload_app_requ(app));
  MsgWriter(app.data(), app.size()).u32(72, 0xFFFFFFFF);
  EXPECT_FALSE(parse_upload_app_requ(app));
  Message user = request(CLD_MSG_UPLOAD_USER_REQU, 31 + 4);
  // Five bytes follow the lengths, and the length at 28 asks for 65535.
  MsgWriter(user.data(), user.size()).u16(28, 0xFFFF);
  EXPECT_FALSE(parse_upload_user_requ(user));
}

// Data goes by the machine id in the header at 12. A connection request goes by the id at 28,
// while its response and both disconnect messages go by the one at 20.
TEST(CloudSideRequests, TunnelDestinationFollowsTheRelayKeyRules) {
  Message data = request(CLD_MSG_RDP_DATA, 30);
  MsgWriter(data.data(), data.size()).u64(12, 0xAA);
  EXPECT_EQ(tunnel_destination(data), 0xAAu);
  Message conn = request(CLD_MSG_RDP_CONN_REQU, 48);
  MsgWriter(conn.data(), conn.size()).u64(28, 0xBB);
  EXPECT_EQ(tunnel_destination(conn), 0xBBu);
  for (uint16_t t : {CLD_MSG_RDP_CONN_RESP, CLD_MSG_RDP_DISCONN_REQU, CLD_MSG_RDP_DISCONN_RESP}) {
    // The header's machine id is zero here, so 0xCC can come from the body alone.
    Message m = request(t, 48);
    MsgWriter(m.data(), m.size()).u64(20, 0xCC);
    EXPECT_EQ(tunnel_destination(m), 0xCCu);
  }
  // A speed test request yields no destination, though it is long enough to hold a header.
  EXPECT_FALSE(tunnel_destination(request(CLD_MSG_SPEED_TEST_REQU, 24)));
}

TEST(TsMessages, RoundTripsAndSizes) {
  EXPECT_EQ(build_ts_challenge(5).size(), kTsChallengeSize);
  EXPECT_EQ(parse_ts_challenge(build_ts_challenge(0xDEADBEEF)), 0xDEADBEEFu);
  TsLogin l{1, 1, 7, 0x8000000000000001ull, std::string(32, 'a')};
  auto m = build_ts_login(l);
  ASSERT_EQ(m.size(), kTsLoginSize);
  auto back = parse_ts_login(m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->machine_id, l.machine_id);
  EXPECT_EQ(back->answer, l.answer);
  EXPECT_EQ(rd(m).u64(12), l.machine_id);  // the own machine id in the header
  // Comes after the raw read above, since it changes m.
  m.pop_back();
  EXPECT_FALSE(parse_ts_login(m));
  // The braces fill the peer's values in order, so the key is the last one, 5.
  auto peer = build_ts_peer(TS_MSG_PEER_RESP, 1, 2, {3, 4, 5});
  ASSERT_EQ(peer.size(), kTsPeerSize);
  EXPECT_EQ(parse_ts_peer(peer)->key, 5u);
  EXPECT_EQ(parse_ts_peer_close(build_ts_peer_close(9)), 9u);
  EXPECT_EQ(build_ts_keepalive(1).size(), kMsgHeaderSize);
  // The upper half of the id, 0xFFFFFFFF, is dropped and the low part, 7, stays as the key.
  EXPECT_EQ(ts_key_of(0xFFFFFFFF00000007ull), 7u);
}

}  // namespace
}  // namespace zc::protocol::cloud_side
