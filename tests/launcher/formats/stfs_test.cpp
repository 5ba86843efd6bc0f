/*
 * Builds STFS packages with a fixture, damages some of them, and checks how the reader opens them,
 * lists their entries and reads file data. Control runs from OpenStfsPackage, which fills the
 * reader and the table location, to ReadStfsFileTable for the entries and ReadStfsFileData for one
 * file's blocks. The latter two share a StfsHashTree, which checks tables against the top hash
 * from the header. Damage done through the builder gets matching hashes and so tests the chain
 * rules; bytes changed after the build test the hashes themselves.
 */
#include "formats/stfs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "fixtures/stfs_builder.h"
#include "fixtures/xdvdfs_builder.h"
#include "formats/file_names.h"
#include "formats/stfs_hash_tree.h"

namespace {

using fixtures::Bytes;
using fixtures::PatternBytes;
using fixtures::StfsBuilder;
using fixtures::StfsEntryPlan;

std::vector<std::byte> Pattern(uint32_t seed, size_t size) {
  std::vector<std::byte> bytes(size);
  PatternBytes(seed)(0, bytes);
  return bytes;
}

// A package built by the fixture, opened the way the installer opens it.
struct OpenedPackage {
  // The bytes must be declared before the source, which is initialised from them and views them:
  // tests change this vector later and read the change through the source. The reader in turn
  // points at the source, so a copy of this struct would still read from the original.
  std::vector<std::byte> bytes;
  MemoryByteSource source{bytes};
  StfsPackageReader reader;
  StfsTableLocation table;
  StfsOpenStatus status;

