#include "store/user_base_info.h"

#include <climits>
#include <cstring>

#include "platform/file.h"
#include "store/app_query.h"
#include "store/user_dir.h"

namespace zc::store {
namespace {

constexpr uint32_t kHistoryLockWaitMs = 200;

// A C reader sees a text up to its first NUL; the size must count the same.
std::string c_text(std::string s) {
  if (size_t nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  return s;
}

}  // namespace

UserBaseTexts user_base_texts(const CUserConfig& store) {
  UserInfo info = store.get_user_info();
  UserBaseTexts t;
  t.product = c_text(std::move(info.product));
  t.company = c_text(std::move(info.company));
  t.phone = c_text(std::move(info.phone));
  t.email = c_text(std::move(info.email));
  t.contact = c_text(std::move(info.contact));
  std::string path;
  double time = 0;
  if (store.get_logo(path, time) == 0) {
    t.logo_path = c_text(std::move(path));
    t.logo_time = time;
  }
  return t;
}

size_t user_base_info_size(const UserBaseTexts& t) {
  // The 6 is one NUL per text: product "ab" with five empty texts takes 2 + 6 = 8 bytes behind the
  // header.
  return sizeof(UserBaseInfo) + t.product.size() + t.company.size() + t.phone.size() +
         t.email.size() + t.contact.size() + t.logo_path.size() + 6;
}

int fill_user_base_info(const UserBaseTexts& t, int* size, UserBaseInfo* buffer) {
  if (!size) return kResultTooSmall;
  const size_t needed = user_base_info_size(t);
  // Checked before the casts below, which would otherwise overflow int.
  if (needed > INT_MAX) {
    *size = INT_MAX;
    return kResultTooSmall;
  }
  // A null buffer asks for the size alone, whatever *size holds.
  if (*size < static_cast<int>(needed) || !buffer) {
    *size = static_cast<int>(needed);
    return kResultTooSmall;
  }
  char* const base = reinterpret_cast<char*>(buffer);
  char* at = base + sizeof(UserBaseInfo);
  auto place = [&at](const std::string& text) {
    const char* start = at;
    std::memcpy(at, text.c_str(), text.size() + 1);
    at += text.size() + 1;
    return start;
  };
  UserBaseInfo header{};
  header.product = place(t.product);
  header.company = place(t.company);
  header.phone = place(t.phone);
  header.email = place(t.email);
  header.contact = place(t.contact);
  header.logo_path = place(t.logo_path);
  header.logo_time = t.logo_time;
  // Copied bytewise, so the buffer needs no particular alignment.
  std::memcpy(base, &header, sizeof header);
  return kResultOk;
}

int request_history_user_base_info(const char* data_dir, const char* user, int* size,
                                   UserBaseInfo* buffer) {
  if (!data_dir || !user || !is_plain_user_name(user)) return kResultNoSuchUser;
  const std::string dir = make_user_dir(data_dir, user);
  if (!platform::is_directory(dir)) return kResultNoSuchUser;
  CUserConfig store;
  // An export's thread: finalisation waits for it, so it waits for another
  // program's hold on the file only briefly (the texts then read empty).
  store.set_lock_wait_ms(kHistoryLockWaitMs);
  store.set_user_dir(dir);
  return fill_user_base_info(user_base_texts(store), size, buffer);
}

}  // namespace zc::store
