/*
 * Checks the helpers that read and write guest memory, and the asset search and object dumps that
 * work on the same memory. Tests commit pages with chosen protections at fixed guest addresses,
 * place words, strings or arrays there, and compare the results or the captured log. Readability
 * answers are cached per thread and age by ManualClock, so the cache tests depend on the order of
 * query, protection change and clock step. Values just inside and just outside a limit are often
 * paired, which pins the limit exactly.
 */
#include "soldier_observer/soldier_observer.h"

#include <gtest/gtest.h>

#include <thread>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"

namespace {

using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::ManualClock;
using fixtures::PageAccess;

// The readability cache belongs to the thread: each test of it runs on a new one.
template <typename Body>
void OnFreshThread(Body&& body) {
  // Joining before the return keeps the test's locals alive for the body, which captures them by
  // reference. An ASSERT inside the body leaves only the body, not the test.
  std::thread thread(std::forward<Body>(body));
  thread.join();
}

TEST(ReadableRange, CommittedAccessiblePagesOnly) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x1000, PageAccess::kReadWrite);
  guest.Commit(0x50001000, 0x1000, PageAccess::kReadOnly);
  guest.Commit(0x50003000, 0x1000, PageAccess::kNoAccess);
  guest.Commit(0x50004000, 0x1000, PageAccess::kGuard);
  OnFreshThread([&] {
    // A length of zero does not pass by itself: the start address must still lie in an accessible
    // region.
    EXPECT_FALSE(IsReadableRange(guest.Host(0x50002000), 0));  // reserved only
    EXPECT_TRUE(IsReadableRange(guest.Host(0x50000000), 0));
    // 0x10 + 0xFF0 is 0x1000, so the range ends exactly at the region's end and still counts. The
    // next one does the same in the read-only page.
    EXPECT_TRUE(IsReadableRange(guest.Host(0x50000010), 0xFF0));
    EXPECT_TRUE(IsReadableRange(guest.Host(0x50001800), 0x800));
    // 0xFF0 + 0x20 is 0x1010, which reaches 16 bytes into the read-only page. Both pages are
    // readable, yet a range has to fit within one region.
    EXPECT_FALSE(IsReadableRange(guest.Host(0x50000FF0), 0x20));  // two regions
    EXPECT_FALSE(IsReadableRange(guest.Host(0x50003000), 4));
    EXPECT_FALSE(IsReadableRange(guest.Host(0x50004000), 4));
  });
}

TEST(ReadableRange, RegionIsCachedEvenWhenTheRangeRunsPastIt) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x1000);
  OnFreshThread([&] {
    // One byte too long for the region, so the answer is no, but the region that was looked up is
    // kept for later queries.
    EXPECT_FALSE(IsReadableRange(guest.Host(0x50000000), 0x1001));
    guest.Protect(0x50000000, 0x1000, PageAccess::kNoAccess);
    EXPECT_TRUE(IsReadableRange(guest.Host(0x50000100), 0x100));  // answered by the cache
  });
}

TEST(ReadableRange, SlotsAnswerFor49Milliseconds) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x1000);
  OnFreshThread([&] {
    EXPECT_TRUE(IsReadableRange(guest.Host(0x50000000), 4));
    guest.Protect(0x50000000, 0x1000, PageAccess::kNoAccess);
    ManualClock::Advance(49);
    // This hit must not renew the slot. Age counts from the fill, so one more millisecond makes it
    // 50 and forces a new look at the page, which is now inaccessible.
    EXPECT_TRUE(IsReadableRange(guest.Host(0x50000000), 4));
    ManualClock::Advance(1);
    EXPECT_FALSE(IsReadableRange(guest.Host(0x50000000), 4));
    guest.Protect(0x50000000, 0x1000, PageAccess::kReadWrite);
  });
}