  // The status is stored and not asserted, because some tests expect the opening to fail.
  explicit OpenedPackage(const StfsBuilder& builder) : bytes(builder.Build().ToBytes()) {
    status = OpenStfsPackage(source, 0, bytes.size(), reader, table);
  }
  // Each call starts with a fresh hash tree, so nothing read for an earlier listing is reused.
  std::vector<StfsFileEntry> Entries() {
    std::vector<StfsFileEntry> entries;
    StfsHashTree tree(reader);
    EXPECT_EQ(ReadStfsFileTable(reader, table, tree, entries), StfsReadStatus::Done);
    return entries;
  }
};

struct ReadResult {
  StfsReadStatus status;
  std::vector<std::byte> data;
  std::vector<uint32_t> indices;
};

// Collects the pieces of one file and their indices. The piece at stopAt is recorded before the
// callback returns false, so it is part of the result. The default is never reached, as a 32-bit
// size gives at most 2^20 blocks.
ReadResult ReadAll(const StfsPackageReader& reader, const StfsFileEntry& entry, uint32_t stopAt = UINT32_MAX,
                   unsigned checkWorkers = 0) {
  StfsHashTree tree(reader);
  StfsBlockCheck check(checkWorkers);
  ReadResult result;
  result.status = ReadStfsFileData(reader, entry, tree, check, [&](std::span<const std::byte> piece, uint32_t index) {
    result.data.insert(result.data.end(), piece.begin(), piece.end());
    result.indices.push_back(index);
    return index != stopAt;
  });
  return result;
}

TEST(StfsBlockOffset, SkipsTheHashTablesOfBothLayouts) {
  struct Case {
    uint32_t shift, block;
    uint64_t blocksAfterDataStart;
  };
  // A level-0 table covers 170 blocks and a level-1 table 170 x 170 = 28900. With shift 0, block
  // 169 has one table before it; block 170 has three (two of level 0 and the first of level 1),
  // hence 173. Block 28900 adds a level-0, a level-1 and the level-2 table to the earlier 171,
  // which makes 174. With shift 1 each table takes two blocks, so block 170 lies at 170 + 2 x 3 =
  // 176.
  const Case cases[] = {
      {0, 0, 1},     {0, 169, 170}, {0, 170, 173}, {0, 340, 344},       {0, 28899, 28899 + 171},
      {0, 28900, 28900 + 174},      {1, 0, 2},     {1, 169, 171},       {1, 170, 176},
      {1, 340, 348}, {0, 0xFFFFFF, 0xFFFFFF + 98689 + 1 + 581 + 1},
  };
  for (const Case& c : cases) {
    StfsPackageReader reader;
    reader.dataStart = 0xB000;
    reader.tableShift = c.shift;
    EXPECT_EQ(StfsBlockOffset(reader, c.block), 0xB000 + c.blocksAfterDataStart * 4096)
        << "shift " << c.shift << " block " << c.block;
  }
}

TEST(StfsHashTableOffset, PlacesEachLevelBeforeTheDataItCovers) {
  struct Case {
    uint32_t shift, level, index;
    uint64_t blocksAfterDataStart;
  };
  // Where several tables meet, the higher level comes first: with shift 0 the level-2 table lies
  // at 29071, the second level-1 table at 29072 and level-0 table 170 at 29073, directly before
  // data block 28900 at 29074. With shift 1 the same three stand two blocks apart, at 29242, 29244
  // and 29246.
  const Case cases[] = {
      {0, 0, 0, 0},         {0, 0, 1, 172},       {0, 0, 2, 343},       {0, 0, 170, 29073}, {0, 1, 0, 171},
      {0, 1, 1, 29072},     {0, 1, 2, 58143},     {0, 2, 0, 29071},     {1, 0, 0, 0},       {1, 0, 1, 174},
      {1, 0, 2, 346},       {1, 0, 170, 29246},   {1, 1, 0, 172},       {1, 1, 1, 29244},   {1, 2, 0, 29242},
  };
  for (const Case& c : cases) {
    StfsPackageReader reader;
    reader.dataStart = 0xB000;
    reader.tableShift = c.shift;
    EXPECT_EQ(StfsHashTableOffset(reader, c.level, c.index), 0xB000 + c.blocksAfterDataStart * 4096)
        << "shift " << c.shift << " level " << c.level << " table " << c.index;
  }
}

TEST(OpenStfsPackage, ReadsTheHeaderFieldsInTheirByteOrders) {
  for (uint32_t shift : {0u, 1u}) {
    StfsBuilder builder(shift);
    // The header size is no multiple of 4096, and the data start is rounded up to the next one:
    // 0x971A becomes 0xA000.
    builder.SetHeaderSize(0x971A);
    builder.SetTableBlocks(3);
    OpenedPackage package(builder);
    ASSERT_EQ(package.status, StfsOpenStatus::Ok);
    EXPECT_EQ(package.reader.dataStart, 0xA000u);
    EXPECT_EQ(package.reader.tableShift, shift);
    EXPECT_EQ(package.table.blockCount, 3u);
    EXPECT_EQ(package.table.firstBlock, 0u);
    EXPECT_EQ(package.reader.topLevel, 0u);
    EXPECT_TRUE(std::equal(package.reader.topHash.begin(), package.reader.topHash.end(), package.bytes.begin() + 0x381));
  }
  // The allocated block count (big-endian at 0x395) decides the top table's level.
  for (const auto& [allocated, level] : std::vector<std::pair<uint32_t, uint32_t>>{
           {0, 0}, {170, 0}, {171, 1}, {28900, 1}, {28901, 2}, {0xFFFFFFFF, 2}}) {
    std::vector<std::byte> bytes = StfsBuilder().Build().ToBytes();
    // Writes the count with its most significant byte first. The levels change just above 170 and
    // just above 170 x 170 = 28900, the number of blocks one and two levels of tables can cover.
    for (int i = 0; i < 4; ++i) bytes[0x395 + i] = std::byte(allocated >> (24 - 8 * i));
    MemoryByteSource source(bytes);
    StfsPackageReader reader;
    StfsTableLocation table;
    ASSERT_EQ(OpenStfsPackage(source, 0, bytes.size(), reader, table), StfsOpenStatus::Ok);
    EXPECT_EQ(reader.topLevel, level) << allocated;
  }
  for (const char* magic : {"LIVE", "PIRS"}) {
    StfsBuilder builder;
    builder.SetMagic(magic);
    EXPECT_EQ(OpenedPackage(builder).status, StfsOpenStatus::Ok) << magic;
  }
  for (const char* magic : {"CON\0", "con ", "XSTF"}) {
    StfsBuilder builder;
    // The length is given because "CON\0" ends in a NUL that belongs to the four magic bytes;
    // without it the view would hold three.
    builder.SetMagic(std::string_view(magic, 4));
    EXPECT_EQ(OpenedPackage(builder).status, StfsOpenStatus::NotStfs);
  }
}

TEST(OpenStfsPackage, RefusesShortAndUnreadableHeaders) {
  std::vector<std::byte> bytes = StfsBuilder().Build().ToBytes();
  MemoryByteSource source(bytes);
  StfsPackageReader reader;
  StfsTableLocation table;
  // The source holds the whole package here, so it is the size passed in that causes the refusal.
  // The last call opens the same source with its full size.
  EXPECT_EQ(OpenStfsPackage(source, 0, 1279, reader, table), StfsOpenStatus::Unreadable);
  // Listed size large enough, but the image ends inside the header.
  std::vector<std::byte> cut(bytes.begin(), bytes.begin() + 1000);
  MemoryByteSource cutSource(cut);
  EXPECT_EQ(OpenStfsPackage(cutSource, 0, 4096, reader, table), StfsOpenStatus::Unreadable);
  EXPECT_EQ(OpenStfsPackage(source, 0, bytes.size(), reader, table), StfsOpenStatus::Ok);
}

TEST(ReadStfsFileTable, TakesEntriesInTableOrderWithTheirFields) {
  StfsBuilder builder;
  const int data = builder.AddDirectory("Data");
  // 5000 bytes take two blocks. Block 0 holds the file table, so the file gets blocks 1 and 2.
  builder.AddFile("five.bin", Pattern(1, 5000), data, false);
  builder.AddFile("empty", {});
  OpenedPackage package(builder);
  const std::vector<StfsFileEntry> entries = package.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Data");
  EXPECT_TRUE(entries[0].isDirectory);
  EXPECT_EQ(entries[0].parent, -1);
  EXPECT_EQ(entries[1].name, "five.bin");
  EXPECT_FALSE(entries[1].isDirectory);
  EXPECT_FALSE(entries[1].contiguous);
  EXPECT_EQ(entries[1].size, 5000u);
  EXPECT_EQ(entries[1].blockCount, 2u);
  EXPECT_EQ(entries[1].startBlock, 2u);  // chained backwards from the later block
  EXPECT_EQ(entries[1].parent, 0);
  EXPECT_EQ(entries[2].size, 0u);
  EXPECT_TRUE(entries[2].contiguous);
}

TEST(ReadStfsFileTable, SkipsEntriesWithUnusableNames) {
  // Covers relative names, separators, reserved Windows device names in either case and with an
  // extension, a trailing dot or blank, wildcard and quote characters, control bytes and bytes
  // beyond ASCII.
  const char* refused[] = {".", "..", "a/b", "a\\b", "c:d", "CON", "nul.txt", "Com7.bin", "lpt1", "dot.",
                           "blank ", "a*b", "q?", "<x>", "p|q", "\"q\"", "tab\there", "del\x7F", "caf\xC3\xA9"};
  StfsBuilder builder;
  builder.AddFile("first", Bytes("1"));
  for (const char* name : refused) builder.AddFile(name, Bytes("x"));
  StfsEntryPlan free;
  free.name = "freed";
  free.nameLength = 0;  // a free slot
  builder.AddEntry(free);
  StfsEntryPlan longName;
  longName.name = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
  longName.nameLength = 44;  // runs into the flags and block count bytes
  builder.AddEntry(longName);
  builder.AddFile("last.txt", Bytes("2"));
  OpenedPackage package(builder);
  const std::vector<StfsFileEntry> entries = package.Entries();
  // The two good names stand at both ends of the table, so this also shows that a refused entry is
  // skipped and does not end the listing.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "first");
  EXPECT_EQ(entries[1].name, "last.txt");
}

// The header's block count is in no hash: the table is read only where the chain,
// which the tree vouches for, agrees with it.
TEST(ReadStfsFileTable, ReadsATableOnlyWhereItsChainAndItsCountAgree) {
  struct Case {
    const char* what;
    std::function<void(StfsBuilder&)> author;
    StfsReadStatus expected;
  };
  // The intact chain is 0, 1, 2 and then the end. With a count of two, block 1 still names a
  // successor, which makes the chain too long. A link back to a block already visited is reported
  // as a loop even where the count is used up, as the last case shows with a count of one.
  const Case cases[] = {
      {"count and chain of three", [](StfsBuilder&) {}, StfsReadStatus::Done},
      {"the chain ends after two of three", [](StfsBuilder& b) { b.EndTableChainAt(1); }, StfsReadStatus::ChainEnded},
      {"a count of four for a chain of three", [](StfsBuilder& b) { b.SetHeaderTableBlocks(4); },
       StfsReadStatus::ChainEnded},
      {"a count of two for a chain of three", [](StfsBuilder& b) { b.SetHeaderTableBlocks(2); },
       StfsReadStatus::ChainTooLong},
      {"the last block leads back to the first", [](StfsBuilder& b) { b.SetBlockNext(2, 0); },
       StfsReadStatus::ChainLoops},
      {"the second block leads to itself", [](StfsBuilder& b) { b.SetBlockNext(1, 1); }, StfsReadStatus::ChainLoops},
      {"a count of one for a block leading to itself",
       [](StfsBuilder& b) {
         b.SetHeaderTableBlocks(1);
         b.SetBlockNext(0, 0);
       },
       StfsReadStatus::ChainLoops},
  };
  for (uint32_t shift : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (shift ? ", two table copies" : ""));
      StfsBuilder builder(shift);
      builder.SetTableBlocks(3);
      // A table block holds 64 entries, so 150 files fill two blocks and 22 slots of the third.
      // Losing or repeating a block would therefore show in the entry count.
      for (int i = 0; i < 150; ++i) builder.AddFile("f" + std::to_string(i), Bytes("x"));
      // The change is made before the package is built, so the hashes agree with the altered links
      // and the result is a chain status, not HashMismatch.
      c.author(builder);
      OpenedPackage package(builder);
      std::vector<StfsFileEntry> entries;
      StfsHashTree tree(package.reader);
      EXPECT_EQ(ReadStfsFileTable(package.reader, package.table, tree, entries), c.expected);
      if (c.expected == StfsReadStatus::Done) {
        ASSERT_EQ(entries.size(), 150u);
        EXPECT_EQ(entries.back().name, "f149");
      }
    }
  }
}

