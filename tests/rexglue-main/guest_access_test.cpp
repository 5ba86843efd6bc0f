/*
 * Checks the guest memory accessors at the edges where they must refuse or change their mapping:
 * the ends of the usable window, the end of a committed page and the jump at 0xE0000000. Each test
 * commits real pages around such an edge and compares results for ranges that just fit and ranges
 * that just do not.
 */
#include "guest_access.h"

#include <gtest/gtest.h>

#include "fixtures/guest_memory.h"

namespace {

using fixtures::GuestMemory;

TEST(UsableGuestRange, OnlyInsideTheGameHeapAndImageWindow) {
  GuestMemory guest;
  // Pages on both sides of each window edge are committed, so a refusal there comes from the
  // window and not from missing memory.
  guest.Commit(0x3FFFF000, 0x1000);
  guest.Commit(0x40000000, 0x1000);
  guest.Commit(0xDFFFF000, 0x1000);
  guest.Commit(0xE0000000, 0x1000);
  struct Case {
    uint32_t address;
    uint64_t length;
    bool usable;
  };
  // The window runs from 0x40000000 up to but not including 0xE0000000. Four bytes at 0xDFFFFFFC
  // end exactly at it, while at 0xDFFFFFFD the last byte falls outside. The range at 0x40000FFE
  // lies in the window but runs into an uncommitted page.
  const Case cases[] = {
      {0x3FFFFFFC, 4, false}, {0x3FFFFFFE, 4, false}, {0x40000000, 4, true},  {0x40000000, 0x1000, true},
      {0xDFFFFFFC, 4, true},  {0xDFFFFFFD, 4, false}, {0xE0000000, 4, false}, {0x40000FFE, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Rounded down to a word so that the write stays in a committed page: 0x40000FFE becomes
    // 0x40000FFC.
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
  // Guest words are big-endian: A1 and B2 land below 0xE0000000, C3 and D4 from there on.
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
  // Sixteen bytes from 0x40000FF0 end exactly at the page's end and 17 do not. The range across
  // 0xE0000000 passes under the floor policy and fails under the usable one.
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
  // Without a policy argument the view accepts this range, which kUsable refused above.
  EXPECT_EQ(GuestObjectView(guest.base(), 0xDFFFFFFE, 8).Word(0), 0xA1B2C3D4u);
}

}  // namespace