// Sixteen slots hold regions 0 to 15, and the fill for region 16 wraps round to the slot of region
// 0.
TEST(ReadableRange, SeventeenthFillReplacesTheFirstSlot) {
  GuestMemory guest;
  // Alternating protections make every page a region of its own.
  for (uint32_t i = 0; i < 17; ++i) {
    guest.Commit(0x50000000 + 0x1000 * i, 0x1000, i % 2 == 0 ? PageAccess::kReadWrite : PageAccess::kReadOnly);
  }
  OnFreshThread([&] {
    for (uint32_t i = 0; i < 17; ++i) ASSERT_TRUE(IsReadableRange(guest.Host(0x50000000 + 0x1000 * i), 4));
    // Closes pages 0 and 1 together, so the two answers below differ only by what is cached. Page
    // 1 is asked second and still answers, so the failed query for page 0 has not taken its slot.
    guest.Protect(0x50000000, 0x2000, PageAccess::kNoAccess);
    EXPECT_FALSE(IsReadableRange(guest.Host(0x50000000), 4));  // its slot went to the 17th region
    EXPECT_TRUE(IsReadableRange(guest.Host(0x50001000), 4));   // still cached
  });
}

TEST(GuestStrings, PrintableCStringsOfFourTo96Bytes) {
  GuestMemory guest;
  guest.Commit(0x40000000, 0x2000);
  guest.Commit(0xFFFFF000, 0x1000);
  struct Case {
    uint32_t address;
    std::string bytes;
    std::string expected;
  };
  const std::string long_text(120, 'L');
  // "abc" is one byte too short, and 120 letters are cut to 96. The 96-byte window must fit too:
  // 0x40001FC0 + 0x60 is 0x40002020, past the committed end, while 0xFFFFFFA0 + 0x60 ends exactly
  // at the top of the address space and 0xFFFFFFA1 goes one byte over. The literal with \x7F is
  // split because the d would otherwise be read as another hex digit.
  const Case cases[] = {
      {0x40000000, "abc", ""},
      {0x40000100, "abcd", "abcd"},
      {0x40000200,
       "ab\x7F"
       "d",
       ""},
      {0x40000300, "line\nbreak", ""},
      {0x40000400, long_text, long_text.substr(0, 96)},
      {0x40001FC0, "near the end", ""},  // the 96-byte window runs into reserved memory
      {0xFFFFFFA0, "topmost", "topmost"},
      {0xFFFFFFA1, "topmost", ""},
  };
  for (const Case& c : cases) {
    guest.WriteString(c.address, c.bytes);
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ReadGuestString(guest.base(), c.address), c.expected);
  }
  // The last address below the 0x10000 floor.
  EXPECT_EQ(ReadGuestString(guest.base(), 0xFFFF), "");
}

// The name pointer sits at offset 8, and that word is what must be readable. From 0x40000FFC it
// lies at 0x40001004, outside the page; from 0xFFF7 it lies at 0xFFFF, below the floor.
TEST(GuestStrings, ObjectNamesComeFromTheThirdWord) {
  GuestMemory guest;
  guest.Commit(0x40000000, 0x1000);
  guest.WriteNamedObject(0x40000100, 0x82A3F850, 0x40000800, "Gameplay/Spawners/Alpha");
  EXPECT_EQ(ReadObjectName(guest.base(), 0x40000100), "Gameplay/Spawners/Alpha");
  EXPECT_EQ(ReadObjectName(guest.base(), 0x40000FFC), "");  // the name word is not committed
  EXPECT_EQ(ReadObjectName(guest.base(), 0xFFF7), "");
  EXPECT_EQ(ReadObjectName(guest.base(), 0), "");
  EXPECT_EQ(ReadObjectName(guest.base(), 0xFFFFFFF4), "");
}

TEST(GuestArrays, BuiltInTheSystemHeapWithTheirCountFirst) {
  GuestMemory guest;
  const GuestAddress array = BuildGuestArray(guest.base(), {0x82A00001, 0x40000002, 3});
  ASSERT_NE(array, 0u);
  // The elements follow a 16-byte header that starts on a 32-byte boundary, and the word just
  // before the elements holds the count.
  EXPECT_EQ((array - 16) % 32, 0u);
  EXPECT_EQ(guest.ReadArray(array), (std::vector<uint32_t>{0x82A00001, 0x40000002, 3}));
  // An empty list still gets an address, with a count of 0, so address 0 is left to mean a refused
  // allocation.
  const GuestAddress empty = BuildGuestArray(guest.base(), {});
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(guest.ReadU32(empty - 4), 0u);
  guest.RefuseHeapAllocations(true);
  EXPECT_EQ(BuildGuestArray(guest.base(), {1}), 0u);
}

