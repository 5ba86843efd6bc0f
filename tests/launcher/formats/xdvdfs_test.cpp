/*
 * Feeds disc images built in memory to ReadXdvdfsVolume and checks the status it returns and the
 * files it lists. Well-formed trees come from XdvdfsBuilder; where a test needs exact links,
 * shared tables or bad names, RawDirectory lays entries into a table and RawImage puts that table
 * behind a descriptor. Sectors in the raw images count from base 0, so sector n starts at byte n *
 * 2048, and tests that add further tables place them by the same rule.
 */
#include "formats/xdvdfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "fixtures/xdvdfs_builder.h"

namespace {

using fixtures::EncodeXdvdfsDescriptor;
using fixtures::EncodeXdvdfsEntry;
using fixtures::kXdvdfsDirectory;
using fixtures::SparseImage;
using fixtures::XdvdfsBuilder;
using fixtures::XdvdfsRawEntry;

constexpr uint32_t kSector = 2048;

std::vector<std::byte> Text(std::string_view s) { return fixtures::Bytes(s); }

// Keyed by path, so the order of the listing is lost and a path listed twice would count once.
// Tests that care about order or repeats use Paths instead.
std::map<std::string, uint64_t> SizesByPath(const IsoVolume& volume) {
  std::map<std::string, uint64_t> sizes;
  for (const IsoFileEntry& f : volume.files) sizes[f.path] = f.size;
  return sizes;
}

std::vector<std::string> Paths(const IsoVolume& volume) {
  std::vector<std::string> paths;
  for (const IsoFileEntry& f : volume.files) paths.push_back(f.path);
  return paths;
}

// A directory table made of raw entries at chosen byte offsets, 0xFF elsewhere.
std::vector<std::byte> RawDirectory(uint32_t size, const std::vector<std::pair<uint32_t, XdvdfsRawEntry>>& entries) {
  // The 0xFF background matters: a link that leads into it finds filler, not an entry of zeros.
  std::vector<std::byte> table(size, std::byte{0xFF});
  for (const auto& [offset, entry] : entries) {
    const auto bytes = EncodeXdvdfsEntry(entry);
    // Bytes past the table's end are dropped, not an error, so a test can place an entry whose
    // name runs over the end.
    for (size_t i = 0; i < bytes.size() && offset + i < size; ++i) table[offset + i] = bytes[i];
  }
  return table;
}

// An image at base 0 whose root directory lies at sector 40.
SparseImage RawImage(std::vector<std::byte> root, uint32_t rootSize) {
  SparseImage image;
  // The descriptor sits at byte 0x10000, which is sector 32. rootSize is what the descriptor
  // claims and may differ from the bytes placed in root; the malformed cases rely on that.
  image.Place(0x10000, EncodeXdvdfsDescriptor(40, rootSize));
  image.Place(40 * kSector, std::move(root));
  return image;
}

// Links count in units of 4 bytes from the start of the table, so an entry at byte 32 is linked as
// 32 / 4 = 8. A link of 0 means there is no child on that side.
XdvdfsRawEntry File(std::string name, uint32_t sector, uint32_t size, uint16_t left = 0, uint16_t right = 0) {
  return {left, right, sector, size, 0, std::move(name)};
}

// Here sector and size describe the folder's own table, not file data. A size of 0 is an empty
// folder without a table to read.
XdvdfsRawEntry Dir(std::string name, uint32_t sector, uint32_t size, uint16_t left = 0, uint16_t right = 0) {
  return {left, right, sector, size, kXdvdfsDirectory, std::move(name)};
}

TEST(FixtureContent, NoTwoSectorsOfAnyFileOrSeedAreEqual) {
  // So a sector or package block read from a wrong place never passes for the right one.
  std::set<std::vector<std::byte>> sectors;
  for (uint32_t seed : {1u, 2u, 3u}) {
    for (uint64_t sector = 0; sector < 256; ++sector) {
      std::vector<std::byte> bytes(kSector);
      fixtures::PatternBytes(seed)(sector * kSector, bytes);
      // The set keeps the sectors of all three seeds together, so an insert fails on a repeat
      // within one seed as well as between two.
      EXPECT_TRUE(sectors.insert(bytes).second) << "seed " << seed << " sector " << sector;
    }
  }
  // A piece read from the middle of a word is the same as the whole file's bytes there.
  std::vector<std::byte> whole(64), piece(13);
  fixtures::PatternBytes(5)(0, whole);
  // Offset 21 is a multiple of neither 4 nor 8, so this read starts inside a word whichever of the
  // two sizes the pattern is made of.
  fixtures::PatternBytes(5)(21, piece);
  EXPECT_TRUE(std::equal(piece.begin(), piece.end(), whole.begin() + 21));
}

TEST(Xdvdfs, ListsNestedTreeWithOffsetsThatReadBackTheFiles) {
  XdvdfsBuilder builder;
  builder.AddFile("Default.xex", Text("default"));
  builder.AddFile("Data/layout.toc", Text("toc bytes"));
  builder.AddFile("Data/Sub/deep.bin", Text("deep"));
  builder.AddFile("Media/empty.bin", {});
  builder.AddFile("zeta.txt", Text("z"));
  // A folder without files leaves no trace in the listing: the expected map below has five files
  // and no entry for this one.
  builder.AddDirectory("Nothing");
  SparseImage image = builder.Build();

  IsoVolume volume;
  ASSERT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Ok);
  EXPECT_EQ(volume.base, 0u);
  const std::map<std::string, uint64_t> expected = {
      {"Default.xex", 7}, {"Data/layout.toc", 9}, {"Data/Sub/deep.bin", 4}, {"Media/empty.bin", 0}, {"zeta.txt", 1}};
  EXPECT_EQ(SizesByPath(volume), expected);
  for (const IsoFileEntry& f : volume.files) {
    std::vector<std::byte> data(f.size);
    // Offsets are absolute positions in the image, so they are read without adding the base. The
    // empty file passes through here too, with a read of zero bytes and an offset that still has
    // to be sector-aligned.
    ASSERT_TRUE(image.ReadExact(f.offset, data)) << f.path;
    EXPECT_EQ(f.offset % kSector, 0u);
    if (f.path == "Data/Sub/deep.bin") {
      EXPECT_EQ(data, Text("deep"));
    }
  }
}

