// Every parser against messages written field by field: it reads the fields,
// and a copy cut anywhere inside the bytes it reads is reported short.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/catalogue.h"

namespace zc::protocol::test {
namespace {

// Writes a message at the offsets of the layout, independently of the catalogue's constants.
class Msg {
 public:
  // size is the whole message with its 20-byte header, and offsets count from the start of the
  // message, so the first body field sits at 20. Cases lean on unwritten bytes reading as zero:
  // CLOUD_RESP 0 leaves out its count at 24 and expects an empty list.
  Msg(uint16_t type, size_t size, MsgIds ids = {}) : p_(new_packet(size, type, ids)) {}
  // The writers return the same Msg, so calls chain on the temporary that starts a case. Inside
  // the lambda the parameter w hides the member function w.
  Msg& u8(size_t off, uint8_t v) {
    return w([&](MsgWriter& w) { w.u8(off, v); });
  }
  Msg& u16(size_t off, uint16_t v) {
    return w([&](MsgWriter& w) { w.u16(off, v); });
  }
  Msg& u32(size_t off, uint32_t v) {
    return w([&](MsgWriter& w) { w.u32(off, v); });
  }
  Msg& u64(size_t off, uint64_t v) {
    return w([&](MsgWriter& w) { w.u64(off, v); });
  }
  Msg& f64(size_t off, double v) {
    return w([&](MsgWriter& w) { w.f64(off, v); });
  }
  Msg& str(size_t off, const std::string& s) {
    return w([&](MsgWriter& w) { w.bytes(off, s.data(), s.size()); });
  }
  // Copies the message out, because the Msg in a case is a temporary and takes its packet with it
  // when the full expression ends.
  std::vector<uint8_t> bytes() const { return {p_.data(), p_.data() + p_.size()}; }

