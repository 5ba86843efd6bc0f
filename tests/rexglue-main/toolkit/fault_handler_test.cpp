#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "fixtures/guest_memory.h"
#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"

namespace {

using fixtures::GuestMemory;
using fixtures::PageAccess;

constexpr uint32_t kPage = 0x1000;

// A stand-in for a runtime that watches pages of its own: its handler serves a fault on
// the watched page by committing it (a page given back, with the bytes the runtime keeps
// for it) or by making it readable and writable, and continues. It is installed before
// the toolkit's handler, as the runtime's is installed before the module loads.
std::atomic<uint8_t*> watched_page{nullptr};
std::atomic<uint32_t> served{0};
uint32_t kept_word = 0;  // big-endian, the first word of a page committed again

void ServePage(uint8_t* page) {
  MEMORY_BASIC_INFORMATION info{};
  VirtualQuery(page, &info, sizeof(info));
  DWORD old = 0;
  if (info.State == MEM_COMMIT) {
    VirtualProtect(page, kPage, PAGE_READWRITE, &old);
  } else {
    VirtualAlloc(page, kPage, MEM_COMMIT, PAGE_READWRITE);
    std::memcpy(page, &kept_word, sizeof(kept_word));
  }
}

LONG CALLBACK ServeWatchedPage(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  uint8_t* page = watched_page.load();
  if (record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2 || page == nullptr) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto* at = reinterpret_cast<const uint8_t*>(record.ExceptionInformation[1]);
  if (at < page || at >= page + kPage) return EXCEPTION_CONTINUE_SEARCH;
  ServePage(page);
  ++served;
  return EXCEPTION_CONTINUE_EXECUTION;
}

struct RuntimeHandler {
  RuntimeHandler() { AddVectoredExceptionHandler(1, ServeWatchedPage); }
};
[[gnu::init_priority(101)]] const RuntimeHandler runtime_handler;

struct Access {
  const char* name;
  // Reads or stores at the page's first word; true when it was made. `word` is what a read
  // found.
  std::function<bool(uint8_t* base, uint32_t address, uint32_t* word)> make;
  uint32_t found;  // what a read finds on the served page; 0 for a store
};

const Access kAccesses[] = {
    {"GuestWordAt", [](uint8_t* b, uint32_t a, uint32_t* w) { return (*w = GuestWordAt(b, a)) != 0; }, 0x0BADF00D},
    {"GuestByteAt", [](uint8_t* b, uint32_t a, uint32_t* w) { return (*w = GuestByteAt(b, a)) != 0; }, 0x0B},
    {"ReadGuestWord", [](uint8_t* b, uint32_t a, uint32_t* w) { return (*w = ReadGuestWord(b, a).value_or(0)) != 0; },
     0x0BADF00D},
    {"GuestObjectView",
     [](uint8_t* b, uint32_t a, uint32_t* w) {
       const GuestObjectView view(b, a, 64);
       return view && (*w = view.Word(0)) != 0;
     },
     0x0BADF00D},
    {"FaultTolerantGuestObject (8 bytes)",
     [](uint8_t* b, uint32_t a, uint32_t* w) {
       uint32_t second = 0;
       return FaultTolerantGuestObject(b, a, 8).WordPair(0, w, &second);
     },
     0x0BADF00D},
    {"CopyGuestBytes",
     [](uint8_t* b, uint32_t a, uint32_t* w) {
       uint8_t bytes[16] = {};
       if (!qz7::CopyGuestBytes(b, a, bytes, sizeof(bytes))) return false;
       *w = qz7::LoadBE32(bytes);
       return true;
     },
     0x0BADF00D},
    {"ReadOwnMemory",
     [](uint8_t* b, uint32_t a, uint32_t* w) {
       uint8_t bytes[4] = {};
       if (!qz7::ReadOwnMemory(qz7::GuestToHost(b, a), bytes, sizeof(bytes))) return false;
       *w = qz7::LoadBE32(bytes);
       return true;
     },
     0x0BADF00D},
    {"StoreGuestWord", [](uint8_t* b, uint32_t a, uint32_t*) { return StoreGuestWord(b, a, 0x5EED0001); }, 0},
    {"StoreGuestByte", [](uint8_t* b, uint32_t a, uint32_t*) { return qz7::StoreGuestByte(b, a, 0x5E); }, 0},
    {"StoreGuestBytes",
     [](uint8_t* b, uint32_t a, uint32_t*) {
       const uint8_t bytes[] = {0x5E, 0xED, 0x00, 0x01};
       return qz7::StoreGuestBytes(b, a, bytes, sizeof(bytes)) == qz7::StoreResult::kStored;
     },
     0},
};

TEST(FaultHandlers, AnEarlierHandlerServesItsWatchedPageAndTheAccessCompletes) {
  GuestMemory guest;
  constexpr uint32_t kWatched = 0x50001000;
  guest.Commit(kWatched - kPage, 3 * kPage);
  kept_word = __builtin_bswap32(0x0BADF00D);
  for (const bool given_back : {false, true}) {
    for (const Access& access : kAccesses) {
      SCOPED_TRACE(access.name);
      SCOPED_TRACE(given_back ? "page given back" : "page protected");
      guest.WriteU32(kWatched, 0x0BADF00D);
      if (given_back) {
        ASSERT_TRUE(VirtualFree(guest.Host(kWatched), kPage, MEM_DECOMMIT));
      } else {
        guest.Protect(kWatched, kPage, PageAccess::kNoAccess);
      }
      served = 0;
      watched_page = guest.Host(kWatched);
      uint32_t word = 0;
      EXPECT_TRUE(access.make(guest.base(), kWatched, &word));
      watched_page = nullptr;
      ServePage(guest.Host(kWatched));  // accessible again, also when the handler was never asked
      EXPECT_GE(served.load(), 1u);
      if (access.found == 0) {
        EXPECT_EQ(guest.ReadU8(kWatched), 0x5E);
      } else {
        EXPECT_EQ(word, access.found);
      }
    }
  }
  // A fault on a page the runtime does not watch stays the toolkit's.
  served = 0;
  watched_page = guest.Host(kWatched + kPage);
  guest.Protect(kWatched, kPage, PageAccess::kNoAccess);
  EXPECT_FALSE(ReadGuestWord(guest.base(), kWatched));
  watched_page = nullptr;
  EXPECT_EQ(served.load(), 0u);
}

TEST(FaultHandlers, AGuardPageTouchedByAnAccessKeepsItsGuard) {
  GuestMemory guest;
  constexpr uint32_t kGuarded = 0x50001000;
  guest.Commit(kGuarded - kPage, 3 * kPage);
  guest.WriteU32(kGuarded, 0x0BADF00D);
  guest.Protect(kGuarded, kPage, PageAccess::kGuard);
  for (const Access& access : kAccesses) {
    SCOPED_TRACE(access.name);
    for (int touch = 0; touch < 2; ++touch) {
      uint32_t word = 0;
      EXPECT_FALSE(access.make(guest.base(), kGuarded, &word));
      MEMORY_BASIC_INFORMATION info{};
      ASSERT_NE(VirtualQuery(guest.Host(kGuarded), &info, sizeof(info)), 0u);
      EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE | PAGE_GUARD));
    }
  }
  // The page below, touched by an access that ends on the guarded page, keeps its own
  // protection.
  EXPECT_FALSE(ReadGuestWord(guest.base(), kGuarded - 2));
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_NE(VirtualQuery(guest.Host(kGuarded - kPage), &info, sizeof(info)), 0u);
  EXPECT_EQ(info.Protect, static_cast<DWORD>(PAGE_READWRITE));
}

