// Every builder against the layout: size, header, the fields it writes, and
// zeros everywhere else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "log_capture.h"
#include "protocol/catalogue.h"

namespace zc::protocol::test {
namespace {

// No two bytes are alike, so a swapped, shifted or shortened id cannot match by chance.
constexpr MsgIds kIds{0x01020304, 0x1122334455667788};

// An integer expected at a byte offset from the packet's start, low byte first. {22, 4, 0xA1} asks
// for A1 00 00 00 in bytes 22 to 25.
struct Field {
  size_t off;
  size_t width;  // 1, 2, 4 or 8
  uint64_t value;
};
// Text or raw data expected at an offset. {30, "alice", 32} asks for five letters and then 27
// zeros, so leftovers behind a short text are caught too.
struct Bytes {
  size_t off;
  std::string value;  // compared over `width` bytes, zero-padded
  size_t width;
};
// One built packet with what it must contain. Sizes and offsets count the 20-byte header, so the
// first body field sits at 20. Bytes named in neither list must be zero.
struct BuilderCase {
  const char* name;
  Packet msg;
  size_t size;
  uint16_t type;
  MsgIds ids;
  std::vector<Field> fields;
  std::vector<Bytes> bytes;
};

std::vector<uint8_t> bytes_vec(const char* s, size_t n) { return {s, s + n}; }
// The view does not own its bytes, so the string must outlive it.
ByteView view(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const std::string kFile5 = "PNG\x01\x02";
const std::string kFile3 = "a=1";
// The length is given because the data starts with a zero byte, which would otherwise end the
// string at once.
const std::string kData3 = std::string("\x00\x07\x09", 3);
const std::string kData2000(2000, 'd');
// Each slot holds 16 bytes. The longest address has 15 characters and its terminator, so it fills
// the slot exactly.
const char kAddrs[3][16] = {"192.168.1.20", "10.0.0.7", "255.255.255.255"};
const uint64_t kAppIds[2] = {0xA1, 0xA2};

AccountConfig account() {
  AccountConfig c{};
  c.SameAccount = 1;
  std::memcpy(c.AccountName, "admin", 5);
  std::memset(c.AccountPass, 'p', sizeof c.AccountPass);  // full field, no terminator
  return c;
}

// Builds every packet up front, one row per message or variant. The expected numbers are written
// out by hand instead of being taken from the catalogue's structures, so a changed layout shows up
// as a failure.
std::vector<BuilderCase> builder_cases() {
  const LoginIdentity id{1, {0xA1, 0xB2}, "alice", "secret"};
  const std::string long_user(40, 'u'), long_password(33, 'w');
  const LoginIdentity long_id{3, {0, 0}, long_user, long_password};
  const std::string long_name(60, 'n');
  std::vector<BuilderCase> v;
  v.push_back({"CLOUD_REQU",
               build_cloud_requ(kIds, id),
               94,
               CLD_MSG_CLOUD_REQU,
               kIds,
               {{20, 2, 1}, {22, 4, 0xA1}, {26, 4, 0xB2}},
               {{30, "alice", 32}, {62, "secret", 32}}});
  // Each text is longer than its field and is cut to the full width with no terminator: 40 to 32,
  // 33 to 32, 12 to 9 and 60 to 50 characters. The total stays 103 + 50 = 153.
  v.push_back({"LOGIN_REQU cut texts",
               build_login_requ(kIds, long_id, "0123456789ab", long_name),
               153,
               CLD_MSG_LOGIN_REQU,
               kIds,
               {{20, 2, 3}},
               {{30, std::string(32, 'u'), 32},
                {62, std::string(32, 'w'), 32},
                {94, "012345678", 9},
                {103, std::string(50, 'n'), 50}}});
  // Only the 45-character code is cut, to 40. The two short texts are padded with zeros to 9 and
  // 50 bytes.
  v.push_back({"VERIFY_QRCODE_REQU",
               build_verify_qrcode_requ(
                   kIds, {2, {7, 8}, 0xC0DE, 1, 5, std::string(45, 'q'), "fp", "host"}),
               135,
               CLD_MSG_VERIFY_QRCODE_REQU,
               kIds,
               {{20, 2, 2}, {22, 4, 7}, {26, 4, 8}, {30, 4, 0xC0DE}, {34, 1, 1}, {35, 1, 5}},
               {{36, std::string(40, 'q'), 40}, {76, "fp", 9}, {85, "host", 50}}});
  v.push_back({"QRCODE_ISVERIFIED_REQU",
               build_qrcode_isverified_requ(kIds, 2, 0xC0DE, "code"),
               66,
               CLD_MSG_QRCODE_ISVERIFIED_REQU,
               kIds,
               {{20, 2, 2}, {22, 4, 0xC0DE}},
               {{26, "code", 40}}});
  v.push_back({"GET_QRCODE_REQU",
               build_get_qrcode_requ(kIds, 2, 1),
               23,
               CLD_MSG_GET_QRCODE_REQU,
               kIds,
               {{20, 2, 2}, {22, 1, 1}},
               {}});
  // With a count of 0 the address pointer may be null. The packet ends after the count, and the
  // port 4000 appears nowhere in it.
  v.push_back({"POST_IPPORT_REQU 0",
               build_post_ipport_requ(kIds, 1, nullptr, 0, 4000),
               24,
               CLD_MSG_POST_IPPORT_REQU,
               kIds,
               {{20, 2, 1}, {22, 2, 0}},
               {}});
  // Each entry takes 18 bytes, 16 for the address and 2 for the port, so the size is 24 + 3 * 18 =
  // 78. The single port argument is repeated in every entry.
  v.push_back({"POST_IPPORT_REQU 3",
               build_post_ipport_requ(kIds, 1, kAddrs, 3, 4000),
               78,
               CLD_MSG_POST_IPPORT_REQU,
               kIds,
               {{20, 2, 1}, {22, 2, 3}, {40, 2, 4000}, {58, 2, 4000}, {76, 2, 4000}},
               {{24, "192.168.1.20", 16}, {42, "10.0.0.7", 16}, {60, "255.255.255.255", 16}}});
  for (uint16_t t : {CLD_MSG_SERVER_ID_REQU, CLD_MSG_CHECK_SETTING_REQU, CLD_MSG_DOWNLOAD_LOGO_REQU,
                     CLD_MSG_DOWNLOAD_USER_REQU, CLD_MSG_LOGOFF_REQU, CLD_MSG_HEARTBEAT_RESP}) {
    // These messages have no body, so the row checks the header alone and takes its label from
    // msg_name.
    v.push_back({msg_name(t), build_header_only(t, kIds), 20, t, kIds, {}, {}});
  }
  v.push_back({"CHECK_VERSION_REQU",
               build_check_version_requ(kIds, 1),
               22,
               CLD_MSG_CHECK_VERSION_REQU,
               kIds,
               {{20, 2, 1}},
               {}});
  v.push_back({"CHECK_APPLIST_REQU",
               build_check_applist_requ(kIds, 0),
               22,
               CLD_MSG_CHECK_APPLIST_REQU,
               kIds,
               {{20, 2, 0}},
               {}});
  v.push_back({"TRANS_SERVER_REQU",
               build_trans_server_requ(kIds, 0x1234),
               22,
               CLD_MSG_TRANS_SERVER_REQU,
               kIds,
               {{20, 2, 0x1234}},
               {}});
  // The top bit of the 64-bit value is set, so narrowing it to 32 bits on the way would show.
  v.push_back({"REMOTE_IPPORT_REQU",
               build_remote_ipport_requ(kIds, 1, 0x8000000000000042),
               30,
               CLD_MSG_REMOTE_IPPORT_REQU,
               kIds,
               {{20, 2, 1}, {22, 8, 0x8000000000000042}},
               {}});
  v.push_back({"REALAPP_BY_APP_REQU",
               build_realapp_by_app_requ(kIds, 0xABCDEF),
               28,
               CLD_MSG_REALAPP_BY_APP_REQU,
               kIds,
               {{20, 8, 0xABCDEF}},
               {}});
  v.push_back({"DOWNLOAD_APPICON_REQU",
               build_download_appicon_requ(kIds, 0xABCDEF),
               28,
               CLD_MSG_DOWNLOAD_APPICON_REQU,
               kIds,
               {{20, 8, 0xABCDEF}},
               {}});
  // The count at offset 20 comes from the length of the array passed in: 22 + 2 * 8 = 38 bytes.
  v.push_back({"DOWNLOAD_APPLIST_REQU",
               build_download_applist_requ(kIds, kAppIds),
               38,
               CLD_MSG_DOWNLOAD_APPLIST_REQU,
               kIds,
               {{20, 2, 2}, {22, 8, 0xA1}, {30, 8, 0xA2}},
               {}});
  // The length field says 5, yet the packet has room for 6 bytes of data: 24 + 5 + 1 = 30. The
  // width of 6 checks that the extra last byte is zero.
  v.push_back({"UPLOAD_LOGO_REQU",
               build_upload_logo_requ(kIds, view(kFile5)),
               30,
               CLD_MSG_UPLOAD_LOGO_REQU,
               kIds,
               {{20, 4, 5}},
               {{24, kFile5, 6}}});
  // Five lengths come first, then the texts run together without separators. They add up to 1 + 2
  // + 3 + 2 + 3 = 11, and one closing zero byte makes 30 + 11 + 1 = 42.
  v.push_back({"UPLOAD_USER_REQU",
               build_upload_user_requ(kIds, {"P", "Co", "Ctc", "Ph", "e@x"}),
               42,
               CLD_MSG_UPLOAD_USER_REQU,
               kIds,
               {{20, 2, 1}, {22, 2, 2}, {24, 2, 3}, {26, 2, 2}, {28, 2, 3}},
               {{30, "PCoCtcPhe@x", 12}}});
  v.push_back({"UPLOAD_APP_REQU kind 0",
               build_upload_app_requ(kIds, kUploadAppNew, 0x77, "Word", view(kFile3)),
               80,
               CLD_MSG_UPLOAD_APP_REQU,
               kIds,
               {{20, 4, 0}, {24, 8, 0x77}, {72, 4, 3}},
               {{32, "Word", 40}, {76, kFile3, 4}}});
  // Without a name or file the closing zero byte remains, giving 76 + 1 = 77. The name field and
  // that byte are left to the check for zeros.
  v.push_back({"UPLOAD_APP_REQU kind 2",
               build_upload_app_requ(kIds, kUploadAppDeleted, 0x77, "", {}),
               77,
               CLD_MSG_UPLOAD_APP_REQU,
               kIds,
               {{20, 4, 2}, {24, 8, 0x77}, {72, 4, 0}},
               {}});
  v.push_back({"UPLOAD_APPICON_REQU",
               build_upload_appicon_requ(kIds, 0x77, view(kFile5)),
               38,
               CLD_MSG_UPLOAD_APPICON_REQU,
               kIds,
               {{20, 8, 0x77}, {28, 4, 5}},
               {{32, kFile5, 6}}});
  // The password fills all 100 bytes of its field, so a builder that kept the last byte for a
  // terminator would fail here.
  v.push_back({"POST_ACCOUNT_CFG_REQU",
               build_post_account_cfg_requ(kIds, account()),
               172,
               CLD_MSG_POST_ACCOUNT_CFG_REQU,
               kIds,
               {{20, 2, 1}},
               {{22, "admin", 50}, {72, std::string(100, 'p'), 100}}});
  // The data begins with a zero byte, so a builder that treated it as text would copy nothing. Its
  // size is 36 + 3 + 1 = 40.
  v.push_back({"USER_LOG_REQU",
               build_user_log_requ(kIds, {5, 1, 6, 0x11, 0x22, view(kData3)}),
               40,
               CLD_MSG_USER_LOG_REQU,
               kIds,
               {{20, 2, 5}, {22, 2, 1}, {24, 2, 6}, {26, 4, 0x11}, {30, 4, 0x22}, {34, 2, 3}},
               {{36, kData3, 4}}});
  // heartbeat_order does not keep the argument order: 1, 2, 3, 4 go out as 4, 1, 3, 2, the "d a c
  // b" of the name.
  v.push_back({"HEARTBEAT_REQU d a c b",
               build_heartbeat_requ(kIds, heartbeat_order(1, 2, 3, 4)),
               36,
               CLD_MSG_HEARTBEAT_REQU,
               kIds,
               {{20, 4, 4}, {24, 4, 1}, {28, 4, 3}, {32, 4, 2}},
               {}});
  v.push_back({"SPEED_TEST_REQU",
               build_speed_test_requ({9, 0x8000000000000005}, 3),
               24,
               CLD_MSG_SPEED_TEST_REQU,
               {9, 0x8000000000000005},
               {{20, 4, 3}},
               {}});
  v.push_back({"RDP_CONN_REQU",
               build_rdp_conn(CLD_MSG_RDP_CONN_REQU, kIds, {0x10, 0x20, 0x30, 0, 0}),
               48,
               CLD_MSG_RDP_CONN_REQU,
               kIds,
               {{20, 8, 0x10}, {28, 8, 0x20}, {36, 4, 0x30}, {40, 4, 0}, {44, 4, 0}},
               {}});
  v.push_back({"RDP_CONN_RESP",
               build_rdp_conn(CLD_MSG_RDP_CONN_RESP, kIds, {0x10, 0x20, 0x30, 0x40, 0x50}),
               48,
               CLD_MSG_RDP_CONN_RESP,
               kIds,
               {{20, 8, 0x10}, {28, 8, 0x20}, {36, 4, 0x30}, {40, 4, 0x40}, {44, 4, 0x50}},
               {}});
  v.push_back({"RDP_DISCONN_REQU",
               build_rdp_disconn(CLD_MSG_RDP_DISCONN_REQU, kIds, {0x10, 0x21, 0x22}),
               36,
               CLD_MSG_RDP_DISCONN_REQU,
               kIds,
               {{20, 8, 0x10}, {28, 4, 0x21}, {32, 4, 0x22}},
               {}});
  // The response uses the same layout as the request. The last two values are swapped here so that
  // the rows differ.
  v.push_back({"RDP_DISCONN_RESP",
               build_rdp_disconn(CLD_MSG_RDP_DISCONN_RESP, kIds, {0x10, 0x22, 0x21}),
               36,
               CLD_MSG_RDP_DISCONN_RESP,
               kIds,
               {{20, 8, 0x10}, {28, 4, 0x22}, {32, 4, 0x21}},
               {}});
  // Unlike the uploads, this message has no closing zero byte: 24 + 2000 = 2024. It also has no
  // length field, and the ids come as separate arguments.
  v.push_back({"RDP_DATA 2000",
               build_rdp_data(0x61, 0x62, 0x63, view(kData2000)),
               2024,
               CLD_MSG_RDP_DATA,
               {0x61, 0x62},
               {{20, 4, 0x63}},
               {{24, kData2000, 2000}}});
  v.push_back({"RDP_DATA_ACK",
               build_rdp_data_ack(0x61, 0x62, 0x64),
               24,
               CLD_MSG_RDP_DATA_ACK,
               {0x61, 0x62},
               {{20, 4, 0x64}},
               {}});
  return v;
}

// Reads the header back, compares the listed fields and texts, and then requires zero in every
// byte that no row entry claimed. A builder that writes to a wrong offset therefore fails even if
// the row does not mention that offset.
TEST(CatalogueBuild, SizesFieldsAndZeroElsewhere) {
  for (const BuilderCase& c : builder_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.msg);
    // Must stop the test on a mismatch, since the loops below index by the expected size.
    ASSERT_EQ(c.msg.size(), c.size);
    MsgReader r = c.msg.reader();
    const MsgHeader h = read_header(r);
    EXPECT_EQ(h.flag, 0x90EB);
    EXPECT_EQ(h.length, c.size);
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.user_id, c.ids.user_id);
    EXPECT_EQ(h.machine_id, c.ids.machine_id);

    std::vector<bool> covered(c.size, false);
    // The header was compared above, so its bytes are exempt from the check for zeros.
    for (size_t i = 0; i < kMsgHeaderSize; ++i) covered[i] = true;
    for (const Field& f : c.fields) {
      uint64_t v = 0;
      // Goes from the highest byte down to rebuild a low-byte-first number. For bytes 34 12, v
      // becomes 0x12 and then 0x1234. Testing before the decrement lets the unsigned index stop at
      // 0.
      for (size_t i = f.width; i-- > 0;) v = (v << 8) | c.msg.data()[f.off + i];
      EXPECT_EQ(v, f.value) << "field at " << f.off;
      for (size_t i = 0; i < f.width; ++i) covered[f.off + i] = true;
    }
    for (const Bytes& b : c.bytes) {
      std::string want = b.value;
      // Pads the expected value with zeros to the field's width, so the comparison covers the
      // padding as well.
      want.resize(b.width, '\0');
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.msg.data()) + b.off, b.width), want)
          << "bytes at " << b.off;
      for (size_t i = 0; i < b.width; ++i) covered[b.off + i] = true;
    }
    for (size_t i = 0; i < c.size; ++i) {
      if (!covered[i]) {
        EXPECT_EQ(c.msg.data()[i], 0) << "byte " << i;
      }
    }
  }
}

