/* Compiled as strict C99: the public header must not need C++ or C11. */
#include "zelkoraconn.h"

size_t zc_c_sizeof_machine_summary(void) { return sizeof(MachineSummary); }
size_t zc_c_sizeof_account_config(void) { return sizeof(AccountConfig); }
size_t zc_c_sizeof_app_info_entry(void) { return sizeof(AppInfoEntry); }
size_t zc_c_sizeof_same_app_entry(void) { return sizeof(SameAppEntry); }
size_t zc_c_offsetof_icon_time(void) { return offsetof(AppInfoEntry, LastTimeIcon); }
size_t zc_c_offsetof_summary_name(void) { return offsetof(MachineSummary, name); }
