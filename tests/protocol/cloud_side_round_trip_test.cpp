// Both directions of the catalogue against each other: the library's request
// builders into the cloud side's parsers, the cloud side's answers into the
// library's parsers, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol/catalogue.h"
#include "protocol/msg_cloud_answers.h"
#include "protocol/msg_cloud_requests.h"

namespace zc::protocol {
namespace {

namespace cs = cloud_side;
// Header ids for the request builders below, apart from build_rdp_data, which takes its tunnel and
// machine as arguments.
const MsgIds kIds{1001, 0x8000000000000042ull};

// A built packet is a temporary that dies with the full expression, while parsed values are
// checked on later lines; the cloud side's results therefore have to own their texts.
TEST(CatalogueRoundTrip, LibraryRequestsIntoCloudParsers) {
  // One identity feeds both the cloud and the login request.
  LoginIdentity id{1, {7, 8}, "alice", "alice-secret"};
  auto cloud = cs::parse_cloud_requ(build_cloud_requ(kIds, id).bytes());
  ASSERT_TRUE(cloud);
  EXPECT_EQ(cloud->user, "alice");
  EXPECT_EQ(cloud->extra[1], 8u);
  auto login = cs::parse_login_requ(build_login_requ(kIds, id, "fp", "Laptop").bytes());
  ASSERT_TRUE(login);
  EXPECT_EQ(login->password, "alice-secret");
  EXPECT_EQ(login->finger, "fp");
  EXPECT_EQ(login->name, "Laptop");

  // 700001 does not fit in 16 bits, so the id must travel in a wider field.
  VerifyQrcodeRequ v{1, {0, 0}, 700001, 0, 0, "CODE", "f", "n"};
  auto vq = cs::parse_verify_qrcode_requ(build_verify_qrcode_requ(kIds, v).bytes());
  ASSERT_TRUE(vq);
  EXPECT_EQ(vq->qr_id, 700001u);
  EXPECT_EQ(vq->code, "CODE");
  EXPECT_EQ(vq->name, "n");
  auto iv =
      cs::parse_qrcode_isverified_requ(build_qrcode_isverified_requ(kIds, 1, 9, "QR").bytes());
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->qr_id, 9u);
  EXPECT_EQ(iv->code, "QR");
  EXPECT_EQ(cs::parse_get_qrcode_requ(build_get_qrcode_requ(kIds, 1, 1).bytes())->not_logged_in,
            1u);

  // An address sits in a row of kIpTextWidth characters, padded with zeros by the initializer. The
  // builder gets one port for the whole table, so the second entry is expected to carry 4000 too.
  const char addrs[2][kIpTextWidth] = {"10.0.0.1", "192.168.1.2"};
  auto ip = cs::parse_post_ipport_requ(build_post_ipport_requ(kIds, 1, addrs, 2, 4000).bytes());
  ASSERT_TRUE(ip);
  ASSERT_EQ(ip->addresses.size(), 2u);
  EXPECT_EQ(ip->addresses[1].ip, "192.168.1.2");
  EXPECT_EQ(ip->addresses[1].port, 4000u);
  EXPECT_EQ(cs::parse_remote_ipport_requ(build_remote_ipport_requ(kIds, 1, 77).bytes())->machine_id,
            77u);
  // Comparing the optional itself with a value also fails when the parse is refused, as an empty
  // optional equals no number.
  EXPECT_EQ(cs::parse_realapp_by_app_requ(build_realapp_by_app_requ(kIds, 5001).bytes()), 5001u);
  EXPECT_EQ(cs::parse_trans_server_requ(build_trans_server_requ(kIds, 3).bytes()), 3u);
  // Zeroing the struct gives the bytes behind the name a known value, which the whole-block memcmp
  // below depends on.
  AccountConfig cfg{};
  cfg.SameAccount = 1;
  std::strcpy(cfg.AccountName, "rdp");
  auto ac = cs::parse_post_account_cfg_requ(build_post_account_cfg_requ(kIds, cfg).bytes());
  ASSERT_TRUE(ac);
  EXPECT_EQ(0, std::memcmp(ac->data(), &cfg, sizeof cfg));
  auto hb = cs::parse_heartbeat_requ(build_heartbeat_requ(kIds, {1, 2, 3, 4}).bytes());
  ASSERT_TRUE(hb);
  EXPECT_EQ((*hb)[3], 4u);