// Covers both ends of the size range: zero and one byte above the maximum are refused, while the
// maximum itself, 16777216, is accepted. Of the three refusals only the two made directly through
// new_packet appear in the expected log. The list is compared whole, so an extra line would fail
// too.
TEST(CatalogueBuild, RefusedMessages) {
  LogCapture log;
  EXPECT_FALSE(new_packet(0, CLD_MSG_HEARTBEAT_REQU));
  EXPECT_FALSE(build_rdp_data(1, 2, 3, std::vector<uint8_t>(kRdpDataMax + 1)));
  EXPECT_FALSE(new_packet(kMaxMessageSize + 1, CLD_MSG_UPLOAD_APP_REQU));
  EXPECT_TRUE(new_packet(kMaxMessageSize, CLD_MSG_UPLOAD_APP_REQU));
  EXPECT_EQ(
      LogCapture::lines(),
      (std::vector<std::string>{
          "new_packet size is zero, msg_type=33,CLD_MSG_HEARTBEAT_REQU\n",
          "new_packet size is too large, size=16777217 msg_type=19,CLD_MSG_UPLOAD_APP_REQU\n"}));
}

// Starts from a heartbeat with empty ids and values, then refreshes it. The data pointer must stay
// the same and the bytes must equal those of a newly built packet, so a field the refresh forgot
// would show as a difference.
TEST(CatalogueBuild, HeartbeatRefreshKeepsTheBlock) {
  Packet hb = build_heartbeat_requ({}, {});
  const uint8_t* block = hb.data();
  refresh_heartbeat_requ(hb, kIds, heartbeat_order(1, 2, 3, 4));
  EXPECT_EQ(hb.data(), block);
  // The second packet is a temporary that lives until the end of this statement, long enough for
  // bytes_vec to copy its 36 bytes.
  EXPECT_EQ(bytes_vec(reinterpret_cast<const char*>(hb.data()), hb.size()),
            bytes_vec(reinterpret_cast<const char*>(
                          build_heartbeat_requ(kIds, heartbeat_order(1, 2, 3, 4)).data()),
                      36));
}

// The known codes are sparse and reach both ends of the 16-bit range, 0 and 65535. The unknown
// ones include direct neighbours, 59 after 58 and 4097 after 4096, so a lookup that accepts whole
// ranges would fail.
TEST(CatalogueNames, LookupByCode) {
  const struct {
    uint16_t type;
    const char* name;
  } cases[] = {
      {0, "CLD_MSG_ERROR_RESP"},       {58, "CLD_MSG_POST_ACCOUNT_CFG_RESP"},
      {4096, "CLD_MSG_USER_LOG_REQU"}, {65288, "CLD_MSG_SPEED_TEST_RESP"},
      {65535, "CLD_MSG_RDP_DATA"},     {59, "unknown message type"},
      {4097, "unknown message type"},  {65286, "unknown message type"},
      {5, "unknown message type"},
  };
  for (const auto& c : cases) EXPECT_STREQ(msg_name(c.type), c.name) << c.type;
}

}  // namespace
}  // namespace zc::protocol::test