// A parent field names a slot of the table (block x 64 + entry), kept or not; one that
// names no taken folder leaves its entry without one.
TEST(ReadStfsFileTable, TakesEachParentFromTheSlotItNames) {
  StfsBuilder builder;
  builder.SetTableBlocks(2);
  StfsEntryPlan free;
  free.name = "freed";
  free.nameLength = 0;
  const int freed = builder.AddEntry(free);
  const int data = builder.AddDirectory("Data");
  const int unusable = builder.AddDirectory("a:b");
  const int sub = builder.AddDirectory("SubB", data);
  builder.AddFile("Extra.bin", Bytes("e"), sub);
  const int file = builder.AddFile("plain.bin", Bytes("p"), data);
  builder.AddFile("in-free", Bytes("x"), freed);
  builder.AddFile("in-unusable", Bytes("x"), unusable);
  builder.AddFile("in-file", Bytes("x"), file);
  int last = builder.AddFile("past-the-table", Bytes("x"));
  // The table has two blocks, so its slots are 0 to 127 and 128 is the first number outside it.
  builder.Entry(last).parentField = 2 * 64;
  while (last < 63) last = builder.AddFile("filler", Bytes("f"));
  const int deep = builder.AddDirectory("Deep", sub);  // in the second block
  builder.AddFile("deep.bin", Bytes("d"), deep);
  builder.AddFile("root.bin", Bytes("r"));

  OpenedPackage package(builder);
  const std::vector<StfsFileEntry> entries = package.Entries();
  // An entry's parent is an index into the kept entries, not the slot number on disk. "SubB" names
  // slot 1, but the freed slot 0 is not kept, so its parent becomes index 0. -1 stands for the
  // root and -2 for a parent field that names no kept folder.
  auto parentName = [&](const StfsFileEntry& entry) {
    return entry.parent < 0 ? std::to_string(entry.parent) : entries[entry.parent].name;
  };
  const std::map<std::string, std::string> expected = {
      {"Data", "-1"},          {"SubB", "Data"},        {"Extra.bin", "SubB"},
      {"plain.bin", "Data"},   {"in-free", "-2"},       {"in-unusable", "-2"},
      {"in-file", "-2"},       {"past-the-table", "-2"}, {"Deep", "SubB"},
      {"deep.bin", "Deep"},    {"root.bin", "-1"},
  };
  for (const StfsFileEntry& entry : entries) {
    if (entry.name == "filler") continue;
    EXPECT_EQ(parentName(entry), expected.at(entry.name)) << entry.name;
  }
  // The second entry from the end is "deep.bin", whose folder chain crosses from the second table
  // block into the first.
  EXPECT_EQ(StfsEntryPath(entries, entries.size() - 2), "Data/SubB/Deep/deep.bin");
  ASSERT_GE(FindStfsEntryWithoutFolder(entries), 0);
  EXPECT_EQ(entries[FindStfsEntryWithoutFolder(entries)].name, "in-free");
  // The first four kept entries are "Data", "SubB", "Extra.bin" and "plain.bin", each of which has
  // a folder or lies in the root.
  EXPECT_EQ(FindStfsEntryWithoutFolder(std::vector<StfsFileEntry>(entries.begin(), entries.begin() + 4)), -1);
}

TEST(ReadStfsFileTable, FailsOnATableBlockOutsideThePackageOrTheTree) {
  StfsBuilder builder;
  builder.AddFile("a", Bytes("x"));
  OpenedPackage package(builder);
  // The lambda holds the package by reference and builds a new tree each time, so each change made
  // below takes effect in the next call.
  auto read = [&] {
    std::vector<StfsFileEntry> entries;
    StfsHashTree tree(package.reader);
    return ReadStfsFileTable(package.reader, package.table, tree, entries);
  };
  package.table.firstBlock = 5000;  // beyond the one group the top table covers
  // The top table here is of level 0 and has entries for blocks 0 to 169, so there is no hash for
  // block 5000.
  EXPECT_EQ(read(), StfsReadStatus::NotCovered);
  package.table.firstBlock = 0;
  package.reader.packageSize = package.reader.dataStart + 4096;  // table block 0 lies one block further
  EXPECT_EQ(read(), StfsReadStatus::ReadFailed);
  package.table.blockCount = 0;
  std::vector<StfsFileEntry> entries;
  StfsHashTree tree(package.reader);
  // With a count of zero no block is read, so the result is Done although the package size is
  // still the shortened one.
  EXPECT_EQ(ReadStfsFileTable(package.reader, package.table, tree, entries), StfsReadStatus::Done);
  EXPECT_TRUE(entries.empty());
}