 private:
  // Runs one write through a writer taken afresh from the packet, then hands back the Msg for the
  // next call.
  template <class F>
  Msg& w(F f) {
    MsgWriter wr = p_.writer();
    f(wr);
    return *this;
  }
  Packet p_;
};

std::string str(ByteView v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

// One row of the table. The check dereferences the parser's result without testing it, so it may
// run only after parses has returned true for the same bytes.
struct ParserCase {
  const char* name;
  std::vector<uint8_t> msg;
  // Equal to msg.size() in the rows below except for RDP_DATA, whose 29-byte message needs just
  // its first 24 bytes.
  size_t read_end;  // every cut below this is short; none at or above it
  std::function<bool(MsgBytes)> parses;
  // Returns void because the ASSERT macros inside the checks need that. A failed one leaves the
  // check alone, and the loop goes on to the cuts.
  std::function<void(MsgBytes)> check;  // the fields of the whole message
};

// Reduces a parser to whether its result holds a value, so that parsers with different result
// types fit one table. The parser is captured by value, as the wrapper outlives this call.
template <class F>
std::function<bool(MsgBytes)> ok(F parse) {
  return [parse](MsgBytes m) { return parse(m).has_value(); };
}

std::vector<ParserCase> parser_cases() {
  std::vector<ParserCase> v;
  // The tunnel and machine come from the two header ids, 5 and 0x77; the body holds just the code.
  v.push_back({"ERROR_RESP", Msg(CLD_MSG_ERROR_RESP, 24, {5, 0x77}).u32(20, 19).bytes(), 24,
               ok(parse_error_resp), [](MsgBytes m) {
                 const auto e = *parse_error_resp(m);
                 EXPECT_EQ(e.code, 19u);
                 EXPECT_EQ(e.tunnel, 5u);
                 EXPECT_EQ(e.machine, 0x77u);
               }});
  // A count of zero is valid: the parser returns an empty list, which differs from the empty
  // optional of a short message.
  v.push_back({"CLOUD_RESP 0", Msg(CLD_MSG_CLOUD_RESP, 26).bytes(), 26, ok(parse_cloud_resp),
               [](MsgBytes m) { EXPECT_TRUE(parse_cloud_resp(m)->empty()); }});
  // Entries are 324 bytes apart: host at 26 and port at 42, then 26 + 324 = 350 and 366. Host and
  // port take 18 bytes of an entry; the other 306 must still be present, since a cut inside them
  // counts as short.
  v.push_back({"CLOUD_RESP 2",
               Msg(CLD_MSG_CLOUD_RESP, 26 + 2 * 324)
                   .u16(24, 2)
                   .str(26, "10.0.0.1")
                   .u16(42, 9001)
                   .str(350, "cloud-2.example.")  // 16 bytes, no terminator
                   .u16(366, 9002)
                   .bytes(),
               26 + 2 * 324, ok(parse_cloud_resp), [](MsgBytes m) {
                 const auto s = *parse_cloud_resp(m);
                 ASSERT_EQ(s.size(), 2u);
                 EXPECT_EQ(s[0].host, "10.0.0.1");
                 EXPECT_EQ(s[0].port, 9001);
                 EXPECT_EQ(s[1].host, "cloud-2.example.");
                 EXPECT_EQ(s[1].port, 9002);
               }});
  // Seven lengths at 28 to 40 cut the joined text at 42 in order: 1, 2, 3, 2, 3, 3 and 2 give P,
  // Co, Ctc, Ph, e@x, bob and pw. They add up to 16, which puts the end at 58. A text starts where
  // the ones before it end, so one wrong length shifts the rest.
  v.push_back({"LOGIN_RESP",
               Msg(CLD_MSG_LOGIN_RESP, 42 + 11 + 5, {0x33, 0x8000000000000044})
                   .f64(20, 42.5)
                   .u16(28, 1)
                   .u16(30, 2)
                   .u16(32, 3)
                   .u16(34, 2)
                   .u16(36, 3)
                   .u16(38, 3)
                   .u16(40, 2)
                   .str(42, "PCoCtcPhe@xbobpw")
                   .bytes(),
               58, ok(parse_login_resp), [](MsgBytes m) {
                 const auto l = *parse_login_resp(m);
                 EXPECT_EQ(l.user_id, 0x33u);
                 EXPECT_EQ(l.machine_id, 0x8000000000000044u);
                 EXPECT_EQ(l.info.time, 42.5);
                 EXPECT_EQ(l.info.product, "P");
                 EXPECT_EQ(l.info.company, "Co");
                 EXPECT_EQ(l.info.contact, "Ctc");
                 EXPECT_EQ(l.info.phone, "Ph");
                 EXPECT_EQ(l.info.email, "e@x");
                 EXPECT_EQ(l.info.user, "bob");
                 EXPECT_EQ(l.info.password, "pw");
               }});
  // The last two lengths claim 999 bytes each that are not there; success shows that they stay out
  // of the size test.
  v.push_back({"DOWNLOAD_USER_RESP (login lengths not read)",
               Msg(CLD_MSG_DOWNLOAD_USER_RESP, 42 + 11)
                   .f64(20, 7.25)
                   .u16(28, 1)
                   .u16(30, 2)
                   .u16(32, 3)
                   .u16(34, 2)
                   .u16(36, 3)
                   .u16(38, 999)
                   .u16(40, 999)
                   .str(42, "PCoCtcPhe@x")
                   .bytes(),
               53, ok(parse_download_user_resp), [](MsgBytes m) {
                 const auto u = *parse_download_user_resp(m);
                 EXPECT_EQ(u.time, 7.25);
                 EXPECT_EQ(u.product + u.company + u.contact + u.phone + u.email, "PCoCtcPhe@x");
                 // The joined string above stays the same if a boundary between two texts moves,
                 // so the last boundary gets a check of its own.
                 EXPECT_EQ(u.email, "e@x");
                 EXPECT_TRUE(u.user.empty());
               }});
  v.push_back({"CHECK_SETTING_RESP",
               Msg(CLD_MSG_CHECK_SETTING_RESP, 44).f64(28, 1.5).f64(36, 2.5).bytes(), 44,
               ok(parse_check_setting_resp), [](MsgBytes m) {
                 const auto c = *parse_check_setting_resp(m);
                 EXPECT_EQ(c.logo_time, 1.5);
                 EXPECT_EQ(c.user_time, 2.5);
               }});
  v.push_back({"UPLOAD_LOGO_RESP", Msg(CLD_MSG_UPLOAD_LOGO_RESP, 28).f64(20, 3.5).bytes(), 28,
               ok(parse_upload_logo_resp),
               [](MsgBytes m) { EXPECT_EQ(parse_upload_logo_resp(m)->time, 3.5); }});
  v.push_back({"UPLOAD_USER_RESP", Msg(CLD_MSG_UPLOAD_USER_RESP, 28).f64(20, 4.5).bytes(), 28,
               ok(parse_upload_user_resp),
               [](MsgBytes m) { EXPECT_EQ(parse_upload_user_resp(m)->time, 4.5); }});
  // The length 5 at 28 sets the end of the file: 32 + 5 = 37. The parsed file is a view into m, so
  // it is read while the message is alive.
  v.push_back({"DOWNLOAD_LOGO_RESP",
               Msg(CLD_MSG_DOWNLOAD_LOGO_RESP, 37).f64(20, 5.5).u32(28, 5).str(32, "logo!").bytes(),
               37, ok(parse_download_logo_resp), [](MsgBytes m) {
                 const auto d = *parse_download_logo_resp(m);
                 EXPECT_EQ(d.logo_time, 5.5);
                 EXPECT_EQ(str(d.file), "logo!");
               }});
  // An entry takes 72 bytes: id at +0, server at +8, a 40-byte name at +16, the two times at +56
  // and +64. The second starts at 22 + 72 = 94, and its name fills the field, leaving no
  // terminator.
  v.push_back({"CHECK_APPLIST_RESP",
               Msg(CLD_MSG_CHECK_APPLIST_RESP, 22 + 2 * 72)
                   .u16(20, 2)
                   .u64(22, 0xA1)
                   .u64(30, 0x51)
                   .str(38, "Word")
                   .f64(78, 1.0)
                   .f64(86, 2.0)
                   .u64(94, 0xA2)
                   .u64(102, 0x52)
                   .str(110, std::string(40, 'E'))
                   .f64(150, 3.0)
                   .f64(158, 4.0)
                   .bytes(),
               166, ok(parse_check_applist_resp), [](MsgBytes m) {
                 const auto a = *parse_check_applist_resp(m);
                 ASSERT_EQ(a.size(), 2u);
                 EXPECT_EQ(a[0].app_id, 0xA1u);
                 EXPECT_EQ(a[0].server, 0x51u);
                 EXPECT_EQ(a[0].name, "Word");
                 EXPECT_EQ(a[0].cfg_time, 1.0);
                 EXPECT_EQ(a[0].icon_time, 2.0);
                 EXPECT_EQ(a[1].name, std::string(40, 'E'));
                 EXPECT_EQ(a[1].icon_time, 4.0);
               }});
  v.push_back(
      {"UPLOAD_APP_RESP",
       Msg(CLD_MSG_UPLOAD_APP_RESP, 48).u32(20, 0).u64(24, 0x9).u64(32, 0xA9).f64(40, 6.5).bytes(),
       48, ok(parse_upload_app_resp), [](MsgBytes m) {
         const auto u = *parse_upload_app_resp(m);
         EXPECT_EQ(u.kind, 0u);
         EXPECT_EQ(u.provisional_id, 0x9u);
         EXPECT_EQ(u.app_id, 0xA9u);
         EXPECT_EQ(u.cfg_time, 6.5);
       }});
  // The files follow the table back to back, with no offsets stored. Two entries of 60 bytes end
  // at 22 + 120 = 142; the first file takes 3 bytes from there and the second takes 4 from 145,
  // ending at 149.
  v.push_back({"DOWNLOAD_APPLIST_RESP",
               Msg(CLD_MSG_DOWNLOAD_APPLIST_RESP, 22 + 2 * 60 + 7)
                   .u16(20, 2)
                   .u64(22, 0xA1)
                   .str(30, "Word")
                   .f64(70, 1.0)
                   .u32(78, 3)
                   .u64(82, 0xA2)
                   .str(90, "Excel")
                   .f64(130, 2.0)
                   .u32(138, 4)
                   .str(142, "abcdefg")
                   .bytes(),
               149, ok(parse_download_applist_resp), [](MsgBytes m) {
                 const auto a = *parse_download_applist_resp(m);
                 ASSERT_EQ(a.size(), 2u);
                 EXPECT_EQ(a[0].app_id, 0xA1u);
                 EXPECT_EQ(a[0].name, "Word");
                 EXPECT_EQ(str(a[0].file), "abc");
                 EXPECT_EQ(a[1].name, "Excel");
                 EXPECT_EQ(a[1].cfg_time, 2.0);
                 EXPECT_EQ(str(a[1].file), "defg");
               }});
  v.push_back({"UPLOAD_APPICON_RESP",
               Msg(CLD_MSG_UPLOAD_APPICON_RESP, 36).u64(20, 0xA3).f64(28, 8.5).bytes(), 36,
               ok(parse_upload_appicon_resp), [](MsgBytes m) {
                 const auto u = *parse_upload_appicon_resp(m);
                 EXPECT_EQ(u.app_id, 0xA3u);
                 EXPECT_EQ(u.icon_time, 8.5);
               }});
  // The hex escape ends at P, which is no hex digit, so the text has 6 bytes, matching the length
  // at 36.
  v.push_back({"DOWNLOAD_APPICON_RESP",
               Msg(CLD_MSG_DOWNLOAD_APPICON_RESP, 46)
                   .u64(20, 0xA4)
                   .f64(28, 9.5)
                   .u32(36, 6)
                   .str(40, "\x89PNG..")
                   .bytes(),
               46, ok(parse_download_appicon_resp), [](MsgBytes m) {
                 const auto d = *parse_download_appicon_resp(m);
                 EXPECT_EQ(d.app_id, 0xA4u);
                 EXPECT_EQ(d.icon_time, 9.5);
                 EXPECT_EQ(str(d.file), "\x89PNG..");
               }});
  // Three ids of 8 bytes follow the count: 22 + 3 * 8 = 46. The comparison covers their order as
  // well as their values.
  v.push_back(
      {"SERVER_ID_RESP",
       Msg(CLD_MSG_SERVER_ID_RESP, 46)
           .u16(20, 3)
           .u64(22, 1)
           .u64(30, 0x8000000000000002)
           .u64(38, 3)
           .bytes(),
       46, ok(parse_server_id_resp), [](MsgBytes m) {
         EXPECT_EQ(*parse_server_id_resp(m), (std::vector<uint64_t>{1, 0x8000000000000002, 3}));
       }});
  // The finger fills its 9 bytes and touches the name at 29, so without a width limit it would
  // read as finger123desk. The name has 50 bytes up to the machine id at 79. Addresses from 89
  // take 18 bytes each, 16 of text and 2 of port.
  v.push_back({"REMOTE_IPPORT_RESP",
               Msg(CLD_MSG_REMOTE_IPPORT_RESP, 89 + 2 * 18)
                   .str(20, "finger123")
                   .str(29, "desk")
                   .u64(79, 0x8000000000000042)
                   .u16(87, 2)
                   .str(89, "192.168.1.20")
                   .u16(105, 40001)
                   .str(107, "203.0.113.9")
                   .u16(123, 40002)
                   .bytes(),
               125, ok(parse_remote_ipport_resp), [](MsgBytes m) {
                 const auto r = *parse_remote_ipport_resp(m);
                 EXPECT_EQ(r.finger, "finger123");
                 EXPECT_EQ(r.name, "desk");
                 EXPECT_EQ(r.machine, 0x8000000000000042u);
                 ASSERT_EQ(r.addresses.size(), 2u);
                 EXPECT_EQ(r.addresses[1].ip, "203.0.113.9");
                 EXPECT_EQ(r.addresses[1].port, 40002);
               }});
  // The message holds 4, 1, 3, 2 from offset 20, not the argument order. The expected value goes
  // through heartbeat_order, so that function and the parser have to agree on one arrangement.
  v.push_back({"HEARTBEAT_REQU",
               Msg(CLD_MSG_HEARTBEAT_REQU, 36).u32(20, 4).u32(24, 1).u32(28, 3).u32(32, 2).bytes(),
               36, ok(parse_heartbeat_requ), [](MsgBytes m) {
                 EXPECT_EQ(*parse_heartbeat_requ(m), heartbeat_order(1, 2, 3, 4));
               }});
  // The length 6 counts the zero byte after 1.2.3, and the parsed text has to come without it. The
  // explicit 6 in the string constructor keeps that zero; built from the literal alone, the string
  // would stop before it.
  v.push_back({"CHECK_VERSION_RESP",
               Msg(CLD_MSG_CHECK_VERSION_RESP, 40)
                   .u16(22, 1)
                   .u16(24, 2)
                   .u16(26, 3)
                   .u16(28, 4)
                   .u32(30, 6)
                   .str(34, std::string("1.2.3\0", 6))
                   .bytes(),
               40, ok(parse_check_version_resp), [](MsgBytes m) {
                 const auto c = *parse_check_version_resp(m);
                 EXPECT_EQ(c.version, (std::array<uint16_t, 4>{1, 2, 3, 4}));
                 EXPECT_EQ(c.text, "1.2.3");
               }});
  // The byte 9 at 25 would leak into echo if that were read as 16 bits instead of 8. The code
  // takes a fixed 40 bytes: 26 + 40 = 66.
  v.push_back({"GET_QRCODE_RESP",
               Msg(CLD_MSG_GET_QRCODE_RESP, 66)
                   .u32(20, 0xC0DE)
                   .u8(24, 1)
                   .u8(25, 9)
                   .str(26, std::string(40, 'z'))
                   .bytes(),
               66, ok(parse_get_qrcode_resp), [](MsgBytes m) {
                 const auto q = *parse_get_qrcode_resp(m);
                 EXPECT_EQ(q.qr_id, 0xC0DEu);
                 EXPECT_EQ(q.echo, 1);
                 EXPECT_EQ(std::string(q.code.data(), q.code.size()), std::string(40, 'z'));
               }});
  v.push_back({"VERIFY_QRCODE_RESP", Msg(CLD_MSG_VERIFY_QRCODE_RESP, 21).u8(20, 7).bytes(), 21,
               ok(parse_verify_qrcode_resp),
               [](MsgBytes m) { EXPECT_EQ(parse_verify_qrcode_resp(m)->result, 7); }});
  // State 2 brings two lengths and the texts behind them: 25 + 3 + 2 = 30. The one-byte state puts
  // the lengths at odd offsets, 21 and 23.
  v.push_back({"QRCODE_ISVERIFIED_RESP",
               Msg(CLD_MSG_QRCODE_ISVERIFIED_RESP, 30)
                   .u8(20, 2)
                   .u16(21, 3)
                   .u16(23, 2)
                   .str(25, "bobpw")
                   .bytes(),
               30, ok(parse_qrcode_isverified_resp), [](MsgBytes m) {
                 const auto q = *parse_qrcode_isverified_resp(m);
                 EXPECT_EQ(q.state, 2);
                 EXPECT_EQ(q.user, "bob");
                 EXPECT_EQ(q.password, "pw");
               }});
  // State 1 ends the message after its first body byte. With state 2 a message of 21 bytes is
  // short, as the row above shows at that cut, so the parser has to look at the state before it
  // asks for more.
  v.push_back({"QRCODE_ISVERIFIED_RESP not yet verified (texts not read)",
               Msg(CLD_MSG_QRCODE_ISVERIFIED_RESP, 21).u8(20, 1).bytes(), 21,
               ok(parse_qrcode_isverified_resp), [](MsgBytes m) {
                 const auto q = *parse_qrcode_isverified_resp(m);
                 EXPECT_EQ(q.state, 1);
                 EXPECT_TRUE(q.user.empty());
               }});
  // The account block starts at 44: SameAccount in 2 bytes, 50 bytes of name from 46 and 100 bytes
  // of password from 96, which end at 196. The password fills its field, so its check is bounded
  // by length and not by a terminator.
  v.push_back({"REALAPP_BY_APP_RESP",
               Msg(CLD_MSG_REALAPP_BY_APP_RESP, 196)
                   .u64(20, 0xA5)
                   .u64(28, 0xA6)
                   .u64(36, 0x8000000000000007)
                   .u16(44, 1)
                   .str(46, "admin")
                   .str(96, std::string(100, 'p'))
                   .bytes(),
               196, ok(parse_realapp_by_app_resp), [](MsgBytes m) {
                 const auto r = *parse_realapp_by_app_resp(m);
                 EXPECT_EQ(r.app_id, 0xA5u);
                 EXPECT_EQ(r.real_app_id, 0xA6u);
                 EXPECT_EQ(r.server, 0x8000000000000007u);
                 EXPECT_EQ(r.account.SameAccount, 1);
                 EXPECT_STREQ(r.account.AccountName, "admin");
                 EXPECT_EQ(std::string(r.account.AccountPass, 100), std::string(100, 'p'));
               }});
  v.push_back({"TRANS_SERVER_RESP",
               Msg(CLD_MSG_TRANS_SERVER_RESP, 40).str(22, "198.51.100.4").u16(38, 9995).bytes(), 40,
               ok(parse_trans_server_resp), [](MsgBytes m) {
                 const auto t = *parse_trans_server_resp(m);
                 EXPECT_EQ(t.host, "198.51.100.4");
                 EXPECT_EQ(t.port, 9995);
               }});
  v.push_back({"SPEED_TEST",
               Msg(CLD_MSG_SPEED_TEST_RESP, 24, {4, 0x8000000000000009}).u32(20, 17).bytes(), 24,
               ok(parse_speed_test), [](MsgBytes m) {
                 const auto s = *parse_speed_test(m);
                 EXPECT_EQ(s.user_id, 4u);
                 EXPECT_EQ(s.machine, 0x8000000000000009u);
                 EXPECT_EQ(s.seq, 17u);
               }});
  // The values run from 1 to 5 in message order, so a field read from another one's place yields
  // the wrong number.
  v.push_back({"RDP_CONN",
               Msg(CLD_MSG_RDP_CONN_RESP, 48)
                   .u64(20, 1)
                   .u64(28, 2)
                   .u32(36, 3)
                   .u32(40, 4)
                   .u32(44, 5)
                   .bytes(),
               48, ok(parse_rdp_conn), [](MsgBytes m) {
                 const auto c = *parse_rdp_conn(m);
                 EXPECT_EQ(c.requester, 1u);
                 EXPECT_EQ(c.target, 2u);
                 EXPECT_EQ(c.client_socket, 3u);
                 EXPECT_EQ(c.result, 4u);
                 EXPECT_EQ(c.last, 5u);
               }});
  v.push_back({"RDP_DISCONN",
               Msg(CLD_MSG_RDP_DISCONN_REQU, 36).u64(20, 1).u32(28, 2).u32(32, 3).bytes(), 36,
               ok(parse_rdp_disconn), [](MsgBytes m) {
                 const auto d = *parse_rdp_disconn(m);
                 EXPECT_EQ(d.machine, 1u);
                 EXPECT_EQ(d.first, 2u);
                 EXPECT_EQ(d.second, 3u);
               }});
  // The data has no length field: it is whatever follows byte 24. A cut at 26 still parses, with 2
  // bytes of data, and a cut at exactly 24 parses with none.
  v.push_back({"RDP_DATA (data runs to the end)",
               Msg(CLD_MSG_RDP_DATA, 29, {0x61, 0x62}).u32(20, 0x63).str(24, "hello").bytes(), 24,
               ok(parse_rdp_data), [](MsgBytes m) {
                 const auto d = *parse_rdp_data(m);
                 EXPECT_EQ(d.tunnel, 0x61u);
                 EXPECT_EQ(d.machine, 0x62u);
                 EXPECT_EQ(d.seq, 0x63u);
                 EXPECT_EQ(str(d.data), "hello");
               }});
  v.push_back({"RDP_DATA_ACK", Msg(CLD_MSG_RDP_DATA_ACK, 24, {0x61, 0x62}).u32(20, 0x64).bytes(),
               24, ok(parse_rdp_data_ack), [](MsgBytes m) {
                 const auto a = *parse_rdp_data_ack(m);
                 EXPECT_EQ(a.tunnel, 0x61u);
                 EXPECT_EQ(a.machine, 0x62u);
                 EXPECT_EQ(a.next, 0x64u);
               }});
  return v;
}

// The whole message is parsed and checked first, then copies of length 0 up to the full size go
// through the same parser. The result must flip from refused to accepted exactly at read_end: for
// RDP_DATA lengths 0 to 23 fail and 24 to 29 succeed.
TEST(CatalogueParse, ReadsTheFieldsAndEveryCutInsideThemIsShort) {
  for (const ParserCase& c : parser_cases()) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: with read_end past the message, the sweep would expect the whole
    // message to be refused.
    ASSERT_LE(c.read_end, c.msg.size());
    // Has to come before check, which dereferences the result.
    ASSERT_TRUE(c.parses(c.msg));
    c.check(c.msg);
    for (size_t len = 0; len <= c.msg.size(); ++len) {
      // An exact-size heap copy, so a read past its end is an ASan error.
      auto copy = std::make_unique<uint8_t[]>(len ? len : 1);
      std::memcpy(copy.get(), c.msg.data(), len);
      // The header is copied as it was, so its length field does not follow the cut; the parser
      // must go by the number of bytes it is given.
      EXPECT_EQ(c.parses({copy.get(), len}), len >= c.read_end) << "cut at " << len;
    }
  }
}

// A count or length in these messages asks for more bytes than are left, and the parser has to
// refuse instead of reading on. The server count 0xFFFF needs 22 + 65535 * 8 = 524302 bytes and
// gets 30.
TEST(CatalogueParse, CountsAndLengthsPastTheEndAreShort) {
  // The 0xFFFFFFFF rows catch sums done in 32 bits. The logo would end at 32 + 0xFFFFFFFF, which
  // wraps to 31 and seems to fit in 40 bytes. Two such file sizes after the table at 142 wrap to
  // 140, inside the 150-byte message.
  const struct {
    const char* name;
    // Some rows miss by a single byte: the icon asks for 9 of 8, the two files for 4 + 5 of 8, the
    // QR texts end at 25 + 10 + 6 = 41 in 40 bytes, and the second server entry has 323 of 324.
    std::vector<uint8_t> msg;
    std::function<bool(MsgBytes)> parses;
  } cases[] = {
      {"server count", Msg(CLD_MSG_SERVER_ID_RESP, 22 + 8).u16(20, 0xFFFF).bytes(),
       ok(parse_server_id_resp)},
      {"logo size", Msg(CLD_MSG_DOWNLOAD_LOGO_RESP, 40).u32(28, 0xFFFFFFFF).bytes(),
       ok(parse_download_logo_resp)},
      {"icon size", Msg(CLD_MSG_DOWNLOAD_APPICON_RESP, 48).u32(36, 9).bytes(),
       ok(parse_download_appicon_resp)},
      {"version text", Msg(CLD_MSG_CHECK_VERSION_RESP, 40).u32(30, 0xFFFFFFFF).bytes(),
       ok(parse_check_version_resp)},
      {"file sizes adding past the end",
       Msg(CLD_MSG_DOWNLOAD_APPLIST_RESP, 22 + 2 * 60 + 8)
           .u16(20, 2)
           .u32(78, 0xFFFFFFFF)
           .u32(138, 0xFFFFFFFF)
           .bytes(),
       ok(parse_download_applist_resp)},
      {"second file past the end",
       Msg(CLD_MSG_DOWNLOAD_APPLIST_RESP, 22 + 2 * 60 + 8)
           .u16(20, 2)
           .u32(78, 4)
           .u32(138, 5)
           .bytes(),
       ok(parse_download_applist_resp)},
      {"user texts", Msg(CLD_MSG_LOGIN_RESP, 60).u16(28, 10).u16(40, 0xFFFF).bytes(),
       ok(parse_login_resp)},
      {"qr user text",
       Msg(CLD_MSG_QRCODE_ISVERIFIED_RESP, 40).u8(20, 2).u16(21, 10).u16(23, 6).bytes(),
       ok(parse_qrcode_isverified_resp)},
      {"address count", Msg(CLD_MSG_REMOTE_IPPORT_RESP, 89 + 18).u16(87, 2).bytes(),
       ok(parse_remote_ipport_resp)},
      {"server entries", Msg(CLD_MSG_CLOUD_RESP, 26 + 324 + 323).u16(24, 2).bytes(),
       ok(parse_cloud_resp)},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.parses(c.msg)) << c.name;
}

}  // namespace
}  // namespace zc::protocol::test
