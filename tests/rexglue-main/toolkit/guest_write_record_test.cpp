/*
 * Checks a record of words written into guest memory, which keeps what stood there so that the
 * writes can be taken back. Store and StoreAll write and record, Intact compares memory with the
 * written words, and Undo or RestoreSurviving puts old words back and empties the record. The
 * fixture starts with sixteen distinct words, so a wrong or misplaced restore shows up in the
 * comparison.
 */
#include "toolkit/guest_write_record.h"

#include <gtest/gtest.h>

#include "fixtures/guest_memory.h"

namespace {

using fixtures::GuestMemory;
using fixtures::PageAccess;

class WriteRecord : public testing::Test {
 protected:
  WriteRecord() {
    guest_.Commit(kData, 0x1000);
    for (uint32_t i = 0; i < 16; ++i) guest_.WriteU32(kData + 4 * i, 0xA0A0A000 + i);
  }
  std::vector<uint32_t> Words() const {
    std::vector<uint32_t> words;
    for (uint32_t i = 0; i < 16; ++i) words.push_back(guest_.ReadU32(kData + 4 * i));
    return words;
  }

  static constexpr uint32_t kData = 0x40000000;
  GuestMemory guest_;
  GuestWriteRecord record_;
};

TEST_F(WriteRecord, ASecondWriteToAnAddressKeepsTheFirstOldWord) {
  const std::vector<uint32_t> original = Words();
  ASSERT_TRUE(record_.Store(guest_.base(), kData + 4, 1));
  // The first written word is still in memory, so the entry keeps 0xA0A0A001 as its old word and
  // does not take 1.
  ASSERT_TRUE(record_.Store(guest_.base(), kData + 4, 2));
  ASSERT_EQ(record_.entries().size(), 1u);
  EXPECT_EQ(record_.OldWord(kData + 4), 0xA0A0A001u);
  EXPECT_TRUE(record_.Intact(guest_.base()));
  EXPECT_EQ(record_.Undo(guest_.base()), 1u);
  EXPECT_EQ(Words(), original);
  EXPECT_TRUE(record_.empty());
}

TEST_F(WriteRecord, OverlappingWordsAreUndoneNewestFirst) {
  const std::vector<uint32_t> original = Words();
  ASSERT_TRUE(record_.Store(guest_.base(), kData + 8, 0x11111111));
  // Memory is big-endian: bytes 10 to 13 hold 1111A0A0 before this store, and that becomes its old
  // word. Undoing the older entry first would leave A0A01111 at kData + 8 in place of A0A0A002.
  ASSERT_TRUE(record_.Store(guest_.base(), kData + 10, 0x22222222));  // its old word holds two written bytes
  EXPECT_EQ(record_.Undo(guest_.base()), 2u);
  EXPECT_EQ(Words(), original);
}

TEST_F(WriteRecord, AWordTheGameRewroteIsNoLongerIntactAndStartsAgainFromTheGamesWord) {
  ASSERT_TRUE(record_.Store(guest_.base(), kData, 7));
  guest_.WriteU32(kData, 0xBEEF);  // the game reloads its data
  EXPECT_FALSE(record_.Intact(guest_.base()));
  // Memory no longer holds the 7 written before, so the entry restarts. Keeping its first old word
  // would make Undo put 0xA0A0A000 over the game's new data.
  ASSERT_TRUE(record_.Store(guest_.base(), kData, 8));
  EXPECT_EQ(record_.OldWord(kData), 0xBEEFu);
  record_.Undo(guest_.base());
  EXPECT_EQ(guest_.ReadU32(kData), 0xBEEFu);
}

TEST_F(WriteRecord, OnlyWritableWordsAreStoredAndRecorded) {
  guest_.Commit(kData + 0x1000, 0x1000, PageAccess::kReadOnly);
  EXPECT_FALSE(record_.Store(guest_.base(), kData + 0x1000, 1));
  EXPECT_FALSE(record_.Store(guest_.base(), kData + 0x2000, 1));  // reserved only
  EXPECT_FALSE(record_.Store(guest_.base(), 0xF000, 1));          // below the guest floor
  EXPECT_TRUE(record_.empty());
}

TEST_F(WriteRecord, AStoreSequenceThatFailsPartWayLeavesTheOldWordsAndRecord) {
  guest_.Commit(kData + 0x1000, 0x1000, PageAccess::kReadOnly);
  ASSERT_TRUE(record_.Store(guest_.base(), kData + 4, 0x77, 1));
  const std::vector<uint32_t> before = Words();
  using Write = GuestWriteRecord::Write;
  // The fourth write hits a read-only page, so the three before it must leave no trace either,
  // including the one to kData + 4, which already has an entry.
  const Write refused_late[] = {{kData, 1}, {kData + 4, 2}, {kData + 8, 3}, {kData + 0x1000, 4}, {kData + 12, 5}};
  EXPECT_EQ(record_.StoreAll(guest_.base(), refused_late), qz7::StoreResult::kNone);
  EXPECT_EQ(Words(), before);
  ASSERT_EQ(record_.entries().size(), 1u);  // as before the sequence
  EXPECT_EQ(record_.entries()[0].written_word, 0x77u);
  EXPECT_EQ(record_.OldWord(kData + 4), 0xA0A0A001u);

  const Write accepted[] = {{kData, 1}, {kData + 4, 2}};
  EXPECT_EQ(record_.StoreAll(guest_.base(), accepted, 2), qz7::StoreResult::kStored);
  EXPECT_EQ(guest_.ReadU32(kData + 4), 2u);
  EXPECT_EQ(record_.Undo(guest_.base()), 2u);
  EXPECT_EQ(guest_.ReadU32(kData + 4), 0xA0A0A001u);  // the first write's old word
}

TEST_F(WriteRecord, SurvivingWritesAreRestoredPerTag) {
  const std::vector<uint32_t> original = Words();
  record_.Store(guest_.base(), kData, 1, 0);
  record_.Store(guest_.base(), kData + 4, 2, 0);
  record_.Store(guest_.base(), kData + 8, 3, 1);
  record_.Store(guest_.base(), kData + 12, 4, 2);
  guest_.WriteU32(kData + 4, 0xBEEF);  // tag 0's data was replaced
  EXPECT_FALSE(record_.Intact(guest_.base(), 0));
  EXPECT_TRUE(record_.Intact(guest_.base(), 1));
  // The mask has one bit per tag, so 0b011 asks for tags 0 and 1. One changed word rules out the
  // whole of tag 0, so kData keeps the written 1. Tag 2 leaves the record with its 4 still in
  // memory.
  EXPECT_EQ(record_.RestoreSurviving(guest_.base(), 0b011), 1u);  // tag 1 only; tag 2 not asked for
  EXPECT_TRUE(record_.empty());
  EXPECT_EQ(guest_.ReadU32(kData), 1u);
  EXPECT_EQ(guest_.ReadU32(kData + 4), 0xBEEFu);
  EXPECT_EQ(guest_.ReadU32(kData + 8), original[2]);
  EXPECT_EQ(guest_.ReadU32(kData + 12), 4u);
}

}  // namespace