TEST(GuestWords, ReadAndStoredByteByByteAcrossTheMappingJump) {
  GuestMemory guest;
  guest.Commit(0xDFFFF000, 0x2000);
  guest.Commit(0x40000000, 0x1000, PageAccess::kReadOnly);
  // Two bytes of this word lie below 0xE0000000 and two above. The store at 0xDFFFFFFD splits
  // three to one, so a single four-byte host access would not do where the mapping jumps.
  guest.WriteU32(0xDFFFFFFE, 0x11223344);
  EXPECT_EQ(GuestWordAt(guest.base(), 0xDFFFFFFE), 0x11223344u);
  EXPECT_EQ(ReadGuestWord(guest.base(), 0xDFFFFFFE), 0x11223344u);
  EXPECT_TRUE(StoreGuestWord(guest.base(), 0xDFFFFFFD, 0xAABBCCDD));
  EXPECT_EQ(guest.ReadU32(0xDFFFFFFD), 0xAABBCCDDu);
  EXPECT_FALSE(StoreGuestWord(guest.base(), 0x40000010, 1));  // read-only
  EXPECT_FALSE(StoreGuestWord(guest.base(), 0x50000000, 1));  // reserved only
  EXPECT_FALSE(StoreGuestWord(guest.base(), 0xFFFC, 1));
  // Four bytes from 0xFFFFFFFD would run one byte past the top of the address space.
  EXPECT_FALSE(ReadGuestWord(guest.base(), 0xFFFFFFFD).has_value());
  // Zero here can also mean unreadable; a caller who must tell that from a stored zero needs
  // ReadGuestWord.
  EXPECT_EQ(ReadGuestWordOrZero(guest.base(), 0x50000000), 0u);
}