// The file table is believed only where the tree vouches for it: a changed name, size
// or block field fails the table block's own hash.
TEST(ReadStfsFileTable, RefusesATableBlockItsHashEntryDoesNotVouchFor) {
  for (uint32_t shift : {0u, 1u}) {
    SCOPED_TRACE(shift);
    StfsBuilder builder(shift);
    builder.AddFile("HD.sb", Pattern(1, 9000), -1, false);
    OpenedPackage package(builder);
    const uint64_t tableBlock = builder.DataStart() + builder.PhysicalBlock(0) * 4096;
    // The offsets lie in the first 64-byte entry: its name, its block count, its start block and
    // the lowest byte of its big-endian size. Flipping a single bit must be enough in each.
    for (size_t field : {size_t{0}, size_t{0x29}, size_t{0x2F}, size_t{0x34 + 3}}) {
      std::vector<std::byte> bytes = package.bytes;
      bytes[tableBlock + field] ^= std::byte{0x01};
      MemoryByteSource source(bytes);
      StfsPackageReader reader = package.reader;
      // The copied reader still points at the undamaged source; without this line the test would
      // read the good bytes.
      reader.image = &source;
      StfsHashTree tree(reader);
      std::vector<StfsFileEntry> entries;
      EXPECT_EQ(ReadStfsFileTable(reader, package.table, tree, entries), StfsReadStatus::HashMismatch) << field;
    }
  }
}

TEST(StfsEntryPath, JoinsParentsAndEndsAtBadIndicesButNeverCutsALoop) {
  std::vector<StfsFileEntry> entries(4);
  entries[0] = {"Data", true, false, 0, 0, 0, -1};
  entries[1] = {"Xenon", true, false, 0, 0, 0, 0};
  entries[2] = {"HD.sb", false, false, 0, 0, 0, 1};
  entries[3] = {"stray", false, false, 0, 0, 0, 99};
  EXPECT_EQ(StfsEntryPath(entries, 2), "Data/Xenon/HD.sb");
  EXPECT_EQ(StfsEntryPath(entries, 0), "Data");
  // Parent 99 is outside the list, so the path ends there just as it would at the root.
  EXPECT_EQ(StfsEntryPath(entries, 3), "stray");

  std::vector<StfsFileEntry> loop(2);
  loop[0] = {"a", true, false, 0, 0, 0, 1};
  loop[1] = {"b", true, false, 0, 0, 0, 0};
  // Each of the two folders names the other as its parent. The walk gives no path at all, where a
  // cut one would look valid.
  EXPECT_EQ(StfsEntryPath(loop, 0), std::nullopt);
}

// A file below a chain of folders d00/d01/...: 64 folders give its whole path, one
// more gives none, never a path without the outer folders.
TEST(StfsEntryPath, GivesNoPathForAChainDeeperThanTheBound) {
  for (int folders : {63, 64, 65, 70}) {
    SCOPED_TRACE(folders);
    std::vector<StfsFileEntry> entries;
    std::string expected;
    for (int i = 0; i < folders; ++i) {
      const std::string name = (i < 10 ? "d0" : "d") + std::to_string(i);
      // Each folder's parent is the one before it, and the first gets i - 1 = -1, the root.
      entries.push_back({name, true, false, 0, 0, 0, i - 1});
      expected += name + "/";
    }
    entries.push_back({"deep.bin", false, false, 0, 0, 0, folders - 1});
    const std::optional<std::string> path = StfsEntryPath(entries, entries.size() - 1);
    if (folders <= kStfsMaxPathDepth) {
      EXPECT_EQ(path, expected + "deep.bin");
    } else {
      EXPECT_EQ(path, std::nullopt);
    }
  }
}

TEST(FindStfsParentLoop, NamesAFolderOfTheFirstLoopAndPassesChainsThatEnd) {
  // Builds a list from parent indices alone; the names e0, e1 and so on serve the failure output.
  auto entries = [](std::vector<int32_t> parents) {
    std::vector<StfsFileEntry> list;
    for (size_t i = 0; i < parents.size(); ++i) list.push_back({"e" + std::to_string(i), true, false, 0, 0, 0, parents[i]});
    return list;
  };
  struct Case {
    std::vector<int32_t> parents;
    int64_t loop;
  };
  // The expected value is the index of the first entry that is itself part of a loop, or -1. In
  // {-1, 1, 1} entry 2 also leads into the loop, but entry 1 forms it.
  const Case cases[] = {
      {{}, -1},
      {{-1, 0, 1, 1, 99}, -1},     // chains that reach the root or an index out of range
      {{-1, 1, 1}, 1},             // its own parent
      {{-1, 0, 3, 2}, 2},          // two folders in each other
      {{4, 0, 1, 2, 3, -1}, 0},    // a ring of five, found from its first member
      {{-1, 0, 1, 4, 5, 3}, 3},    // a file in a chain that runs into a ring
  };
  for (const Case& c : cases) {
    const std::vector<StfsFileEntry> list = entries(c.parents);
    EXPECT_EQ(FindStfsParentLoop(list), c.loop) << ::testing::PrintToString(c.parents);
  }
}

TEST(ReadStfsFileData, FollowsChainsAcrossHashTablesInBothLayouts) {
  for (uint32_t shift : {0u, 1u}) {
    for (bool contiguous : {false, true}) {
      SCOPED_TRACE(std::to_string(shift) + (contiguous ? " contiguous" : " chained"));
      StfsBuilder builder(shift);
      const std::vector<std::byte> big = Pattern(3, 400 * 4096 + 123);  // 401 blocks over three groups
      const std::vector<std::byte> small = Pattern(4, 9000);
      builder.AddFile("big", big, -1, contiguous);
      // The small file uses the other block order from the big one, so both orders occur in the
      // same package.
      builder.AddFile("small", small, -1, !contiguous);
      OpenedPackage package(builder);
      const std::vector<StfsFileEntry> entries = package.Entries();
      ASSERT_EQ(entries.size(), 2u);
      ReadResult result = ReadAll(package.reader, entries[0]);
      EXPECT_EQ(result.status, StfsReadStatus::Done);
      EXPECT_TRUE(result.data == big);
      // The callback gets one piece per block, numbered from 0 within the file. The last piece
      // holds the 123 bytes left over from 400 full blocks.
      ASSERT_EQ(result.indices.size(), 401u);
      EXPECT_EQ(result.indices.back(), 400u);
      result = ReadAll(package.reader, entries[1]);
      EXPECT_EQ(result.status, StfsReadStatus::Done);
      EXPECT_TRUE(result.data == small);
    }
  }
}

