#include "formats/stfs.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fixtures/stfs_builder.h"
#include "fixtures/xdvdfs_builder.h"
#include "formats/file_names.h"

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
  std::vector<std::byte> bytes;
  MemoryByteSource source{bytes};
  StfsPackageReader reader;
  StfsTableLocation table;
  StfsOpenStatus status;

  explicit OpenedPackage(const StfsBuilder& builder) : bytes(builder.Build().ToBytes()) {
    status = OpenStfsPackage(source, 0, bytes.size(), reader, table);
  }
  std::vector<StfsFileEntry> Entries() {
    std::vector<StfsFileEntry> entries;
    EXPECT_TRUE(ReadStfsFileTable(reader, table, entries));
    return entries;
  }
};

struct ReadResult {
  StfsReadStatus status;
  std::vector<std::byte> data;
  std::vector<uint32_t> indices;
};

ReadResult ReadAll(const StfsPackageReader& reader, const StfsFileEntry& entry, uint32_t stopAt = UINT32_MAX,
                   unsigned checkWorkers = 0) {
  StfsBlockCheck check(checkWorkers);
  ReadResult result;
  result.status = ReadStfsFileData(reader, entry, check, [&](std::span<const std::byte> piece, uint32_t index) {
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

TEST(ReadStfsNextBlock, ReadsTheFirstTableCopyOfEachGroup) {
  struct Case {
    uint32_t shift, block;
    uint64_t entryAt;  // from the data start
    uint32_t next;
  };
  const Case cases[] = {
      {0, 0, 0, 0x123456},           {0, 169, 169 * 24, 0x000001},  {0, 170, 172 * 4096, 0xABCDEF},
      {0, 340, 343 * 4096, 0x00FFFD}, {1, 170, 174 * 4096, 0x000171}, {1, 5, 5 * 24, 0x000002},
  };
  constexpr uint64_t kPackageAt = 0x301;  // an odd position inside the image
  constexpr uint64_t kDataStart = 0x1000;
  for (const Case& c : cases) {
    std::vector<std::byte> image(kPackageAt + kDataStart + 400 * 4096, std::byte{0xFF});
    std::byte* entry = image.data() + kPackageAt + kDataStart + c.entryAt;
    entry[20] = std::byte{0x80};
    entry[21] = std::byte(c.next >> 16);
    entry[22] = std::byte(c.next >> 8);
    entry[23] = std::byte(c.next);
    MemoryByteSource source(image);
    StfsPackageReader reader{&source, kPackageAt, image.size() - kPackageAt, kDataStart, c.shift};
    EXPECT_EQ(ReadStfsNextBlock(reader, c.block), int64_t{c.next}) << "shift " << c.shift << " block " << c.block;
  }
}

TEST(ReadStfsNextBlock, EndsAtEndMarkersAndAtThePackageEnd) {
  std::vector<std::byte> image(0x1000 + 4096, std::byte{0});
  MemoryByteSource source(image);
  StfsPackageReader reader{&source, 0, image.size(), 0x1000, 0};
  auto setNext = [&](uint32_t block, uint32_t next) {
    for (int i = 0; i < 3; ++i) image[0x1000 + block * 24 + 21 + i] = std::byte((next >> (16 - 8 * i)) & 0xFF);
  };
  setNext(0, 0xFFFFFE);
  setNext(1, 0xFFFFFF);
  setNext(2, 0xFFFFFD);
  EXPECT_EQ(ReadStfsNextBlock(reader, 0), -1);
  EXPECT_EQ(ReadStfsNextBlock(reader, 1), -1);
  EXPECT_EQ(ReadStfsNextBlock(reader, 2), 0xFFFFFD);
  // The entry's 24 bytes must lie inside the package.
  reader.packageSize = 0x1000 + 3 * 24 - 1;
  EXPECT_EQ(ReadStfsNextBlock(reader, 2), -1);
  reader.packageSize = 0x1000 + 3 * 24;
  EXPECT_EQ(ReadStfsNextBlock(reader, 2), 0xFFFFFD);
  // Group 1's table lies far beyond this small package.
  EXPECT_EQ(ReadStfsNextBlock(reader, 200), -1);
}

TEST(OpenStfsPackage, ReadsTheHeaderFieldsInTheirByteOrders) {
  for (uint32_t shift : {0u, 1u}) {
    StfsBuilder builder(shift);
    builder.SetHeaderSize(0x971A);
    builder.SetTableBlocks(3);
    OpenedPackage package(builder);
    ASSERT_EQ(package.status, StfsOpenStatus::Ok);
    EXPECT_EQ(package.reader.dataStart, 0xA000u);
    EXPECT_EQ(package.reader.tableShift, shift);
    EXPECT_EQ(package.table.blockCount, 3u);
    EXPECT_EQ(package.table.firstBlock, 0u);
  }
  for (const char* magic : {"LIVE", "PIRS"}) {
    StfsBuilder builder;
    builder.SetMagic(magic);
    EXPECT_EQ(OpenedPackage(builder).status, StfsOpenStatus::Ok) << magic;
  }
  for (const char* magic : {"CON\0", "con ", "XSTF"}) {
    StfsBuilder builder;
    builder.SetMagic(std::string_view(magic, 4));
    EXPECT_EQ(OpenedPackage(builder).status, StfsOpenStatus::NotStfs);
  }
}

TEST(OpenStfsPackage, RefusesShortAndUnreadableHeaders) {
  std::vector<std::byte> bytes = StfsBuilder().Build().ToBytes();
  MemoryByteSource source(bytes);
  StfsPackageReader reader;
  StfsTableLocation table;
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
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "first");
  EXPECT_EQ(entries[1].name, "last.txt");
}

TEST(ReadStfsFileTable, FollowsAMultiBlockTableAndStopsWhereTheChainEnds) {
  for (uint32_t shift : {0u, 1u}) {
    SCOPED_TRACE(shift);
    StfsBuilder builder(shift);
    builder.SetTableBlocks(3);
    for (int i = 0; i < 150; ++i) builder.AddFile("f" + std::to_string(i), Bytes("x"));
    EXPECT_EQ(OpenedPackage(builder).Entries().size(), 150u);

    builder.EndTableChainAt(1);
    const std::vector<StfsFileEntry> cut = OpenedPackage(builder).Entries();
    ASSERT_EQ(cut.size(), 128u);
    EXPECT_EQ(cut.back().name, "f127");
  }
}

TEST(ReadStfsFileTable, EndsAChainThatComesBackToABlock) {
  StfsBuilder builder;
  builder.SetTableBlocks(2);
  for (int i = 0; i < 70; ++i) builder.AddFile("f" + std::to_string(i), Bytes("x"));
  OpenedPackage package(builder);
  package.table.blockCount = 0xFFFF;
  // Table block 1 leads back to block 0.
  std::byte* next = package.bytes.data() + package.reader.dataStart + 1 * 24 + 21;
  next[0] = next[1] = next[2] = std::byte{0};
  EXPECT_EQ(package.Entries().size(), 70u);
}

TEST(ReadStfsFileTable, FailsOnATableBlockOutsideThePackage) {
  StfsBuilder builder;
  builder.AddFile("a", Bytes("x"));
  OpenedPackage package(builder);
  package.table.firstBlock = 5000;
  std::vector<StfsFileEntry> entries;
  EXPECT_FALSE(ReadStfsFileTable(package.reader, package.table, entries));
  package.table.firstBlock = 0;
  package.reader.packageSize = package.reader.dataStart + 4096;  // table block 0 lies one block further
  EXPECT_FALSE(ReadStfsFileTable(package.reader, package.table, entries));
  package.table.blockCount = 0;
  EXPECT_TRUE(ReadStfsFileTable(package.reader, package.table, entries));
  EXPECT_TRUE(entries.empty());
}

TEST(StfsEntryPath, JoinsParentsAndCutsLoopsAndBadIndices) {
  std::vector<StfsFileEntry> entries(4);
  entries[0] = {"Data", true, false, 0, 0, 0, -1};
  entries[1] = {"Xenon", true, false, 0, 0, 0, 0};
  entries[2] = {"HD.sb", false, false, 0, 0, 0, 1};
  entries[3] = {"stray", false, false, 0, 0, 0, 99};
  EXPECT_EQ(StfsEntryPath(entries, 2), "Data/Xenon/HD.sb");
  EXPECT_EQ(StfsEntryPath(entries, 0), "Data");
  EXPECT_EQ(StfsEntryPath(entries, 3), "stray");

  std::vector<StfsFileEntry> loop(2);
  loop[0] = {"a", true, false, 0, 0, 0, 1};
  loop[1] = {"b", true, false, 0, 0, 0, 0};
  const std::string path = StfsEntryPath(loop, 0);
  EXPECT_EQ(path.size(), 1 + 64 * 2u);  // the name and 64 parents
  EXPECT_TRUE(path.starts_with("a/b/a/"));
}

TEST(ReadStfsFileData, FollowsChainsAcrossHashTablesInBothLayouts) {
  for (uint32_t shift : {0u, 1u}) {
    for (bool contiguous : {false, true}) {
      SCOPED_TRACE(std::to_string(shift) + (contiguous ? " contiguous" : " chained"));
      StfsBuilder builder(shift);
      const std::vector<std::byte> big = Pattern(3, 400 * 4096 + 123);  // 401 blocks over three groups
      const std::vector<std::byte> small = Pattern(4, 9000);
      builder.AddFile("big", big, -1, contiguous);
      builder.AddFile("small", small, -1, !contiguous);
      OpenedPackage package(builder);
      const std::vector<StfsFileEntry> entries = package.Entries();
      ASSERT_EQ(entries.size(), 2u);
      ReadResult result = ReadAll(package.reader, entries[0]);
      EXPECT_EQ(result.status, StfsReadStatus::Done);
      EXPECT_TRUE(result.data == big);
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
    builder.AddGeneratedFile("spacer", uint64_t{28890} * 4096, PatternBytes(1));  // blocks 1 to 28890
    builder.AddFile("chained", Pattern(2, 20 * 4096), -1, false);                  // up to block 28910
    builder.AddFile("contiguous", Pattern(3, 20 * 4096 - 5), -1, true);
    fixtures::SparseImage image = builder.Build();
    StfsPackageReader reader;
    StfsTableLocation table;
    ASSERT_EQ(OpenStfsPackage(image, 0, image.Size(), reader, table), StfsOpenStatus::Ok);
    std::vector<StfsFileEntry> entries;
    ASSERT_TRUE(ReadStfsFileTable(reader, table, entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(ReadAll(reader, entries[1]).data == Pattern(2, 20 * 4096));
    EXPECT_TRUE(ReadAll(reader, entries[2]).data == Pattern(3, 20 * 4096 - 5));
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
  reader.packageSize = end - 1;
  EXPECT_EQ(ReadAll(reader, entry).status, StfsReadStatus::ReadFailed);
}

TEST(ReadStfsFileData, ReportsEachWayAFileCanBreak) {
  StfsBuilder builder;
  builder.AddFile("ok", Pattern(5, 9000), -1, false);
  OpenedPackage package(builder);
  const StfsFileEntry good = package.Entries().at(0);

  StfsFileEntry entry = good;
  entry.blockCount = 1;  // 9000 bytes need three blocks
  EXPECT_EQ(ReadAll(package.reader, entry).status, StfsReadStatus::Incomplete);

  entry = good;
  entry.size = 3 * 4096 + 1;  // the chain holds three blocks
  entry.blockCount = 10;
  ReadResult result = ReadAll(package.reader, entry);
  EXPECT_EQ(result.status, StfsReadStatus::ChainEnded);
  EXPECT_EQ(result.data.size(), 3 * 4096u);

  entry = good;
  entry.startBlock = 0xFFFFF0;
  EXPECT_EQ(ReadAll(package.reader, entry).status, StfsReadStatus::ReadFailed);

  entry = good;
  result = ReadAll(package.reader, entry, 1);
  EXPECT_EQ(result.status, StfsReadStatus::Stopped);
  EXPECT_EQ(result.indices, (std::vector<uint32_t>{0, 1}));

  entry = good;
  entry.size = 0;
  entry.blockCount = 0;
  result = ReadAll(package.reader, entry);
  EXPECT_EQ(result.status, StfsReadStatus::Done);
  EXPECT_TRUE(result.indices.empty());
}

void FlipByte(std::vector<std::byte>& bytes, uint64_t at) { bytes[at] ^= std::byte{0x01}; }

// One file over three groups; the blocks are checked with and without check workers.
TEST(ReadStfsFileData, ChecksEachBlockAgainstItsHashEntryInEitherCopy) {
  constexpr uint32_t kBlocks = 401;
  const std::vector<std::byte> content = Pattern(12, (kBlocks - 1) * 4096 + 123);
  struct Damage {
    const char* what;
    std::function<void(const StfsBuilder&, std::vector<std::byte>&)> apply;
    bool shift0;  // applies to the one-copy layout
    StfsReadStatus once, twice;  // with one and two copies of each table
  };
  const auto done = StfsReadStatus::Done, mismatch = StfsReadStatus::HashMismatch;
  const Damage damages[] = {
      {"none", [](const StfsBuilder&, std::vector<std::byte>&) {}, true, done, done},
      {"a data byte in a middle block",
       [](const StfsBuilder& b, std::vector<std::byte>& p) { FlipByte(p, b.FileBlockPosition(0, 200) + 17); }, true,
       mismatch, mismatch},
      {"a byte past the file's end in its last block",
       [](const StfsBuilder& b, std::vector<std::byte>& p) { FlipByte(p, b.FileBlockPosition(0, kBlocks - 1) + 4095); },
       true, mismatch, mismatch},
      {"the first block's entry in the first copy",
       [](const StfsBuilder& b, std::vector<std::byte>& p) { FlipByte(p, b.HashEntryPosition(0, 0, 0) + 19); }, true,
       mismatch, done},
      {"a middle block's entry in the second copy",
       [](const StfsBuilder& b, std::vector<std::byte>& p) { FlipByte(p, b.HashEntryPosition(0, 200, 1)); }, false,
       done, done},
      {"the last block's entry in both copies",
       [](const StfsBuilder& b, std::vector<std::byte>& p) {
         FlipByte(p, b.HashEntryPosition(0, kBlocks - 1, 0) + 5);
         FlipByte(p, b.HashEntryPosition(0, kBlocks - 1, 1) + 5);
       },
       false, done, mismatch},
  };
  for (uint32_t shift : {0u, 1u}) {
    for (bool contiguous : {false, true}) {
      StfsBuilder builder(shift);
      builder.AddFile("file", content, -1, contiguous);
      for (const Damage& damage : damages) {
        if (shift == 0 && !damage.shift0) continue;
        for (unsigned workers : {0u, 2u}) {
          SCOPED_TRACE(std::string(damage.what) + ", shift " + std::to_string(shift) +
                       (contiguous ? ", contiguous" : ", chained") + ", workers " + std::to_string(workers));
          OpenedPackage package(builder);
          damage.apply(builder, package.bytes);
          const ReadResult result = ReadAll(package.reader, package.Entries().at(0), UINT32_MAX, workers);
          const StfsReadStatus expected = shift == 0 ? damage.once : damage.twice;
          EXPECT_EQ(result.status, expected);
          if (expected == done) {
            EXPECT_TRUE(result.data == content);
          }
        }
      }
    }
  }
}

// One check serves file after file: a read that stops leaves no failed block to the next.
TEST(ReadStfsFileData, AStoppedReadStaysStoppedAndLeavesNoCheckBehind) {
  StfsBuilder builder;
  builder.AddFile("file", Pattern(13, 10 * 4096), -1, false);
  OpenedPackage package(builder);
  const StfsFileEntry entry = package.Entries().at(0);
  StfsBlockCheck check(1);
  auto read = [&](uint32_t stopAt) {
    return ReadStfsFileData(package.reader, entry, check,
                            [&](std::span<const std::byte>, uint32_t index) { return index != stopAt; });
  };
  const uint64_t damaged = builder.FileBlockPosition(0, 2);
  FlipByte(package.bytes, damaged);
  EXPECT_EQ(read(5), StfsReadStatus::Stopped);
  FlipByte(package.bytes, damaged);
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
    for (uint32_t index = 0; index < 400; ++index) {
      const uint64_t at = builder.FileBlockPosition(0, index) - first;
      std::fill(data.begin() + at, data.begin() + at + 4096, true);
    }
    ChangingSource changes(package.bytes, [&](uint64_t offset, std::span<std::byte> bytes, int) {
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
  auto at = [](std::vector<Patch> patches) {
    return [patches](std::vector<std::byte>& bytes) {
      for (const auto& [offset, values] : patches) {
        for (size_t i = 0; i < values.size(); ++i) bytes[offset + i] = std::byte(values[i]);
      }
    };
  };
  const uint64_t table = 0xB000 + 4096;  // table block 0 with shift 0
  const uint64_t hash = 0xB000;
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
    std::vector<std::byte> bytes = good;
    mutation.apply(bytes);
    MemoryByteSource source(bytes);
    StfsPackageReader reader;
    StfsTableLocation location;
    if (OpenStfsPackage(source, 0, bytes.size(), reader, location) != StfsOpenStatus::Ok) continue;
    std::vector<StfsFileEntry> entries;
    if (!ReadStfsFileTable(reader, location, entries)) continue;
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::string path = StfsEntryPath(entries, i);
      for (size_t start = 0;;) {
        const size_t slash = path.find('/', start);
        EXPECT_TRUE(IsSafeEntryName(path.substr(start, slash - start))) << path;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      uint64_t pieces = 0;
      StfsBlockCheck check(1);
      ReadStfsFileData(reader, entries[i], check,
                       [&](std::span<const std::byte>, uint32_t) { return ++pieces < 2000000; });
      EXPECT_LE(pieces, 1u << 20);  // bounded by the 32-bit size
    }
  }
}

}  // namespace