TEST(GuestArrays, ReadOnlyWhenCountAndElementsAreSound) {
  GuestMemory guest;
  guest.Commit(0x40000000, 0x1000);
  guest.WriteArray(0x40000010, {1, 2, 3});
  guest.WriteArray(0x40000100, {});
  guest.WriteU32(0x40000FFC, 2);  // its elements would lie past the window
  // The limit is inclusive: three elements pass with a limit of 3. With 2 the array is refused
  // outright instead of being shortened, and an empty one is refused as well.
  EXPECT_EQ(ReadGuestArray(guest.base(), 0x40000010, 3), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_FALSE(ReadGuestArray(guest.base(), 0x40000010, 2).has_value());
  EXPECT_FALSE(ReadGuestArray(guest.base(), 0x40000100, 8).has_value());
  // The count at 0x40000FFC is readable and says 2, but the elements would start on an uncommitted
  // page.
  EXPECT_FALSE(ReadGuestArray(guest.base(), 0x40001000, 8).has_value());
  // The count word would be at 0xFFFF, below the floor.
  EXPECT_FALSE(ReadGuestArray(guest.base(), 0x10003, 8).has_value());
}

TEST(GuestFloor, APageBelow0x10000IsNeverReadOrWritten) {
  GuestMemory guest;
  // The low page is really committed and filled with valid data, so each refusal below comes from
  // the floor rule and not from the state of the page.
  guest.CommitLowPage();
  const uint32_t low = GuestMemory::kLowPage;
  guest.WriteArray(low + 0x100, {1, 2});
  guest.WriteString(low + 0x200, "LowText");
  uint8_t* base = guest.base();
  EXPECT_FALSE(IsGuestRangeReadable(base, low, 4));
  guest.Commit(0x10000, 0x1000);
  EXPECT_FALSE(IsGuestRangeReadable(base, 0xFFFC, 8));  // begins below the floor, ends above it
  EXPECT_TRUE(IsGuestRangeReadable(base, 0x10000, 8));
  EXPECT_FALSE(ReadGuestWord(base, low + 0x100).has_value());
  EXPECT_FALSE(ReadGuestArray(base, low + 0x100, 8).has_value());
  EXPECT_EQ(ReadGuestString(base, low + 0x200), "");
  // The object and the text it names are both well formed, yet both lie below the floor.
  guest.WriteU32(low + 0x308, low + 0x200);
  EXPECT_EQ(ReadObjectName(base, low + 0x300), "");
  EXPECT_FALSE(StoreGuestWord(base, low, 1));
  // The fixture reads the page directly and finds it unchanged, so the refused store wrote
  // nothing.
  EXPECT_EQ(guest.ReadU32(low), 0u);
  EXPECT_FALSE(IsUsableGuestRange(base, low, 4));
  EXPECT_FALSE(ReadUsableGuestWord(base, low + 0x100).has_value());
}

// The two committed regions lie apart, which lets tests check results across regions and whether
// the search goes on to the second.
class AssetSearch : public testing::Test {
 protected:
  AssetSearch() {
    guest_.Commit(0x41000000, 0x10000);
    guest_.Commit(0x42000000, 0x10000);
  }
  GuestMemory guest_;
  LogCapture log_;
};

TEST_F(AssetSearch, FindsTheObjectWhoseNamePointsAtTheString) {
  guest_.WriteString(0x41000403, "KT2_Mask_07");
  // The string's address is first rounded down to a word, 0x41000403 to 0x41000400. Objects are
  // tried up to 1020 bytes before that, here at 0x41000004, but the name word must hold the exact,
  // unrounded address.
  guest_.WriteU32(0x41000400 - 1020 + 8, 0x41000403);  // the farthest candidate
  guest_.WriteString(0x42000100, "KT2_Mask_07");
  guest_.WriteU32(0x42000010 + 8, 0x42000100);
  EXPECT_EQ(FindAssetsByName(guest_.base(), "KT2_Mask_07"), (std::vector<GuestAddress>{0x41000400 - 1020, 0x42000010}));
  EXPECT_FALSE(log_.Contains("not found"));
}

TEST_F(AssetSearch, ANameAtTheFirstByteOfARegionIsFoundAndTheRegionScannedOn) {
  // The object lies at the end of a read-only region right before the name's region.
  guest_.Commit(0x40FFF000, 0x1000);
  guest_.WriteU32(0x40FFFF00 + 8, 0x41000000);
  // Done after the write, because the page can no longer be written afterwards. The different
  // protection also keeps it from merging with the region that follows.
  guest_.Protect(0x40FFF000, 0x1000, PageAccess::kReadOnly);
  guest_.WriteString(0x41000000, "KT2_Mask_07");
  // A second string further on shows that a match at the first byte does not end the scan of its
  // region.
  guest_.WriteString(0x41000800, "KT2_Mask_07");
  guest_.WriteU32(0x41000700 + 8, 0x41000800);
  EXPECT_EQ(FindAssetsByName(guest_.base(), "KT2_Mask_07"), (std::vector<GuestAddress>{0x40FFFF00, 0x41000700}));
}

TEST_F(AssetSearch, StringWithoutANearbyObjectFindsNothing) {
  guest_.WriteString(0x41000800, "KT2_Mask_07");
  guest_.WriteU32(0x41000800 - 1024 + 8, 0x41000800);  // one word too far
  guest_.WriteString(0x42000000 + 0x100, "Prefix_KT2_Mask_07");
  guest_.WriteU32(0x42000010 + 8, 0x42000100);  // points at the longer string, not at the match
  EXPECT_TRUE(FindAssetsByName(guest_.base(), "KT2_Mask_07").empty());
  // Both occurrences count as name strings, the one inside the longer string included, though
  // neither leads to an object.
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_LOOK_SWAP asset KT2_Mask_07 not found (2 name strings)"}));
}

TEST_F(AssetSearch, MatchInsideALongerStringCountsWhenAnObjectPointsAtIt) {
  guest_.WriteString(0x41000100, "Prefix_KT2_Mask_07");
  // The prefix is seven bytes long, so 0x41000107 is where the match itself begins. Pointing there
  // is enough; the text before it does not matter.
  guest_.WriteU32(0x41000020 + 8, 0x41000107);
  EXPECT_EQ(FindAssetsByName(guest_.base(), "KT2_Mask_07"), (std::vector<GuestAddress>{0x41000020}));
}

// The limit of eight is checked between regions, not within one: all nine strings of the first are
// counted, and the second, which holds a real object, is not searched.
TEST_F(AssetSearch, StopsAfterTheRegionThatReachedEightStrings) {
  for (uint32_t i = 0; i < 9; ++i) guest_.WriteString(0x41000100 + 0x40 * i, "Asset");
  guest_.WriteString(0x42000100, "Asset");
  guest_.WriteU32(0x42000010 + 8, 0x42000100);
  EXPECT_TRUE(FindAssetsByName(guest_.base(), "Asset").empty());
  EXPECT_TRUE(log_.Contains("QZ7_LOOK_SWAP asset Asset not found (9 name strings)"));
}

class ObjectDumps : public testing::Test {
 protected:
  ObjectDumps() { guest_.Commit(0x40000000, 0x20000); }

  // An object of 20 words whose word 1 points at a one-element array holding `child`.
  void WriteParent(uint32_t object, uint32_t array, uint32_t child) {
    guest_.WriteU32(object, 0x82A3F850);
    guest_.WriteU32(object + 4, array);
    guest_.WriteArray(array, {child});
  }
  // Array lines are left out, so the size of the result equals the number of objects dumped.
  std::vector<std::string> ObjectLines() const {
    std::vector<std::string> lines;
    for (const std::string& text : log_.texts()) {
      if (text.find(" array ") == std::string::npos) lines.push_back(text);
    }
    return lines;
  }

  GuestMemory guest_;
  LogCapture log_;
};

TEST_F(ObjectDumps, OneLineWithWordsAndTheNamesTheyPointTo) {
  guest_.WriteNamedObject(0x40000100, 0x82A3F850, 0x40000800, "Root");
  guest_.WriteNamedObject(0x40000200, 0x82A00000, 0x40000900, "Child");
  guest_.WriteU32(0x40000100 + 4, 0x40000200);
  // Three words are printed. The second shows a name because it points at a named object; the
  // third points at the text itself and gets none.
  DumpObject(guest_.base(), "spawn", 0x40000100, 3);
  DumpObject(guest_.base(), "low", 0x1000, 3);
  // Three words from here end at 0x40020004, four bytes past the committed memory.
  DumpObject(guest_.base(), "edge", 0x4001FFF8, 3);
  EXPECT_EQ(log_.texts(),
            (std::vector<std::string>{
                "QZ7_DUMP spawn 40000100 vt=82A3F850 name=Root: +0=82A3F850 +4=40000200(Child) +8=40000800",
                "QZ7_DUMP low 00001000 unreadable", "QZ7_DUMP edge 4001FFF8 unreadable"}));
}

TEST_F(ObjectDumps, TreeOfDepthThreeDumpsFourLevels) {
  // Builds a chain of five parents, longer than the dump may follow. Depth 3 means the root plus
  // three levels, so the last line is for 0x40004000, and its label has grown by +4[0] at each
  // step.
  for (uint32_t level = 0; level < 5; ++level) {
    WriteParent(0x40001000 + 0x1000 * level, 0x40001100 + 0x1000 * level, 0x40002000 + 0x1000 * level);
  }
  std::set<GuestAddress> visited;
  DumpTree(guest_.base(), "t", 0x40001000, 3, visited);
  const auto lines = ObjectLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].substr(0, 30), "QZ7_DUMP t+4[0]+4[0]+4[0] 4000");
  EXPECT_TRUE(log_.Contains("QZ7_DUMP t+4 array 40001100 count=1"));
}

