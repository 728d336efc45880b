// The machine-wide event and mutex under their Windows names, shared with a
// second process, with the access every account gets, and the fallback to
// the session namespace.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "peer_process.h"
#include "platform/named_event.h"
#include "platform/named_mutex.h"
#include "platform/notice.h"
#include "platform/win/kernel_object.h"

namespace zc::platform {
namespace {

using test::PeerProcess;
using test::unique_name;

constexpr DWORD kPeerMs = 15000;

// Looks for an event first, then a mutex: opening a name as the wrong type fails. Opening never
// creates the object, and the handle is closed so the probe does not keep it alive.
bool kernel_object_exists(const std::string& full_name) {
  HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, full_name.c_str());
  if (!h) h = OpenMutexA(SYNCHRONIZE, FALSE, full_name.c_str());
  if (h) CloseHandle(h);
  return h != nullptr;
}

TEST(NamedEventWin, IsGlobalAndASignalFromAnotherProcessWakesOneWait) {
  const std::string name = unique_name("Event");
  NamedEvent event(name);
  ASSERT_TRUE(event.valid());
  EXPECT_TRUE(kernel_object_exists("Global\\" + name));
  EXPECT_FALSE(event.wait_ms(0));

  PeerProcess peer("signal " + name);
  ASSERT_TRUE(peer.started());
  // The peer has already exited when the wait below starts. An auto-reset event stays signalled
  // until a wait takes it, so the signal is not lost.
  ASSERT_EQ(peer.wait(kPeerMs), 0);
  EXPECT_TRUE(event.wait_ms(5000));
  EXPECT_FALSE(event.wait_ms(50));  // auto-reset: the one signal is used up

  // Several signals before a wait make one wake.
  event.signal();
  event.signal();
  EXPECT_TRUE(event.wait_ms(0));
  // The event is a state, not a counter: the second signal found it already set and added nothing.
  EXPECT_FALSE(event.wait_ms(0));
}

TEST(NamedMutexWin, AnotherProcessHoldingItKeepsUsOutUntilItLetsGo) {
  const std::string name = unique_name("Mutex");
  NamedMutex mutex(name);
  ASSERT_TRUE(mutex.machine_wide());
  // Both events are created before the peer starts, so the two processes meet on the same objects.
  NamedEvent held(name + "_held"), release(name + "_release");

  PeerProcess peer("hold " + name + " " + name + "_held " + name + "_release");
  ASSERT_TRUE(peer.started());
  // The peer raises this only after it has locked the mutex, so the taker below is sure to find it
  // taken.
  ASSERT_TRUE(held.wait_ms(kPeerMs));

  std::atomic<bool> got{false};
  // The lock blocks, so it runs on a thread of its own, which also unlocks: a Windows mutex
  // belongs to the thread that took it.
  std::thread taker([&] {
    mutex.lock();
    got = true;
    mutex.unlock();
  });
  // Gives the taker time to reach the lock, yet stays far below the 10 s after which the peer lets
  // go unasked and exits with 3.
  Sleep(300);
  EXPECT_FALSE(got.load());
  release.signal();
  EXPECT_EQ(peer.wait(kPeerMs), 0);
  taker.join();
  EXPECT_TRUE(got.load());
}

TEST(NamedMutexWin, AHolderThatDiesLeavesItToTheNextWaiter) {
  const std::string name = unique_name("Abandoned");
  // Our open handle keeps the mutex alive after the peer dies. Without it the object would vanish
  // with its last handle and nothing abandoned would be left to take.
  NamedMutex mutex(name);
  NamedEvent held(name + "_held");
  PeerProcess peer("abandon " + name + " " + name + "_held");
  ASSERT_TRUE(peer.started());
  ASSERT_TRUE(held.wait_ms(kPeerMs));
  ASSERT_EQ(peer.wait(kPeerMs), 0);
  mutex.lock();  // returns: the abandoned mutex is ours
  mutex.unlock();
}

// The rights granted to Everyone by the object's access-control list.
ACCESS_MASK everyone_rights(HANDLE h, bool* null_dacl) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  *null_dacl = false;
  if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS)
    return 0;
  ACCESS_MASK mask = 0;
  // A missing list grants everyone full access, while an empty one grants nothing, so the missing
  // list is reported through the flag and the mask stays 0.
  if (!dacl) {
    *null_dacl = true;
  } else {
    BYTE sid_buf[SECURITY_MAX_SID_SIZE];
    DWORD sid_len = sizeof sid_buf;
    CreateWellKnownSid(WinWorldSid, nullptr, sid_buf, &sid_len);
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) continue;
      // SidStart is the first part of the SID stored inside the entry, so its address serves as
      // the SID. Deny entries are not counted.
      if (ace->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && EqualSid(&ace->SidStart, sid_buf))
        mask |= ace->Mask;
    }
  }
  // The list points into this descriptor, so one free releases both, and only after the loop is
  // done with it.
  LocalFree(sd);
  return mask;
}

