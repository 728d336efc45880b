#include <gtest/gtest.h>

#include <cstddef>

#include "zelkoraconn.h"

extern "C" {
size_t zc_c_sizeof_machine_summary(void);
size_t zc_c_sizeof_account_config(void);
size_t zc_c_sizeof_app_info_entry(void);
size_t zc_c_sizeof_same_app_entry(void);
size_t zc_c_offsetof_icon_time(void);
size_t zc_c_offsetof_summary_name(void);
}

// The header fixes the records' sizes itself (static_assert); what only a test
// can see is that a C compiler lays them out as C++ does, and the offsets.
TEST(PublicHeader, RecordLayoutsAgreeBetweenCAndCxx) {
  EXPECT_EQ(zc_c_sizeof_machine_summary(), sizeof(MachineSummary));
  EXPECT_EQ(zc_c_sizeof_account_config(), sizeof(AccountConfig));
  EXPECT_EQ(zc_c_sizeof_app_info_entry(), sizeof(AppInfoEntry));
  EXPECT_EQ(zc_c_sizeof_same_app_entry(), sizeof(SameAppEntry));
  EXPECT_EQ(zc_c_offsetof_icon_time(), offsetof(AppInfoEntry, LastTimeIcon));
  EXPECT_EQ(zc_c_offsetof_summary_name(), offsetof(MachineSummary, name));
  EXPECT_EQ(offsetof(AppInfoEntry, LastTimeIcon), 310u);
  EXPECT_EQ(offsetof(MachineSummary, name), 13u);
  EXPECT_EQ(offsetof(AppInfoEntry, icon_path), 50u);
  EXPECT_EQ(offsetof(AccountConfig, AccountPass), 52u);
  EXPECT_EQ(offsetof(MachineSummary, connected), 12u);
  // Six pointers then the logo time: 32 bytes on a 32-bit build.
  EXPECT_EQ(sizeof(UserBaseInfo), 6 * sizeof(void*) + sizeof(double));
}