TEST(ReadStfsFileData, CrossesTheSecondLevel1Range) {
  for (uint32_t shift : {0u, 1u}) {
    SCOPED_TRACE(shift);
    StfsBuilder builder(shift);
    // Block 28900 is the first under the second level-1 table. The chained file takes blocks 28891
    // to 28910 and so crosses that border, while the contiguous one lies wholly behind it.
    builder.AddGeneratedFile("spacer", uint64_t{28890} * 4096, PatternBytes(1));  // blocks 1 to 28890
    builder.AddFile("chained", Pattern(2, 20 * 4096), -1, false);                  // up to block 28910
    builder.AddFile("contiguous", Pattern(3, 20 * 4096 - 5), -1, true);
    // The image itself serves as the byte source, so the spacer of about 118 MB is not turned into
    // a byte vector as in the other tests.
    fixtures::SparseImage image = builder.Build();
    StfsPackageReader reader;
    StfsTableLocation table;
    ASSERT_EQ(OpenStfsPackage(image, 0, image.Size(), reader, table), StfsOpenStatus::Ok);
    EXPECT_EQ(reader.topLevel, 2u);  // the tree has its level-2 table
    std::vector<StfsFileEntry> entries;
    StfsHashTree tree(reader);
    ASSERT_EQ(ReadStfsFileTable(reader, table, tree, entries), StfsReadStatus::Done);
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& [entry, content] : {std::pair{1, Pattern(2, 20 * 4096)}, std::pair{2, Pattern(3, 20 * 4096 - 5)}}) {
      const ReadResult result = ReadAll(reader, entries[entry]);
      EXPECT_EQ(result.status, StfsReadStatus::Done);
      EXPECT_TRUE(result.data == content);
    }
  }
}

TEST(ReadStfsFileData, ReadsAFileWholeWhenTheImageEndsRightAfterIt) {
  StfsBuilder builder;
  builder.AddFile("first", Pattern(6, 3 * 4096), -1, true);
  builder.AddFile("second", Pattern(7, 3 * 4096), -1, true);
  OpenedPackage package(builder);
  const std::vector<StfsFileEntry> entries = package.Entries();
  // The image is cut after the first file's blocks; the package claims more.
  const uint64_t end = StfsBlockOffset(package.reader, entries[0].startBlock + 3);
  std::vector<std::byte> cut(package.bytes.begin(), package.bytes.begin() + end);
  MemoryByteSource source(cut);
  // The copied reader keeps the full package size, so the second file fails when the image cannot
  // deliver its bytes, not at the size check.
  StfsPackageReader reader = package.reader;
  reader.image = &source;
  const ReadResult first = ReadAll(reader, entries[0]);
  EXPECT_EQ(first.status, StfsReadStatus::Done);
  EXPECT_TRUE(first.data == Pattern(6, 3 * 4096));
  EXPECT_EQ(ReadAll(reader, entries[1]).status, StfsReadStatus::ReadFailed);
  // A block is read whole to be checked, even where the file ends before it does.
  StfsFileEntry entry = entries[0];
  entry.size = 3 * 4096 - 100;
  EXPECT_EQ(ReadAll(reader, entry).status, StfsReadStatus::Done);
  // The file's own bytes end 100 before the cut and would still fit, but the last byte of its
  // third block now lies outside the package.
  reader.packageSize = end - 1;
  EXPECT_EQ(ReadAll(reader, entry).status, StfsReadStatus::ReadFailed);
}

TEST(ReadStfsFileData, ReportsEachWayAFileCanBreak) {
  StfsBuilder builder;
  builder.AddFile("ok", Pattern(5, 9000), -1, false);
  OpenedPackage package(builder);
  // The cases below alter copies of this entry after the table was read, so the file table's hash
  // plays no part in them.
  const StfsFileEntry good = package.Entries().at(0);

  StfsFileEntry entry = good;
  entry.blockCount = 1;  // 9000 bytes need three blocks
  EXPECT_EQ(ReadAll(package.reader, entry).status, StfsReadStatus::Incomplete);

  entry = good;
  entry.blockCount = 4;  // one more than 9000 bytes need
  EXPECT_EQ(ReadAll(package.reader, entry).status, StfsReadStatus::TooManyBlocks);

  entry = good;
  entry.size = 3 * 4096 + 1;  // the chain holds three blocks
  entry.blockCount = 4;
  ReadResult result = ReadAll(package.reader, entry);
  EXPECT_EQ(result.status, StfsReadStatus::ChainEnded);
  // The three blocks of the chain reach the callback before the missing fourth is noticed. The
  // caller therefore has data in hand when the status reports failure.
  EXPECT_EQ(result.data.size(), 3 * 4096u);

  entry = good;
  entry.startBlock = 0xFFFFF0;
  EXPECT_EQ(ReadAll(package.reader, entry).status, StfsReadStatus::NotCovered);

  entry = good;
  result = ReadAll(package.reader, entry, 1);
  EXPECT_EQ(result.status, StfsReadStatus::Stopped);
  // The piece that stops the read has already been handed over, so index 1 is in the list.
  EXPECT_EQ(result.indices, (std::vector<uint32_t>{0, 1}));

  entry = good;
  entry.size = 0;
  entry.blockCount = 0;
  result = ReadAll(package.reader, entry);
  EXPECT_EQ(result.status, StfsReadStatus::Done);
  EXPECT_TRUE(result.indices.empty());
}