TEST_F(ObjectDumps, CycleEndsAtTheVisitedSet) {
  WriteParent(0x40001000, 0x40001100, 0x40002000);
  WriteParent(0x40002000, 0x40002100, 0x40001000);
  std::set<GuestAddress> visited;
  // A depth of 10 is far more than the two objects need, so only the visited set can end the walk.
  DumpTree(guest_.base(), "c", 0x40001000, 10, visited);
  EXPECT_EQ(ObjectLines().size(), 2u);
}

TEST_F(ObjectDumps, AtMost400ObjectsPerDump) {
  // Seven arrays of 64 objects each below one root: 449 objects.
  guest_.WriteU32(0x40000000, 0x82A3F850);
  for (uint32_t k = 1; k <= 7; ++k) {
    const uint32_t array = 0x40001000 + 0x200 * k;
    std::vector<uint32_t> children;
    // Children are 0x60 bytes apart, more than the 80 bytes of a 20-word object, so they do not
    // overlap. The last begins at 0x4000E7A0, still inside the committed memory.
    for (uint32_t i = 0; i < 64; ++i) children.push_back(0x40004000 + 0x60 * (64 * (k - 1) + i));
    guest_.WriteArray(array, children);
    guest_.WriteU32(0x40000000 + 4 * k, array);
  }
  std::set<GuestAddress> visited;
  DumpTree(guest_.base(), "big", 0x40000000, 1, visited);
  EXPECT_EQ(ObjectLines().size(), 400u);
}

}  // namespace