TEST(NamedObjectsWin, EveryAccountMayUseThemButNotRewriteTheirSecurity) {
  struct Case {
    win::KernelObjectKind kind;
    DWORD use;
  };
  const std::vector<Case> cases = {
      {win::KernelObjectKind::kAutoResetEvent, SYNCHRONIZE | EVENT_MODIFY_STATE},
      {win::KernelObjectKind::kMutex, SYNCHRONIZE | MUTEX_MODIFY_STATE},
  };
  for (const Case& c : cases) {
    const std::string name = unique_name("Acl");
    win::NamedKernelObject obj = win::create_named_object(c.kind, name);
    ASSERT_NE(obj.handle, nullptr);
    EXPECT_FALSE(obj.session_local);
    const std::string global = "Global\\" + name;
    // READ_CONTROL is the right needed to read the access list.
    HANDLE h = c.kind == win::KernelObjectKind::kMutex
                   ? OpenMutexA(READ_CONTROL, FALSE, global.c_str())
                   : OpenEventA(READ_CONTROL, FALSE, global.c_str());
    ASSERT_NE(h, nullptr);
    bool null_dacl = true;
    // If the list cannot be read the result is 0, which fails the check for the usage rights
    // instead of passing unnoticed.
    const ACCESS_MASK everyone = everyone_rights(h, &null_dacl);
    EXPECT_FALSE(null_dacl);
    EXPECT_EQ(everyone & c.use, c.use);
    EXPECT_EQ(everyone & (WRITE_DAC | WRITE_OWNER | DELETE), 0u);
    CloseHandle(h);
    CloseHandle(obj.handle);
  }
}

// The sink is a plain function and carries no context, so it finds the test's local vector through
// this pointer.
std::vector<std::string>* g_notices = nullptr;
void collect_notice(const char* line) { g_notices->push_back(line); }

TEST(NamedObjectsWin, RefusedGlobalNamespaceFallsBackToTheSessionWithOneLogLine) {
  std::vector<std::string> notices;
  g_notices = &notices;
  set_notice_sink(&collect_notice);
  win::set_global_namespace_refused(true);

  const std::string event_name = unique_name("LocalEvent");
  const std::string mutex_name = unique_name("LocalMutex");
  {
    NamedEvent event(event_name);
    NamedMutex mutex(mutex_name);
    // Both objects are constructed by now and keep the names they fell back to.
    win::set_global_namespace_refused(false);
    EXPECT_TRUE(event.valid());
    EXPECT_TRUE(mutex.machine_wide());
    EXPECT_TRUE(kernel_object_exists("Local\\" + event_name));
    EXPECT_TRUE(kernel_object_exists("Local\\" + mutex_name));
    EXPECT_FALSE(kernel_object_exists("Global\\" + event_name));
    // One notice for each object, in the order of construction. It is an ASSERT because the lines
    // below index both.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_NE(notices[0].find("CreateEventA Global\\" + event_name), std::string::npos);
    EXPECT_NE(notices[0].find("session namespace"), std::string::npos);
    EXPECT_NE(notices[1].find("CreateMutexA Global\\" + mutex_name), std::string::npos);

    // Still one object for the whole session: a second opener meets it.
    event.signal();
    // The second opener must be refused too. Otherwise it would create a separate event under
    // Global, and the signal raised on the Local one would never reach it.
    win::set_global_namespace_refused(true);
    NamedEvent again(event_name);
    win::set_global_namespace_refused(false);
    EXPECT_TRUE(again.wait_ms(0));
  }
  // The sink goes before the pointer, since a notice arriving in between would be written through
  // null.
  set_notice_sink(nullptr);
  g_notices = nullptr;

  // Without the seam nothing falls back and nothing is logged.
  notices.clear();
  const std::string global_name = unique_name("GlobalEvent");
  NamedEvent global(global_name);
  EXPECT_TRUE(global.valid());
  EXPECT_TRUE(notices.empty());
  EXPECT_TRUE(kernel_object_exists("Global\\" + global_name));
  EXPECT_FALSE(kernel_object_exists("Local\\" + global_name));
}

}  // namespace
}  // namespace zc::platform