TEST(Xdvdfs, WalkOrderIsEntryThenRightThenLeftWithFoldersInline) {
  // root: "m" at 0 (left -> "c" dir at 32, right -> "x" at 64); "c" holds "in".
  SparseImage image = RawImage(RawDirectory(kSector, {{0, File("m", 100, 1, 32 / 4, 64 / 4)},
                                                      {32, Dir("c", 50, kSector)},
                                                      {64, File("x", 101, 1)}}),
                               kSector);
  image.Place(50 * kSector, RawDirectory(kSector, {{0, File("in", 102, 1)}}));
  IsoVolume volume;
  ASSERT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Ok);
  // The right child "x" comes before the left child "c", and the folder's content appears where
  // the folder is met, not after all files of the root.
  EXPECT_EQ(Paths(volume), (std::vector<std::string>{"m", "x", "c/in"}));
}

TEST(Xdvdfs, FindsTheVolumeAtEachBase) {
  for (uint64_t base : kXdvdfsVolumeBases) {
    XdvdfsBuilder builder(base);
    builder.AddFile("Default.xex", Text("abc"));
    SparseImage image = builder.Build();
    IsoVolume volume;
    ASSERT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Ok) << std::hex << base;
    EXPECT_EQ(volume.base, base);
    ASSERT_EQ(volume.files.size(), 1u);
    EXPECT_EQ(volume.files[0].offset % kSector, 0u);
    // The reported offset already includes the base. An offset relative to the volume would fail
    // here for the larger bases.
    EXPECT_GT(volume.files[0].offset, base);
  }
}

// Both volumes in this image are valid, one at 0 and one at 0x2080000. The later position wins
// because it is searched first; position alone does not decide.
TEST(Xdvdfs, EarlierBaseInSearchOrderWins) {
  XdvdfsBuilder atZero(0);
  atZero.AddFile("zero.bin", Text("0"));
  SparseImage image = atZero.Build();
  XdvdfsBuilder atFirst(0x2080000);
  atFirst.AddFile("first.bin", Text("1"));
  SparseImage first = atFirst.Build();
  // Only the part from the second base onward is copied over. Sector numbers inside a volume are
  // relative to its base, so the part keeps working at the same offset in the other image.
  std::vector<std::byte> tail(first.Size() - 0x2080000);
  ASSERT_TRUE(first.ReadExact(0x2080000, tail));
  image.Place(0x2080000, std::move(tail));

  IsoVolume volume;
  ASSERT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Ok);
  EXPECT_EQ(volume.base, 0x2080000u);
  EXPECT_EQ(Paths(volume), std::vector<std::string>{"first.bin"});
}