// Packages whose tree vouches for every byte, yet whose chain or size cannot be the
// file's: each is refused before the chain runs on (the pieces stay within the size).
TEST(ReadStfsFileData, RefusesAChainOrSizeThatCannotBeTheFilesWhereTheTreeVouchesForIt) {
  struct Case {
    const char* what;
    std::function<void(StfsBuilder&, int file)> author;
    StfsReadStatus expected;
    size_t piecesRead;
  };
  // The file has 4 x 4096 + 100 bytes and so five blocks, 0 to 4. Where size and block count
  // disagree, the read is refused with no piece delivered: 5000 bytes less need three blocks, one
  // block more needs six. Where they agree, the chain is followed until it fails, so block 2
  // pointing back to block 1 yields the three pieces 0, 1 and 2.
  const Case cases[] = {
      {"the size 5000 lower", [](StfsBuilder& b, int f) { b.Entry(f).sizeField = 4 * 4096 + 100 - 5000; },
       StfsReadStatus::TooManyBlocks, 0},
      {"the size 0", [](StfsBuilder& b, int f) { b.Entry(f).sizeField = 0; }, StfsReadStatus::TooManyBlocks, 0},
      {"the size one block more", [](StfsBuilder& b, int f) { b.Entry(f).sizeField = 5 * 4096 + 100; },
       StfsReadStatus::Incomplete, 0},
      {"a next block pointing back",
       [](StfsBuilder& b, int f) { b.SetBlockNext(b.FileBlock(f, 2), b.FileBlock(f, 1)); }, StfsReadStatus::ChainLoops,
       3},
      {"a block leading to itself", [](StfsBuilder& b, int f) { b.SetBlockNext(b.FileBlock(f, 0), b.FileBlock(f, 0)); },
       StfsReadStatus::ChainLoops, 1},
      {"the end leading to the start, 200 MiB and the largest block count",
       [](StfsBuilder& b, int f) {
         // 200 MiB need 51200 blocks. A larger count is refused before the first read, even though
         // the looping chain could supply blocks without end.
         b.SetBlockNext(b.FileBlock(f, 4), b.FileBlock(f, 0));
         b.Entry(f).sizeField = 200u << 20;
         b.Entry(f).blockCount = 0xFFFFFF;
       },
       StfsReadStatus::TooManyBlocks, 0},
      {"the end leading to the start, 200 MiB and its block count",
       [](StfsBuilder& b, int f) {
         // Here the count matches the size exactly, so the loop itself has to be detected; it is,
         // after the five real blocks.
         b.SetBlockNext(b.FileBlock(f, 4), b.FileBlock(f, 0));
         b.Entry(f).sizeField = 200u << 20;
         b.Entry(f).blockCount = (200u << 20) / 4096;
       },
       StfsReadStatus::ChainLoops, 5},
      {"a next block beyond what the top table covers",
       [](StfsBuilder& b, int f) { b.SetBlockNext(b.FileBlock(f, 1), 170); }, StfsReadStatus::NotCovered, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StfsBuilder builder;
    const int file = builder.AddFile("HD.sb", Pattern(7, 4 * 4096 + 100), -1, false);
    // The chained order is needed, as these cases work by changing the next fields of the file's
    // blocks.
    c.author(builder, file);
    OpenedPackage package(builder);
    const ReadResult result = ReadAll(package.reader, package.Entries().at(0));
    EXPECT_EQ(result.status, c.expected);
    EXPECT_EQ(result.indices.size(), c.piecesRead);
  }
}

// Changes one bit, so a second call at the same position restores the byte.
void FlipByte(std::vector<std::byte>& bytes, uint64_t at) { bytes[at] ^= std::byte{0x01}; }

// One file over three groups, below a level-1 table; the blocks are checked with and
// without check workers. Where each table is stored twice, the tree names the first
// copy or the second, and only that copy counts.
TEST(ReadStfsFileData, ChecksEachBlockAgainstTheTableCopyTheTreeVouchesFor) {
  constexpr uint32_t kBlocks = 401;
  const std::vector<std::byte> content = Pattern(12, (kBlocks - 1) * 4096 + 123);
  struct Damage {
    const char* what;
    // Gets the builder, the package's bytes and the copy the tree names.
    std::function<void(const StfsBuilder&, std::vector<std::byte>&, uint32_t vouched)> apply;
    bool twoCopiesOnly;
    StfsReadStatus expected;
  };
  const auto done = StfsReadStatus::Done, mismatch = StfsReadStatus::HashMismatch;
  // Position of a hash byte in the level-1 entry for the table of the file's block 200. Entries
  // are 24 bytes long, and that block is package block 201, so the entry is number 201 / 170 = 1
  // and the byte lies 1 x 24 + 3 = 27 into the table.
  auto level1Entry = [](const StfsBuilder& b, uint32_t copy) {
    return b.TablePosition(1, 0, copy) + b.FileBlock(0, 200) / 170 * 24 + 3;
  };
  // An entry holds a 20-byte hash, a status byte and a 3-byte next field, so +19 hits the end of
  // the hash and +23 the end of the link. A changed link fails even for a contiguous file, because
  // the parent's hash covers the whole table. Data blocks are likewise hashed whole, including the
  // 3973 bytes behind the end of this file. Changes to the copy that is not named must go
  // unnoticed.
  const Damage damages[] = {
      {"none", [](const StfsBuilder&, std::vector<std::byte>&, uint32_t) {}, false, done},
      {"a data byte in a middle block",
       [](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t) { FlipByte(p, b.FileBlockPosition(0, 200) + 17); },
       false, mismatch},
      {"a byte past the file's end in its last block",
       [](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t) {
         FlipByte(p, b.FileBlockPosition(0, kBlocks - 1) + 4095);
       },
       false, mismatch},
      {"the first block's entry in the vouched copy",
       [](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t v) { FlipByte(p, b.HashEntryPosition(0, 0, v) + 19); },
       false, mismatch},
      {"a middle block's entry in the other copy",
       [](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t v) { FlipByte(p, b.HashEntryPosition(0, 200, 1 - v)); },
       true, done},
      {"the last block's entry in both copies",
       [](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t) {
         FlipByte(p, b.HashEntryPosition(0, kBlocks - 1, 0) + 5);
         FlipByte(p, b.HashEntryPosition(0, kBlocks - 1, 1) + 5);
       },
       true, mismatch},
      {"a middle block's next field in the vouched copy",
       [](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t v) { FlipByte(p, b.HashEntryPosition(0, 200, v) + 23); },
       false, mismatch},
      {"the level-1 entry of a middle block's table",
       [=](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t v) { FlipByte(p, level1Entry(b, v)); }, false,
       mismatch},
      {"that level-1 entry in the other copy",
       [=](const StfsBuilder& b, std::vector<std::byte>& p, uint32_t v) { FlipByte(p, level1Entry(b, 1 - v)); }, true,
       done},
      {"the header's top hash", [](const StfsBuilder&, std::vector<std::byte>& p, uint32_t) { FlipByte(p, 0x381 + 7); },
       false, mismatch},
  };
  struct Layout {
    uint32_t shift;
    bool vouchSecond;
  };
  // With shift 0 each table is stored once, so there is no second copy to name, and the cases that
  // need two copies are left out below.
  for (const Layout layout : {Layout{0, false}, Layout{1, false}, Layout{1, true}}) {
    for (bool contiguous : {false, true}) {
      StfsBuilder builder(layout.shift);
      builder.VouchSecondCopies(layout.vouchSecond);
      builder.AddFile("file", content, -1, contiguous);
      for (const Damage& damage : damages) {
        if (layout.shift == 0 && damage.twoCopiesOnly) continue;
        for (unsigned workers : {0u, 2u}) {
          SCOPED_TRACE(std::string(damage.what) + ", shift " + std::to_string(layout.shift) +
                       (layout.vouchSecond ? ", second copy vouched" : "") +
                       (contiguous ? ", contiguous" : ", chained") + ", workers " + std::to_string(workers));
          OpenedPackage package(builder);
          // The entry is taken while the package is still intact; damage such as a changed top
          // hash would otherwise already fail the file table.
          const StfsFileEntry entry = package.Entries().at(0);
          damage.apply(builder, package.bytes, layout.vouchSecond ? 1 : 0);
          // The package is opened again because the reader keeps the top hash from the first
          // opening and would miss a change in the header.
          ASSERT_EQ(OpenStfsPackage(package.source, 0, package.bytes.size(), package.reader, package.table),
                    StfsOpenStatus::Ok);
          const ReadResult result = ReadAll(package.reader, entry, UINT32_MAX, workers);
          EXPECT_EQ(result.status, damage.expected);
          if (damage.expected == done) {
            EXPECT_TRUE(result.data == content);
          }
        }
      }
    }
  }
}

// Counts the reads that begin at each position.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::span<const std::byte> bytes) : bytes_(bytes) {}
  bool ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) override {
    // A read is counted under its start position before it is carried out, so a failed one counts
    // too.
    ++readsAt[offset];
    return bytes_.ReadAt(offset, dst, read);
  }
  std::map<uint64_t, int> readsAt;

 private:
  MemoryByteSource bytes_;
};