  const uint8_t file[] = {'[', 'a', ']'};
  auto app = cs::parse_upload_app_requ(build_upload_app_requ(kIds, 0, 9, "Word", file).bytes());
  ASSERT_TRUE(app);
  EXPECT_EQ(app->name, "Word");
  EXPECT_EQ(app->file, "[a]");
  // An empty name and an empty file still make a valid message.
  EXPECT_EQ(cs::parse_upload_app_requ(build_upload_app_requ(kIds, 2, 9, "", {}).bytes())->kind, 2u);
  const uint64_t ids[] = {5, 6};
  EXPECT_EQ(cs::parse_download_applist_requ(build_download_applist_requ(kIds, ids).bytes())->size(),
            2u);
  EXPECT_EQ(cs::parse_upload_appicon_requ(build_upload_appicon_requ(kIds, 4, file).bytes())->file,
            "[a]");
  EXPECT_EQ(cs::parse_download_appicon_requ(build_download_appicon_requ(kIds, 4).bytes()), 4u);
  EXPECT_EQ(cs::parse_upload_logo_requ(build_upload_logo_requ(kIds, file).bytes()), "[a]");
  // The empty third text takes no room, and the phone behind it must still come out whole: the
  // lengths are 1, 2, 0, 2 and 1.
  auto user =
      cs::parse_upload_user_requ(build_upload_user_requ(kIds, {"p", "co", "", "ph", "e"}).bytes());
  ASSERT_TRUE(user);
  EXPECT_EQ(user->phone, "ph");
  // Kind, code and value get different numbers, so that reading a neighbouring field changes the
  // code.
  UserLog log{};
  log.kind = 2;
  log.code = 3;
  log.value1 = 4;
  log.data = file;
  auto ul = cs::parse_user_log_requ(build_user_log_requ(kIds, log).bytes());
  ASSERT_TRUE(ul);
  EXPECT_EQ(ul->code, 3u);
  EXPECT_EQ(ul->data, "[a]");