TEST(Xdvdfs, NoVolumeInEmptyOrShortImages) {
  SparseImage empty;
  IsoVolume volume;
  EXPECT_EQ(ReadXdvdfsVolume(empty, volume), IsoOpenStatus::NotXdvdfs);

  XdvdfsBuilder builder;
  builder.AddFile("a", Text("a"));
  SparseImage cut = builder.Build();
  // One byte short of the full descriptor sector. A descriptor that cannot be read whole means no
  // volume was found, which is a different answer from a damaged one.
  cut.TruncateTo(0x10000 + kSector - 1);
  EXPECT_EQ(ReadXdvdfsVolume(cut, volume), IsoOpenStatus::NotXdvdfs);
  EXPECT_EQ(IsoOpenMessage(IsoOpenStatus::NotXdvdfs), "Keine Xbox-360-Spiel-ISO (XDVDFS nicht gefunden).");
}

TEST(Xdvdfs, EmptyRootAndFillerAreNotErrors) {
  SparseImage emptyRoot = RawImage({}, 0);
  IsoVolume volume;
  // A leftover entry from an earlier listing must be gone after a successful read, even when the
  // new volume has nothing to put in its place.
  volume.files.push_back({"stale", 1, 1});
  ASSERT_EQ(ReadXdvdfsVolume(emptyRoot, volume), IsoOpenStatus::Ok);
  EXPECT_TRUE(volume.files.empty());

  // A right link into 0xFF filler is skipped; a zero-size file keeps its offset.
  SparseImage filler = RawImage(RawDirectory(kSector, {{0, File("empty", 77, 0, 0, 100)}}), kSector);
  ASSERT_EQ(ReadXdvdfsVolume(filler, volume), IsoOpenStatus::Ok);
  ASSERT_EQ(volume.files.size(), 1u);
  EXPECT_EQ(volume.files[0].offset, 77u * kSector);
  EXPECT_EQ(volume.files[0].size, 0u);
}

TEST(Xdvdfs, LinkCyclesAndOutOfRangeLinksListEachEntryOnce) {
  // a.left -> b, a.right -> far outside; b.left -> c; c.left -> b (a cycle).
  SparseImage image = RawImage(RawDirectory(kSector, {{0, File("a", 100, 1, 32 / 4, 0xFFF0)},
                                                      {32, File("b", 101, 1, 64 / 4, 0)},
                                                      {64, File("c", 102, 1, 32 / 4, 0)}}),
                               kSector);
  IsoVolume volume;
  ASSERT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Ok);
  EXPECT_EQ(Paths(volume), (std::vector<std::string>{"a", "b", "c"}));
}

struct MalformedCase {
  const char* what;
  std::function<SparseImage()> build;
};

// Makes a chain of tables, one sector each: the table of level n lies at sector 40 + n and holds
// one folder that points to sector 41 + n. The chain ends in a table with one file. With lastEmpty
// the last folder claims size 0, so that final table is placed but not referred to with a size.
SparseImage NestedDirectories(int levels, bool lastEmpty) {
  SparseImage image;
  image.Place(0x10000, EncodeXdvdfsDescriptor(40, kSector));
  for (int level = 0; level < levels; ++level) {
    const bool last = level == levels - 1;
    const uint32_t childSize = (last && lastEmpty) ? 0 : kSector;
    image.Place((40 + level) * kSector,
                RawDirectory(kSector, {{0, Dir("d" + std::to_string(level), 41 + level, childSize)}}));
  }
  image.Place((40 + levels) * kSector, RawDirectory(kSector, {{0, File("leaf", 500, 1)}}));
  return image;
}

TEST(Xdvdfs, DepthLimitAllows32LevelsBelowTheRoot) {
  // With 32 levels the tables run from sector 40 to 71 and the file's table at 72 is the 32nd
  // below the root, the deepest one accepted.
  SparseImage ok = NestedDirectories(32, false);
  IsoVolume volume;
  ASSERT_EQ(ReadXdvdfsVolume(ok, volume), IsoOpenStatus::Ok);
  ASSERT_EQ(volume.files.size(), 1u);
  // The folder at depth 33 has no table to walk, so the limit does not apply to it. The same chain
  // with a real table there is rejected below.
  SparseImage emptyAt33 = NestedDirectories(33, true);
  EXPECT_EQ(ReadXdvdfsVolume(emptyAt33, volume), IsoOpenStatus::Ok);
  SparseImage tooDeep = NestedDirectories(33, false);
  EXPECT_EQ(ReadXdvdfsVolume(tooDeep, volume), IsoOpenStatus::Damaged);
}