// The table, a chained file across three groups, and a file that runs through them
// again: every hash table is read once.
TEST(StfsHashTree, ReadsEachTableOnceForTheTableAndEveryFile) {
  for (uint32_t shift : {0u, 1u}) {
    SCOPED_TRACE(shift);
    StfsBuilder builder(shift);
    builder.AddFile("first", Pattern(1, 400 * 4096), -1, false);
    builder.AddFile("second", Pattern(2, 300 * 4096), -1, true);
    // The table block and 400 + 300 file blocks make 701 blocks. At 170 per group these fill four
    // groups and part of a fifth, with one level-1 table above them.
    OpenedPackage package(builder);
    CountingSource counting(package.bytes);
    StfsPackageReader reader = package.reader;
    reader.image = &counting;
    // One tree serves the file table and both files. A new tree for each call would read the
    // shared tables again and raise the counts.
    StfsHashTree tree(reader);
    StfsBlockCheck check(0);
    std::vector<StfsFileEntry> entries;
    ASSERT_EQ(ReadStfsFileTable(reader, package.table, tree, entries), StfsReadStatus::Done);
    for (const StfsFileEntry& entry : entries) {
      EXPECT_EQ(ReadStfsFileData(reader, entry, tree, check, [](std::span<const std::byte>, uint32_t) { return true; }),
                StfsReadStatus::Done);
    }
    for (uint32_t group = 0; group < 5; ++group) {
      EXPECT_EQ(counting.readsAt[builder.TablePosition(0, group)], 1) << "level-0 table " << group;
    }
    EXPECT_EQ(counting.readsAt[builder.TablePosition(1, 0)], 1);
  }
}

// One check serves file after file: a read that stops leaves no failed block to the next.
TEST(ReadStfsFileData, AStoppedReadStaysStoppedAndLeavesNoCheckBehind) {
  StfsBuilder builder;
  builder.AddFile("file", Pattern(13, 10 * 4096), -1, false);
  OpenedPackage package(builder);
  const StfsFileEntry entry = package.Entries().at(0);
  // This check outlives both reads, whereas each read gets its own tree.
  StfsBlockCheck check(1);
  auto read = [&](uint32_t stopAt) {
    StfsHashTree tree(package.reader);
    return ReadStfsFileData(package.reader, entry, tree, check,
                            [&](std::span<const std::byte>, uint32_t index) { return index != stopAt; });
  };
  const uint64_t damaged = builder.FileBlockPosition(0, 2);
  FlipByte(package.bytes, damaged);
  // The damaged block 2 comes before the stop at 5, yet the result is Stopped: the caller's stop
  // takes precedence over a failed check.
  EXPECT_EQ(read(5), StfsReadStatus::Stopped);
  FlipByte(package.bytes, damaged);
  // The byte is restored, so any status but Done would have to stem from the first read.
  EXPECT_EQ(read(UINT32_MAX), StfsReadStatus::Done);
}

// The package as an image that is written while the reader reads it: `change` alters the
// bytes each read returns, given the read's position and the number of reads before it.
class ChangingSource final : public ByteSource {
 public:
  using Change = std::function<void(uint64_t offset, std::span<std::byte> bytes, int readsBefore)>;
  ChangingSource(std::span<const std::byte> bytes, Change change) : bytes_(bytes), change_(std::move(change)) {}
  bool ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) override {
    const bool ok = bytes_.ReadAt(offset, dst, read);
    // Alters just the bytes that were delivered, in the caller's buffer; the package stays as it
    // was. The counter is passed before it is raised, so the first read gets 0.
    change_(offset, dst.first(read), reads_++);
    return ok;
  }

 private:
  MemoryByteSource bytes_;
  Change change_;
  int reads_ = 0;
};