// The page's owner changes it between the handler's query of the guarded page an access
// touched and the guard's return: the owner's protection stands, never raised and never
// guarded unless the owner guarded it itself.
struct OwnerChange {
  const char* name;
  void (*change)(void* page);
  DWORD state;
  DWORD protection;  // after the access
};

void Protect(void* page, DWORD protection) {
  DWORD old = 0;
  VirtualProtect(page, kPage, protection, &old);
}

const OwnerChange kOwnerChanges[] = {
    {"none", [](void*) {}, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD},
    {"read-only", [](void* page) { Protect(page, PAGE_READONLY); }, MEM_COMMIT, PAGE_READONLY},
    {"no access", [](void* page) { Protect(page, PAGE_NOACCESS); }, MEM_COMMIT, PAGE_NOACCESS},
    {"guarded read-only", [](void* page) { Protect(page, PAGE_READONLY | PAGE_GUARD); }, MEM_COMMIT,
     PAGE_READONLY | PAGE_GUARD},
    {"committed afresh read-only",
     [](void* page) {
       VirtualFree(page, kPage, MEM_DECOMMIT);
       VirtualAlloc(page, kPage, MEM_COMMIT, PAGE_READONLY);
     },
     MEM_COMMIT, PAGE_READONLY},
    {"given back", [](void* page) { VirtualFree(page, kPage, MEM_DECOMMIT); }, MEM_RESERVE, 0},
};

