/*
 * Reads and writes the blocks that several messages have in common, at an offset given by the
 * caller or fixed by the block's layout. The readers mark trouble on the caller's MsgReader, so
 * the caller must still test it, except that read_user_info also returns the outcome. For
 * variable-length user information, user_info_size and write_user_info work as a pair: the first
 * gives the message size to allocate, the second fills it, and both cut texts through run_length
 * so that they agree.
 */
#include "protocol/msg_common.h"

#include <cstring>

namespace zc::protocol {
namespace {

// A text that fills its field has no terminator, so the search stops at the width and returns it:
// "abc" in a 50-byte field gives 3, and 50 bytes without a zero give 50.
size_t field_length(const char* field, size_t width) {
  const void* nul = std::memchr(field, 0, width);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
}

}  // namespace

size_t run_length(std::string_view s) { return s.size() < kMaxRunText ? s.size() : kMaxRunText; }

AddressEntry read_address(MsgReader& r, size_t off) {
  AddressEntry a;
  a.ip = r.text(off + address_entry::kIp, kIpTextWidth);
  a.port = r.u16(off + address_entry::kPort);
  return a;
}

void write_address(MsgWriter& w, size_t off, std::string_view ip, uint16_t port) {
  w.text(off + address_entry::kIp, kIpTextWidth, ip);
  w.u16(off + address_entry::kPort, port);
}

AccountConfig read_account_config(MsgReader& r, size_t off) {
  AccountConfig c{};
  c.SameAccount = r.u16(off + account_config::kSameAccount);
  const std::string_view name =
      r.bytes(off + account_config::kName, account_config::kAccountNameWidth);
  const std::string_view pass =
      r.bytes(off + account_config::kPass, account_config::kAccountPassWidth);
  // Both fields are copied at full width, bytes after a terminator included. If a view came back
  // empty because the message was short, nothing is copied and the zeros from the initialisation
  // stay.
  std::memcpy(c.AccountName, name.data(), name.size());
  std::memcpy(c.AccountPass, pass.data(), pass.size());
  return c;
}

void write_account_config(MsgWriter& w, size_t off, const AccountConfig& c) {
  using namespace account_config;
  w.u16(off + kSameAccount, c.SameAccount);
  w.text(off + kName, kAccountNameWidth,
         {c.AccountName, field_length(c.AccountName, kAccountNameWidth)});
  w.text(off + kPass, kAccountPassWidth,
         {c.AccountPass, field_length(c.AccountPass, kAccountPassWidth)});
}

bool read_user_info(MsgReader& r, bool with_login, UserInfo* out) {
  using namespace user_info;
  // Fields of out are filled as reading goes on, so after a false return it may hold partial data
  // and should be dropped. Without with_login, user and password keep what they held before.
  out->time = r.f64(kTime);
  uint16_t len[7] = {};
  const int count = with_login ? 7 : 5;
  for (int i = 0; i < count; ++i) len[i] = r.u16(kLengths + 2 * static_cast<size_t>(i));
  // The run starts behind all seven lengths, read or not.
  if (!r.need(0, kRun)) return false;
  std::string* texts[7] = {&out->product, &out->company, &out->contact, &out->phone,
                           &out->email,   &out->user,    &out->password};
  size_t pos = kRun;
  for (int i = 0; i < count; ++i) {
    *texts[i] = std::string(r.bytes(pos, len[i]));
    pos += len[i];
  }
  return r.ok();
}

size_t user_info_size(const UserInfo& info, bool with_login) {
  // Must be called with the same info and with_login as write_user_info. A 5-byte product and a
  // 3-byte company with the rest empty give 42 + 8 = 50 bytes.
  size_t n = user_info::kRun + run_length(info.product) + run_length(info.company) +
             run_length(info.contact) + run_length(info.phone) + run_length(info.email);
  if (with_login) n += run_length(info.user) + run_length(info.password);
  return n;
}

void write_user_info(MsgWriter& w, const UserInfo& info, bool with_login) {
  using namespace user_info;
  w.f64(kTime, info.time);
  const std::string* texts[7] = {&info.product, &info.company, &info.contact, &info.phone,
                                 &info.email,   &info.user,    &info.password};
  const int count = with_login ? 7 : 5;
  size_t pos = kRun;
  for (int i = 0; i < count; ++i) {
    // The cut length is used for the length field, the copy and the step to the next text. Using
    // the full size for any of them would break the run for texts over 65535 bytes.
    const size_t n = run_length(*texts[i]);
    w.u16(kLengths + 2 * static_cast<size_t>(i), static_cast<uint16_t>(n));
    w.bytes(pos, texts[i]->data(), n);
    pos += n;
  }
}

void write_login_identity(MsgWriter& w, const LoginIdentity& id) {
  using namespace login_identity;
  w.u16(kClientType, id.client_type);
  w.u32(kExtra0, id.login_extra[0]);
  w.u32(kExtra1, id.login_extra[1]);
  w.text(kUser, kUserWidth, id.user);
  w.text(kPassword, kPasswordWidth, id.password);
}

}  // namespace zc::protocol
