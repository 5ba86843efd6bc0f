#include "toolkit/guest_access.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"

namespace {

using fixtures::GuestMemory;
using fixtures::PageAccess;

TEST(UsableGuestRange, OnlyInsideTheGameHeapAndImageWindow) {
  GuestMemory guest;
  guest.Commit(0x3FFFF000, 0x1000);
  guest.Commit(0x40000000, 0x1000);
  guest.Commit(0xDFFFF000, 0x1000);
  guest.Commit(0xE0000000, 0x1000);
  struct Case {
    uint32_t address;
    uint64_t length;
    bool usable;
  };
  const Case cases[] = {
      {0x3FFFFFFC, 4, false}, {0x3FFFFFFE, 4, false}, {0x40000000, 4, true},  {0x40000000, 0x1000, true},
      {0xDFFFFFFC, 4, true},  {0xDFFFFFFD, 4, false}, {0xE0000000, 4, false}, {0x40000FFE, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    guest.WriteU32(c.address & ~3u, 0x11223344);
    EXPECT_EQ(IsUsableGuestRange(guest.base(), c.address, c.length), c.usable);
    if (c.length == 4) {
      EXPECT_EQ(ReadUsableGuestWord(guest.base(), c.address).has_value(), c.usable);
    }
  }
  EXPECT_EQ(ReadUsableGuestWord(guest.base(), 0xDFFFFFFC), 0x11223344u);
  // The floor policy reads what lies outside the window.
  EXPECT_EQ(ReadGuestWord(guest.base(), 0xE0000000), 0x11223344u);
}

TEST(GuestBytes, MappedByTheirOwnAddressAcrossTheJump) {
  GuestMemory guest;
  guest.Commit(0xDFFFF000, 0x2000);
  guest.WriteU32(0xDFFFFFFE, 0xA1B2C3D4);
  EXPECT_EQ(GuestByteAt(guest.base(), 0xDFFFFFFF), 0xB2);
  EXPECT_EQ(GuestByteAt(guest.base(), 0xE0000000), 0xC3);
  SetGuestWordAt(guest.base(), 0xDFFFFFFF, 0x01020304);
  EXPECT_EQ(guest.ReadU32(0xDFFFFFFF), 0x01020304u);
  EXPECT_EQ(guest.ReadU8(0xE0000002), 0x04);
}

TEST(GuestObjectViews, OneRangeTestThenFieldsInsideItOnly) {
  GuestMemory guest;
  guest.Commit(0x40000000, 0x1000);
  guest.Commit(0xDFFFF000, 0x2000);
  guest.WriteU32(0x40000FF0, 0x01020304);
  guest.WriteU8(0x40000FF7, 0x99);
  guest.WriteU32(0xDFFFFFFE, 0xA1B2C3D4);
  struct Case {
    uint32_t address;
    uint32_t length;
    GuestPolicy policy;
    bool readable;
  };
  const Case cases[] = {
      {0x40000FF0, 16, GuestPolicy::kFloor, true},   {0x40000FF0, 17, GuestPolicy::kFloor, false},
      {0x40000FF0, 16, GuestPolicy::kUsable, true},  {0xDFFFFFFE, 8, GuestPolicy::kFloor, true},
      {0xDFFFFFFE, 8, GuestPolicy::kUsable, false},  {GuestMemory::kLowPage, 4, GuestPolicy::kFloor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const GuestObjectView view(guest.base(), c.address, c.length, c.policy);
    EXPECT_EQ(static_cast<bool>(view), c.readable);
    if (!c.readable) {
      EXPECT_EQ(view.Word(0), 0u);
    }
  }
  const GuestObjectView object(guest.base(), 0x40000FF0, 8);
  EXPECT_EQ(object.Word(0), 0x01020304u);
  EXPECT_EQ(object.Byte(7), 0x99);
  EXPECT_EQ(object.Word(8), 0u);  // outside the checked length
  EXPECT_EQ(object.Byte(8), 0);
  EXPECT_EQ(GuestObjectView(guest.base(), 0xDFFFFFFE, 8).Word(0), 0xA1B2C3D4u);
}

TEST(FaultTolerantGuestObjects, AccessesThatWouldFaultFailInstead) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x4000);
  guest.WriteU32(0x50000FF8, 0x11223344);
  guest.WriteU32(0x50000FFC, 0x55667788);
  guest.WriteU32(0x50002000, 0x99AABBCC);
  guest.Protect(0x50001000, 0x1000, PageAccess::kNoAccess);
  guest.Protect(0x50002000, 0x1000, PageAccess::kReadOnly);
  ASSERT_TRUE(VirtualFree(guest.Host(0x50003000), 0x1000, MEM_DECOMMIT));  // given back by the game
  struct Case {
    uint32_t address;
    bool readable;
    bool writable;
  };
  const Case cases[] = {
      {0x50000FF8, true, true},  {0x50000FFE, false, false},  // the word's last bytes on the no-access page
      {0x50001000, false, false}, {0x50002000, true, false},  {0x50003000, false, false},
      {0x3FFFFFFC, false, false}, {0xDFFFFFFD, false, false},  // outside the usable window: never touched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const FaultTolerantGuestObject object(guest.base(), c.address, 4);
    uint32_t value = 0;
    EXPECT_EQ(object.Word(0, &value), c.readable);
    EXPECT_EQ(object.StoreWord(0, value), c.writable);
  }
  uint32_t value = 0;
  uint32_t second = 0;
  const FaultTolerantGuestObject object(guest.base(), 0x50000FF8, 8);
  EXPECT_TRUE(object.WordPair(0, &value, &second));
  EXPECT_EQ(value, 0x11223344u);
  EXPECT_EQ(second, 0x55667788u);
  EXPECT_FALSE(object.Word(8, &value));  // outside the object's length
  EXPECT_FALSE(FaultTolerantGuestObject(guest.base(), 0x50000FFC, 8).WordPair(0, &value, &second));
  EXPECT_TRUE(object.StoreWord(4, 0x01020304));
  EXPECT_EQ(ReadUsableGuestWord(guest.base(), 0x50000FFC), 0x01020304u);
  EXPECT_TRUE(FaultTolerantGuestObject(guest.base(), 0x50002000, 4).Word(0, &value));
  EXPECT_EQ(value, 0x99AABBCCu);  // the read-only page kept its word
}

TEST(FaultTolerantGuestObjects, FaultsOnSeveralThreadsAtOnceEachFailTheirOwnAccess) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x2000);
  guest.WriteU32(0x50001000, 7);
  guest.Protect(0x50000000, 0x1000, PageAccess::kNoAccess);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        uint32_t value = 0;
        // The first word is left unused: the load must still be made (and fail).
        if (FaultTolerantGuestObject(guest.base(), 0x50000000, 4).Word(0, &value)) ++wrong;
        if (!FaultTolerantGuestObject(guest.base(), 0x50001000, 4).Word(0, &value) || value != 7) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
