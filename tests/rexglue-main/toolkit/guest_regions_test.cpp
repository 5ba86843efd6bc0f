/*
 * Checks how mapped guest memory is walked, searched and copied when parts of it cannot be read.
 * The fixture turns guest addresses into host pointers for the calls and reported pointers back
 * into guest addresses, so expectations do not depend on the host base. Tests lay out pages with
 * different access, then compare region lists, match offsets and copied chunks. The later ones put
 * unreadable pages in a copy's path or decommit pages during a walk.
 */
#include "toolkit/guest_regions.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "fixtures/guest_memory.h"

namespace {

using fixtures::GuestMemory;
using fixtures::PageAccess;

using Span = std::pair<uint32_t, uint32_t>;  // guest begin, end

class Regions : public testing::Test {
 protected:
  std::vector<Span> Walk(uint32_t lo, uint32_t hi, RegionCut cut) {
    std::vector<Span> spans;
    WalkReadableRegions(guest_.Host(lo), guest_.Host(hi), cut, [&](const uint8_t* begin, const uint8_t* end) {
      spans.emplace_back(static_cast<uint32_t>(begin - guest_.base()), static_cast<uint32_t>(end - guest_.base()));
      return true;
    });
    return spans;
  }
  // The result is an offset from start, not a guest address; -1 means no match.
  int64_t Find(uint32_t start, uint32_t end, std::string_view pattern) {
    return FindBytes(guest_.Host(start), guest_.Host(end), reinterpret_cast<const uint8_t*>(pattern.data()),
                     pattern.size());
  }

  GuestMemory guest_;
};

TEST_F(Regions, WalkUsesReadableDataRegionsClippedOrWhole) {
  guest_.Commit(0x50000000, 0x2000);
  guest_.Commit(0x50002000, 0x1000, PageAccess::kReadOnly);
  guest_.Commit(0x50003000, 0x1000, PageAccess::kNoAccess);
  guest_.Commit(0x50004000, 0x1000, PageAccess::kGuard);
  guest_.Commit(0x50005000, 0x1000);
  DWORD old = 0;
  // An execute-read page can be read, yet the lists below leave it out: it does not count as data.
  ASSERT_TRUE(VirtualProtect(guest_.Host(0x50005000), 0x1000, PAGE_EXECUTE_READ, &old));
  guest_.Commit(0x50007000, 0x1000);  // after a reserved page
  EXPECT_EQ(Walk(0x50001000, 0x50007800, RegionCut::kClipped),
            (std::vector<Span>{{0x50001000, 0x50002000}, {0x50002000, 0x50003000}, {0x50007000, 0x50007800}}));
  // A region is known from the page queried: unclipped, only the page holding lo can lie below it.
  EXPECT_EQ(Walk(0x50001800, 0x50007800, RegionCut::kUnclipped),
            (std::vector<Span>{{0x50002000, 0x50003000}, {0x50007000, 0x50008000}}));
  // Here lo is the start of its page, so the first region begins at lo and is kept. From
  // 0x50001800 it began at 0x50001000, below lo, and was left out.
  EXPECT_EQ(Walk(0x50001000, 0x50007800, RegionCut::kUnclipped),
            (std::vector<Span>{{0x50001000, 0x50002000}, {0x50002000, 0x50003000}, {0x50007000, 0x50008000}}));
  size_t visited = 0;
  // Returning false stops the walk: the second visit fails 2 < 2, although a third readable region
  // at 0x50007000 remains.
  WalkReadableRegions(guest_.Host(0x50000000), guest_.Host(0x50008000), RegionCut::kClipped,
                      [&](const uint8_t*, const uint8_t*) { return ++visited < 2; });
  EXPECT_EQ(visited, 2u);
}

TEST_F(Regions, FindBytesFindsTheFirstMatchWhollyBeforeTheEnd) {
  guest_.Commit(0x50000000, 0x30000);
  guest_.WriteBytes(0x50000100, "abcabd");
  guest_.WriteBytes(0x5000FFFE, "KEY!");  // across the copy's chunk border
  guest_.WriteBytes(0x5002FFFD, "END");
  struct Case {
    uint32_t start, end;
    std::string_view pattern;
    int64_t offset;
  };
  // The match for abd covers 0x50000103 up to 0x50000106, so an end of 0x50000105 cuts off its
  // last byte. A search from 0x50010000 sees just the tail of KEY!. The zero pattern needs its
  // explicit length, since a string_view built from the literal alone would stop at the first NUL.
  const Case cases[] = {
      {0x50000000, 0x50030000, "abd", 0x103},      {0x50000100, 0x50000105, "abd", -1},
      {0x50000100, 0x50000106, "abd", 3},          {0x50000000, 0x50030000, "KEY!", 0xFFFE},
      {0x50010000, 0x50030000, "KEY!", -1},        {0x50000000, 0x50030000, "END", 0x2FFFD},
      {0x50000100, 0x50000101, "ab", -1},          {0x50000000, 0x50030000, std::string_view("\0\0\0", 3), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Find(c.start, c.end, c.pattern), c.offset);
  }
}

TEST_F(Regions, UnreadableBytesEndTheReadInsteadOfFaulting) {
  guest_.Commit(0x50000000, 0x10000);
  guest_.Commit(0x50010000, 0x10000, PageAccess::kNoAccess);
  guest_.WriteBytes(0x50000010, "seen");
  uint8_t out[0x100] = {};
  EXPECT_FALSE(CopyFaultTolerant(out, guest_.Host(0x50010000), sizeof(out)));  // the fault itself is caught
  // Sixteen bytes are readable and the next sixteen are not, so the whole copy counts as failed.
  EXPECT_FALSE(CopyFaultTolerant(out, guest_.Host(0x5000FFF0), 0x20));
  EXPECT_EQ(out[0], 0);  // the copy is made before the fault: the page was all zero
  EXPECT_FALSE(CopyReadableBytes(out, guest_.Host(0x5000FFF0), 0x20));
  EXPECT_TRUE(CopyReadableBytes(out, guest_.Host(0x50000010), 4));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "seen");
  EXPECT_EQ(Find(0x50000000, 0x50020000, "absent"), -1);
}

TEST_F(Regions, ARegionFreedDuringItsWalkEndsThatWalkOnly) {
  guest_.Commit(0x50000000, 0x40000);
  guest_.WriteBytes(0x50030000, "late");
  std::vector<uint32_t> chunks;
  // The 4 asks for bytes beyond the chunk, so a match over a border can be seen whole: 0x10000 + 4
  // = 0x10004. A chunk at the region's end has nothing to add.
  const bool whole =
      ForEachCopiedChunk(guest_.Host(0x50000000), guest_.Host(0x50040000), 4,
                         [&](const uint8_t*, size_t chunk, size_t copied, const uint8_t* host) {
                           chunks.push_back(static_cast<uint32_t>(host - guest_.base()));
                           EXPECT_EQ(chunk, 0x10000u);
                           EXPECT_EQ(copied, chunks.size() < 4 ? 0x10004u : 0x10000u);
                           // The second chunk's own bytes stay committed, but its copy runs from
                           // 0x50010000 to 0x50020004 and so needs 4 bytes of the decommitted
                           // range.
                           if (chunks.size() == 1) VirtualFree(guest_.Host(0x50020000), 0x20000, MEM_DECOMMIT);
                           return true;
                         });
  EXPECT_FALSE(whole);
  EXPECT_EQ(chunks, (std::vector<uint32_t>{0x50000000}));  // the second copy reaches the freed page
  EXPECT_EQ(Find(0x50000000, 0x50040000, "late"), -1);
}

}  // namespace