TEST(Xdvdfs, MalformedFileSystemsAreDamaged) {
  // Each case carries one defect in an otherwise plausible image. The builders run one at a time
  // in the loop, so a large image exists only while its own case is checked.
  const MalformedCase cases[] = {
      {"directory over 64 MiB", [] { return RawImage({}, 0x4000001); }},
      {"root beyond the image end",
       [] {
         SparseImage image;
         // Sector 0x100000 starts at 2 GiB, while the image ends soon after its descriptor.
         image.Place(0x10000, EncodeXdvdfsDescriptor(0x100000, kSector));
         return image;
       }},
      {"truncated directory",
       [] {
         SparseImage image = RawImage(RawDirectory(kSector, {{0, File("a", 100, 1)}}), kSector);
         // Leaves 100 of the 2048 bytes the descriptor promises. The entry itself is still
         // complete, so a short table counts as damage even if its entries could be read.
         image.TruncateTo(40 * kSector + 100);
         return image;
       }},
      {"name crosses the directory end",
       [] {
         // The second entry starts at 40 and needs 14 bytes of fixed fields plus 14 of name, so it
         // would end at 68 in a table of 64.
         return RawImage(RawDirectory(64, {{0, File("a", 100, 1, 0, 40 / 4)}, {40, File("abcdefghijklmn", 101, 1)}}),
                         64);
       }},
      {"name ..", [] { return RawImage(RawDirectory(kSector, {{0, File("..", 100, 1)}}), kSector); }},
      {"name .", [] { return RawImage(RawDirectory(kSector, {{0, Dir(".", 40, kSector)}}), kSector); }},
      {"name with slash", [] { return RawImage(RawDirectory(kSector, {{0, File("a/b", 100, 1)}}), kSector); }},
      {"name with backslash",
       [] { return RawImage(RawDirectory(kSector, {{0, File("..\\x", 100, 1)}}), kSector); }},
      {"name with colon", [] { return RawImage(RawDirectory(kSector, {{0, File("c:x", 100, 1)}}), kSector); }},
      {"empty name", [] { return RawImage(RawDirectory(kSector, {{0, File("", 100, 1)}}), kSector); }},
      {"control byte", [] { return RawImage(RawDirectory(kSector, {{0, File("a\nb", 100, 1)}}), kSector); }},
      {"device name", [] { return RawImage(RawDirectory(kSector, {{0, File("CON", 100, 1)}}), kSector); }},
      {"folder that is its own ancestor",
       [] { return RawImage(RawDirectory(kSector, {{0, Dir("loop", 40, kSector)}}), kSector); }},
      {"two folders sharing one table",
       [] {
         // Neither folder is an ancestor of the other, so a check of the current path alone would
         // miss this one.
         SparseImage image = RawImage(RawDirectory(kSector, {{0, Dir("a", 50, kSector, 0, 32 / 4)},
                                                             {32, Dir("b", 50, kSector)}}),
                                      kSector);
         image.Place(50 * kSector, RawDirectory(kSector, {{0, File("f", 100, 1)}}));
         return image;
       }},
      {"subdirectory table inside its parent's table",
       [] { return RawImage(RawDirectory(4 * kSector, {{0, Dir("inner", 42, kSector)}}), 4 * kSector); }},
      {"sibling tables that overlap",
       [] {
         // Folder "a" covers sectors 100 and 101 and "b" starts at 101. Their starts differ, so
         // comparing start sectors would not be enough; the ranges have to be compared.
         SparseImage image = RawImage(RawDirectory(kSector, {{0, Dir("a", 100, 2 * kSector, 0, 32 / 4)},
                                                             {32, Dir("b", 101, kSector)}}),
                                      kSector);
         image.Place(100 * kSector, RawDirectory(2 * kSector, {}));
         return image;
       }},
      {"directory buffers over the budget",
       [] {
         // Each table is 40 MiB and so under the 64 MiB limit for one directory; parent and child
         // together need 80 MiB.
         const uint32_t big = 40u << 20;
         SparseImage image = RawImage(RawDirectory(64, {{0, Dir("sub", 0x10000, big)}}), big);
         // Extends the image to the end of the second table, so the case does not fail merely
         // because the table lies beyond the image.
         image.ExtendTo(0x10000ull * kSector + big);
         return image;
       }},
  };
  for (const MalformedCase& c : cases) {
    SparseImage image = c.build();
    IsoVolume volume;
    EXPECT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Damaged) << c.what;
  }
  EXPECT_EQ(IsoOpenMessage(IsoOpenStatus::Damaged), "Dateisystem der ISO ist beschädigt.");
}