// The owner's changes the seam makes: before the re-arm's first write, and before its
// second (while the guard's return still stands on the page made read-only).
std::atomic<void (*)(void*)> change_before_first_write{nullptr};
std::atomic<void (*)(void*)> change_before_second_write{nullptr};
void ChangeAsTheOwner(void* page, int write) {
  void (*const change)(void*) = write == 0   ? change_before_first_write.load()
                                : write == 1 ? change_before_second_write.load()
                                             : nullptr;
  if (change != nullptr) change(page);
}

class GuardedPageOfAnOwner : public testing::Test {
 protected:
  static constexpr uint32_t kGuarded = 0x50001000;

  GuardedPageOfAnOwner() { guest_.Commit(kGuarded - kPage, 3 * kPage); }
  ~GuardedPageOfAnOwner() override {
    qz7::guard_rearm_seam = nullptr;
    change_before_first_write = nullptr;
    change_before_second_write = nullptr;
  }

  // A guarded read-write page that an access touches while the seam changes it as its
  // owner; the page's state and protection after the access.
  std::pair<DWORD, DWORD> TouchWhileTheOwnerChangesIt(void (*first)(void*), void (*second)(void*)) {
    guest_.Commit(kGuarded, kPage);  // again after the owner gave it back
    guest_.Protect(kGuarded, kPage, PageAccess::kReadWrite);
    guest_.WriteU32(kGuarded, 0x0BADF00D);
    guest_.Protect(kGuarded, kPage, PageAccess::kGuard);
    change_before_first_write = first;
    change_before_second_write = second;
    qz7::guard_rearm_seam = ChangeAsTheOwner;
    EXPECT_FALSE(ReadGuestWord(guest_.base(), kGuarded));
    qz7::guard_rearm_seam = nullptr;
    MEMORY_BASIC_INFORMATION info{};
    EXPECT_NE(VirtualQuery(guest_.Host(kGuarded), &info, sizeof(info)), 0u);
    return {info.State, info.State == MEM_COMMIT ? info.Protect : 0};
  }

  GuestMemory guest_;
};

TEST_F(GuardedPageOfAnOwner, ChangedByItsOwnerDuringTheFaultKeepsTheOwnersProtection) {
  for (const OwnerChange& owner : kOwnerChanges) {
    SCOPED_TRACE(owner.name);
    EXPECT_EQ(TouchWhileTheOwnerChangesIt(owner.change, nullptr), std::make_pair(owner.state, owner.protection));
  }
}

// The owner makes the page read-only before the guard's return, which replaces that for a
// moment, and changes it again before the read-only protection is put back: the owner's
// last protection stands, never the one it replaced. A touch that takes the returned
// guard meanwhile is no change of the owner's.
TEST_F(GuardedPageOfAnOwner, ChangedAgainByItsOwnerDuringTheReArmKeepsTheOwnersLastProtection) {
  const auto read_only = [](void* page) { Protect(page, PAGE_READONLY); };
  const OwnerChange second_changes[] = {
      {"no access", [](void* page) { Protect(page, PAGE_NOACCESS); }, MEM_COMMIT, PAGE_NOACCESS},
      {"guarded read-only", [](void* page) { Protect(page, PAGE_READONLY | PAGE_GUARD); }, MEM_COMMIT,
       PAGE_READONLY | PAGE_GUARD},
      {"execute-read", [](void* page) { Protect(page, PAGE_EXECUTE_READ); }, MEM_COMMIT, PAGE_EXECUTE_READ},
      {"given back", [](void* page) { VirtualFree(page, kPage, MEM_DECOMMIT); }, MEM_RESERVE, 0},
      {"the returned guard taken by a touch", [](void* page) { Protect(page, PAGE_READWRITE); }, MEM_COMMIT,
       PAGE_READONLY},
  };
  for (const OwnerChange& owner : second_changes) {
    SCOPED_TRACE(owner.name);
    EXPECT_EQ(TouchWhileTheOwnerChangesIt(read_only, owner.change), std::make_pair(owner.state, owner.protection));
  }
}

}  // namespace