TEST(ReadStfsFileData, ChecksTheBytesItHandsOnFromTheOneReadOfEachBlock) {
  const std::vector<std::byte> content = Pattern(14, 400 * 4096);
  StfsBuilder builder;
  builder.AddFile("file", content, -1, true);
  OpenedPackage package(builder);
  const StfsFileEntry entry = package.Entries().at(0);
  const uint64_t first = builder.FileBlockPosition(0, 0), end = builder.FileBlockPosition(0, 399) + 4096;
  const uint64_t middle = builder.FileBlockPosition(0, 200);
  for (unsigned workers : {0u, 2u}) {
    SCOPED_TRACE(workers);
    // Every byte of the file's blocks reads differently once it has been read: a second
    // read of a block would hand on or hash other bytes (the hash tables between them
    // read the same every time).
    std::vector<bool> data(end - first), seen(end - first);
    // Marks the file's own blocks in the range. 400 blocks starting at block 1 span three groups,
    // so hash tables lie between them and are left out of the marking.
    for (uint32_t index = 0; index < 400; ++index) {
      const uint64_t at = builder.FileBlockPosition(0, index) - first;
      std::fill(data.begin() + at, data.begin() + at + 4096, true);
    }
    ChangingSource changes(package.bytes, [&](uint64_t offset, std::span<std::byte> bytes, int) {
      // The read is clipped to the file's range, as one read may begin before it or run beyond it.
      for (uint64_t at = std::max(offset, first); at < std::min(offset + bytes.size(), end); ++at) {
        if (!data[at - first]) continue;
        if (seen[at - first]) bytes[at - offset] ^= std::byte{0xFF};
        seen[at - first] = true;
      }
    });
    StfsPackageReader reader = package.reader;
    reader.image = &changes;
    ReadResult result = ReadAll(reader, entry, UINT32_MAX, workers);
    EXPECT_EQ(result.status, StfsReadStatus::Done);
    EXPECT_TRUE(result.data == content);

    // Zeros from the middle of the file on, written once the read has begun.
    ChangingSource zeroed(package.bytes, [&](uint64_t offset, std::span<std::byte> bytes, int readsBefore) {
      // The first read passes unchanged. From the second on, bytes from the file's block 200
      // onward arrive as zeros, including hash tables that lie there.
      for (uint64_t at = std::max(offset, middle); readsBefore > 0 && at < offset + bytes.size(); ++at) {
        bytes[at - offset] = std::byte{0};
      }
    });
    reader.image = &zeroed;
    EXPECT_EQ(ReadAll(reader, entry, UINT32_MAX, workers).status, StfsReadStatus::HashMismatch);
  }
}

// Damaged packages: every read ends, and every path taken is made of safe names.
TEST(StfsReader, HostilePackagesNeverLoopOrYieldUnsafePaths) {
  StfsBuilder base = fixtures::InstallablePackage();
  base.AddFile("loop", Pattern(9, 5000), -1, false);
  const std::vector<std::byte> good = base.Build().ToBytes();

  struct Mutation {
    const char* what;
    std::function<void(std::vector<std::byte>&)> apply;
  };
  using Patch = std::pair<size_t, std::vector<uint8_t>>;
  // Returns a function that overwrites bytes at fixed offsets. The patches are captured by value
  // because the argument is gone when the mutation is applied.
  auto at = [](std::vector<Patch> patches) {
    return [patches](std::vector<std::byte>& bytes) {
      for (const auto& [offset, values] : patches) {
        for (size_t i = 0; i < values.size(); ++i) bytes[offset + i] = std::byte(values[i]);
      }
    };
  };
  const uint64_t table = 0xB000 + 4096;  // table block 0 with shift 0
  const uint64_t hash = 0xB000;
  // The offsets follow from the layout: hash entry n starts at hash + 24 x n with its next field
  // at +21, and table entry n at table + 64 x n. The hashes are not updated to match, so a
  // mutation may be refused at any stage; the test does not ask where.
  std::vector<Mutation> mutations = {
      {"table count 0xFFFF", at({{0x37C, {0xFF, 0xFF}}})},
      {"first table block past the end", at({{0x37E, {0xFF, 0xFF, 0x7F}}})},
      {"header size 0xFFFFFFFF", at({{0x340, {0xFF, 0xFF, 0xFF, 0xFF}}})},
      {"table chain loops onto itself", at({{0x37C, {0x00, 0x01}}, {hash + 21, {0, 0, 0}}})},
      // HD.sb is chained 5, 4, 3, 2: block 2 now leads back to 5, with no limit of
      // blocks and the largest size.
      {"file chain loops", at({{hash + 2 * 24 + 21, {0, 0, 5}},
                               {table + 64 * 3 + 0x29, {0xFF, 0xFF, 0xFF}},
                               {table + 64 * 3 + 0x34, {0xFF, 0xFF, 0xFF, 0xFF}}})},
      {"start block past the end", at({{table + 64 * 5 + 0x2F, {0xFF, 0xFF, 0xFF}}})},
      {"parent is itself", at({{table + 64 * 2 + 0x32, {0, 2}}})},
      {"name with a slash", at({{table + 64 * 0 + 3, {'/'}}})},
      {"name length 63", at({{table + 64 * 1 + 0x28, {0xBF}}})},
  };
  for (size_t cut : {size_t{1280}, size_t{0xB000}, size_t{0xB000 + 4096 + 100}, good.size() - 4096, good.size() - 1}) {
    mutations.push_back({"truncated", [cut](std::vector<std::byte>& bytes) { bytes.resize(cut); }});
  }
  for (const Mutation& mutation : mutations) {
    SCOPED_TRACE(mutation.what);
    // Each mutation starts from the intact bytes, so damage does not add up.
    std::vector<std::byte> bytes = good;
    mutation.apply(bytes);
    MemoryByteSource source(bytes);
    StfsPackageReader reader;
    StfsTableLocation location;
    // Refusing the package is a valid outcome, here and for the file table; the checks below apply
    // to what gets through both.
    if (OpenStfsPackage(source, 0, bytes.size(), reader, location) != StfsOpenStatus::Ok) continue;
    std::vector<StfsFileEntry> entries;
    StfsHashTree tree(reader);
    if (ReadStfsFileTable(reader, location, tree, entries) != StfsReadStatus::Done) continue;
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::optional<std::string> path = StfsEntryPath(entries, i);
      // Walks the path one name at a time between slashes. An entry without a path skips the loop,
      // and the last name is the one with no slash behind it.
      for (size_t start = 0; path;) {
        const size_t slash = path->find('/', start);
        EXPECT_TRUE(IsSafeEntryName(path->substr(start, slash - start))) << *path;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      uint64_t pieces = 0;
      StfsBlockCheck check(1);
      // The status is ignored, since damaged files may fail in different ways. The limit of
      // 2000000 ends a runaway read, so that it fails the next check instead of hanging the test.
      ReadStfsFileData(reader, entries[i], tree, check,
                       [&](std::span<const std::byte>, uint32_t) { return ++pieces < 2000000; });
      // The largest 32-bit size divided by 4096 and rounded up is 2^20 blocks, so no file can
      // yield more pieces.
      EXPECT_LE(pieces, 1u << 20);  // bounded by the 32-bit size
    }
  }
}

}  // namespace