TEST(Xdvdfs, AListingAskedToStopIsCancelledNotDamaged) {
  XdvdfsBuilder builder;
  builder.AddFile("Data/a.bin", Text("a"));
  SparseImage image = builder.Build();
  IsoVolume volume;
  const std::atomic<bool> stop = true;
  // The stop is set before the call, and the image is sound: the last check reads the same image
  // to Ok once the flag is false.
  EXPECT_EQ(ReadXdvdfsVolume(image, volume, &stop), IsoOpenStatus::Cancelled);
  EXPECT_EQ(IsoOpenMessage(IsoOpenStatus::Cancelled), "cancelled");
  const std::atomic<bool> go = false;
  EXPECT_EQ(ReadXdvdfsVolume(image, volume, &go), IsoOpenStatus::Ok);
}

// The image's reads, with a stop asked for as the root table is read.
class StopAtRootTable final : public ByteSource {
 public:
  StopAtRootTable(SparseImage& image, std::atomic<bool>& stop) : image_(image), stop_(stop) {}
  bool ReadAt(uint64_t offset, std::span<std::byte> dst, size_t& read) override {
    // The flag is set before the read is passed on, so the read still succeeds and the stop is in
    // place when the reader gets its data. This works only for images from RawImage, whose root
    // table starts at sector 40.
    if (offset == 40 * kSector) stop_ = true;
    return image_.ReadAt(offset, dst, read);
  }

 private:
  SparseImage& image_;
  std::atomic<bool>& stop_;
};

TEST(Xdvdfs, AStopAskedForAfterTheLastTableWasReadLeavesTheResult) {
  std::atomic<bool> stop = false;
  SparseImage damaged = RawImage(RawDirectory(kSector, {{0, File("c:x", 100, 1)}}), kSector);
  StopAtRootTable damagedSource(damaged, stop);
  IsoVolume volume;
  // The bad name is discovered after the stop was asked for, yet the finding is reported and not
  // replaced by Cancelled.
  EXPECT_EQ(ReadXdvdfsVolume(damagedSource, volume, &stop), IsoOpenStatus::Damaged);

  // The first listing left the flag set; without this reset the second would start with a stop
  // already asked for.
  stop = false;
  SparseImage whole = RawImage(RawDirectory(kSector, {{0, File("a.bin", 100, 1)}}), kSector);
  StopAtRootTable wholeSource(whole, stop);
  EXPECT_EQ(ReadXdvdfsVolume(wholeSource, volume, &stop), IsoOpenStatus::Ok);
  EXPECT_EQ(Paths(volume), std::vector<std::string>{"a.bin"});
}

TEST(Xdvdfs, ManyNearlyMaximalOverlappingSiblingTablesEndAtTheSecond) {
  // The root lists folders at consecutive sectors, each table nearly 64 MiB of filler:
  // walking them all would read about 64 MiB per folder from a 100 MB image.
  constexpr int kFolders = 64;
  // One sector under 64 MiB, so the size limit for one directory does not reject these tables and
  // only their overlap is left to do it.
  constexpr uint32_t kTableSize = 0x4000000 - kSector;
  std::vector<std::pair<uint32_t, XdvdfsRawEntry>> entries;
  for (int i = 0; i < kFolders; ++i) {
    // The entries form a chain through their right links, 32 bytes or 8 link units apart, and the
    // last one ends it with 0.
    const uint16_t right = i + 1 < kFolders ? static_cast<uint16_t>((i + 1) * 32 / 4) : 0;
    entries.push_back({i * 32, Dir("d" + std::to_string(100 + i), 100 + i, kTableSize, 0, right)});
  }
  SparseImage image = RawImage(RawDirectory(kFolders * 32, entries), kFolders * 32);
  // The 100 MiB of filler hold even the last table, which starts at sector 163, so the end of the
  // image is not what stops the walk. The bytes are generated on reading and need no buffer of
  // that size.
  image.PlaceGenerated(100 * kSector, 100u << 20,
                       [](uint64_t, std::span<std::byte> out) { std::ranges::fill(out, std::byte{0xFF}); });
  IsoVolume volume;
  EXPECT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Damaged);
}

TEST(Xdvdfs, SharedSubdirectoriesOnEveryLevelEndQuickly) {
  // Each level's two entries point at the same next table: 2^32 walks without the
  // rule that a table is walked once.
  SparseImage image;
  image.Place(0x10000, EncodeXdvdfsDescriptor(40, kSector));
  for (int level = 0; level < 32; ++level) {
    image.Place((40 + level) * kSector, RawDirectory(kSector, {{0, Dir("a", 41 + level, kSector, 0, 32 / 4)},
                                                               {32, Dir("b", 41 + level, kSector)}}));
  }
  IsoVolume volume;
  EXPECT_EQ(ReadXdvdfsVolume(image, volume), IsoOpenStatus::Damaged);
}

}  // namespace
