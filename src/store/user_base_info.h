// The UserBaseInfo block: a header of pointers followed, in the same buffer,
// by the six texts it points at.
#pragma once

#include <string>

#include "store/user_config.h"
#include "zelkoraconn.h"

namespace zc::store {

inline constexpr int kResultNoSuchUser = 1;

struct UserBaseTexts {
  std::string product, company, phone, email, contact, logo_path;
  double logo_time = 0;
};

// The texts of `store`: its user information and, when get_logo finds one,
// the logo's path and time (else "" and 0).
UserBaseTexts user_base_texts(const CUserConfig& store);

// sizeof(UserBaseInfo) plus each text's length and its NUL.
size_t user_base_info_size(const UserBaseTexts& texts);

// 122 with *size set to the size needed when *size is smaller (the buffer is
// not touched); else fills the buffer and returns 0, leaving *size.
int fill_user_base_info(const UserBaseTexts& texts, int* size, UserBaseInfo* buffer);

// request_history_user_base_info: 1 when `user` is not a plain name or has no
// user directory under `data_dir`; else as fill_user_base_info with that
// user's store, read through a temporary CUserConfig.
int request_history_user_base_info(const char* data_dir, const char* user, int* size,
                                   UserBaseInfo* buffer);

}  // namespace zc::store