  // The request goes to the target, 2, and the response back to the requester, 1, out of the same
  // two fields. Data takes its destination from the machine given for its header, 0x99.
  RdpConn rc{};
  rc.requester = 1;
  rc.target = 2;
  EXPECT_EQ(cs::tunnel_destination(build_rdp_conn(CLD_MSG_RDP_CONN_REQU, kIds, rc).bytes()), 2u);
  EXPECT_EQ(cs::tunnel_destination(build_rdp_conn(CLD_MSG_RDP_CONN_RESP, kIds, rc).bytes()), 1u);
  EXPECT_EQ(cs::tunnel_destination(build_rdp_data(5, 0x99, 1, file).bytes()), 0x99u);
}

TEST(CatalogueRoundTrip, CloudAnswersIntoLibraryParsers) {
  // Login reads these header ids back as user and machine. The error answer below gets a pair of
  // its own, which comes back as tunnel and machine.
  const cs::HeaderIds to{1001, 0x42};
  auto servers = parse_cloud_resp(cs::build_cloud_resp(to, {{"127.0.0.1", 9991}, {"10.0.0.1", 2}}));
  ASSERT_TRUE(servers);
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].host, "127.0.0.1");
  EXPECT_EQ((*servers)[1].port, 2u);

  // User and password are passed apart from the other texts but come back together with them in
  // info.
  auto login =
      parse_login_resp(cs::build_login_resp(to, {2.5, "p", "c", "", "ph", "e"}, "alice", "pw"));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user_id, 1001u);
  EXPECT_EQ(login->machine_id, 0x42u);
  EXPECT_EQ(login->info.time, 2.5);
  EXPECT_EQ(login->info.phone, "ph");
  EXPECT_EQ(login->info.user, "alice");
  EXPECT_EQ(login->info.password, "pw");
  // Seven empty texts are valid: the message ends with its lengths and the user comes back empty.
  EXPECT_EQ(parse_login_resp(cs::build_login_resp(to, {}, "", ""))->info.user, "");
  EXPECT_EQ(parse_download_user_resp(cs::build_download_user_resp(to, {1, "p", "", "", "", "mail"}))
                ->email,
            "mail");

  auto err = parse_error_resp(cs::build_error_resp({77, 0x5}, 19));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->code, 19u);
  EXPECT_EQ(err->tunnel, 77u);
  EXPECT_EQ(err->machine, 5u);

  // Both times are exact in binary, so plain equality is enough to compare them after the trip.
  auto set = parse_check_setting_resp(cs::build_check_setting_resp(to, 1.25, 2.5));
  ASSERT_TRUE(set);
  EXPECT_EQ(set->logo_time, 1.25);
  EXPECT_EQ(set->user_time, 2.5);
  EXPECT_EQ(parse_upload_logo_resp(cs::build_upload_logo_resp(to, 3.0))->time, 3.0);
  EXPECT_EQ(parse_upload_user_resp(cs::build_upload_user_resp(to, 4.0))->time, 4.0);
  const auto logo_msg = cs::build_download_logo_resp(to, 5.0, "PNG");  // parsed views point into it
  auto logo = parse_download_logo_resp(logo_msg);
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->file.size(), 3u);

  auto list = parse_check_applist_resp(cs::build_check_applist_resp(to, {{1, 2, "Word", 3, 4}}));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].server, 2u);
  EXPECT_EQ((*list)[0].name, "Word");
  EXPECT_EQ((*list)[0].icon_time, 4.0);
  // Kind 0 is needed here, since the builder writes the provisional id as zero for kind 1.
  auto up = parse_upload_app_resp(cs::build_upload_app_resp(to, 0, 11, 12, 13.0));
  ASSERT_TRUE(up);
  EXPECT_EQ(up->provisional_id, 11u);
  EXPECT_EQ(up->app_id, 12u);
  EXPECT_EQ(up->cfg_time, 13.0);
  // Kept in a variable because the parsed files are views into it. They are packed as xyz from
  // 142, so z is found at 142 + 2 = 144, after adding the size of the first.
  const auto dl_msg = cs::build_download_applist_resp(to, {{1, "A", 2, "xy"}, {3, "B", 4, "z"}});
  auto dl = parse_download_applist_resp(dl_msg);
  ASSERT_TRUE(dl);
  ASSERT_EQ(dl->size(), 2u);
  EXPECT_EQ((*dl)[1].file.size(), 1u);
  EXPECT_EQ((*dl)[1].file[0], 'z');
  EXPECT_EQ(parse_upload_appicon_resp(cs::build_upload_appicon_resp(to, 7, 8.0))->icon_time, 8.0);
  const auto icon_msg = cs::build_download_appicon_resp(to, 7, 8.0, "ic");
  EXPECT_EQ(parse_download_appicon_resp(icon_msg)->file.size(), 2u);

  // at throws if the second id is missing, which fails the test.
  EXPECT_EQ(parse_server_id_resp(cs::build_server_id_resp(to, {5, 6}))->at(1), 6u);
  auto rip =
      parse_remote_ipport_resp(cs::build_remote_ipport_resp(to, "srv01", "S", 9, {{"1.2.3.4", 5}}));
  ASSERT_TRUE(rip);
  EXPECT_EQ(rip->finger, "srv01");
  EXPECT_EQ(rip->machine, 9u);
  ASSERT_EQ(rip->addresses.size(), 1u);
  EXPECT_EQ(rip->addresses[0].ip, "1.2.3.4");
  // Raw bytes of the account block: byte 0 is the low byte of SameAccount and byte 2 the first
  // character of AccountName.
  cs::AccountConfigBytes cfg{};
  cfg[0] = 1;
  cfg[2] = 'u';
  auto ra = parse_realapp_by_app_resp(cs::build_realapp_by_app_resp(to, 1, 2, 3, cfg));
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->real_app_id, 2u);
  EXPECT_EQ(ra->server, 3u);
  EXPECT_EQ(ra->account.SameAccount, 1u);
  EXPECT_EQ(ra->account.AccountName[0], 'u');
  auto ts = parse_trans_server_resp(cs::build_trans_server_resp(to, "127.0.0.1", 9992));
  ASSERT_TRUE(ts);
  EXPECT_EQ(ts->host, "127.0.0.1");
  EXPECT_EQ(ts->port, 9992u);
  auto ver = parse_check_version_resp(cs::build_check_version_resp(to, {1, 2, 3, 4}, "dev"));
  ASSERT_TRUE(ver);
  EXPECT_EQ(ver->version[3], 4u);
  EXPECT_EQ(ver->text, "dev");

  // The last of the 40 characters shows that the full width arrived.
  auto qr = parse_get_qrcode_resp(cs::build_get_qrcode_resp(to, 9, 1, std::string(40, 'Q')));
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->qr_id, 9u);
  EXPECT_EQ(qr->echo, 1u);
  EXPECT_EQ(qr->code[39], 'Q');
  EXPECT_EQ(parse_verify_qrcode_resp(cs::build_verify_qrcode_resp(to, 1))->result, 1u);
  // State 2 is needed for the texts: in state 1 the parser stops after the state byte.
  auto iv =
      parse_qrcode_isverified_resp(cs::build_qrcode_isverified_resp(to, 2, "bob", "bob-secret"));
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->state, 2u);
  EXPECT_EQ(iv->user, "bob");
  EXPECT_EQ(iv->password, "bob-secret");
}

}  // namespace
}  // namespace zc::protocol
