/*
 * Checks how disc images are opened, hashed and compared with the supported release, using images
 * that a builder writes into temporary folders. A test builds an image, writes it, opens it for
 * its file listing, then passes path and listing to CheckGameVersion. Since these are separate
 * arguments, a test can edit the listing or name another path to reach a single branch. German
 * messages are compared word for word, so rewording one breaks tests here.
 */
#include "shell/disc_image.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "fixtures/xdvdfs_builder.h"
#include "shell/settings_files.h"
#include "shell/version_check.h"
#include "shell/win32_file_source.h"

namespace {

using fixtures::Bytes;
using fixtures::SparseImage;
using fixtures::TempDir;
using fixtures::XdvdfsBuilder;

// A failed write is recorded but does not end the test, because the ASSERT macros need a void
// function and this one returns the path.
std::wstring Written(const TempDir& dir, const SparseImage& image, const char* name = "game.iso") {
  const std::filesystem::path path = dir / name;
  EXPECT_TRUE(image.WriteTo(path));
  return path.wstring();
}

// The handle belongs to the local file object, so only the digest string leaves this function. It
// is empty when the range cannot be read in full.
std::string HashOf(const std::wstring& path, uint64_t offset, uint64_t size) {
  Win32FileSource file(path);
  EXPECT_TRUE(file.IsOpen());
  return HashIsoRangeSha256(file.handle(), offset, size);
}

TEST(OpenIsoVolume, ListsAnImageFileAndReportsFailures) {
  TempDir dir;
  // The builder's argument has to come back as volume.base, so the open must find where the volume
  // lies instead of assuming the start of the file.
  XdvdfsBuilder builder(0xFD90000);
  builder.AddFile("Data/layout.toc", Bytes("toc"));
  const std::wstring path = Written(dir, builder.Build());

  IsoVolume volume;
  // Success must leave this text alone, so callers have to judge by the return value and not by
  // whether the text is empty.
  std::wstring error = L"untouched";
  ASSERT_TRUE(OpenIsoVolume(path, volume, error));
  EXPECT_EQ(error, L"untouched");
  EXPECT_EQ(volume.base, 0xFD90000u);
  ASSERT_EQ(volume.files.size(), 1u);
  EXPECT_EQ(volume.files[0].path, "Data/layout.toc");

  EXPECT_FALSE(OpenIsoVolume((dir / "missing.iso").wstring(), volume, error));
  EXPECT_EQ(error, Utf8ToWide("ISO kann nicht geöffnet werden."));
  // An empty file can be opened, so this gets past the first failure and fails in the search for
  // the file system.
  fixtures::WriteFile(dir / "empty.iso", "");
  EXPECT_FALSE(OpenIsoVolume((dir / "empty.iso").wstring(), volume, error));
  EXPECT_EQ(error, Utf8ToWide("Keine Xbox-360-Spiel-ISO (XDVDFS nicht gefunden)."));
}

TEST(Sha256, KnownVectorsThroughBcrypt) {
  TempDir dir;
  const std::string abc = "abc";
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // Two filler bytes, "abc" at offsets 2 to 4 and the 56-byte vector from 5 to 60. The ranges
  // below start past zero to show that the offset is honoured.
  fixtures::WriteFile(dir / "v.bin", "xx" + abc + two);
  const std::wstring path = (dir / "v.bin").wstring();
  // A range of no bytes still has a digest, unlike a failed read, which gives an empty string.
  EXPECT_EQ(HashOf(path, 0, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HashOf(path, 2, 3), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashOf(path, 5, two.size()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Past the end of the file: no digest.
  EXPECT_EQ(HashOf(path, 5, two.size() + 1), "");

  // More than one 1 MiB piece.
  SparseImage big;
  // In 1 MiB pieces this makes three full ones and a last one of 5 bytes. The start at 7 keeps
  // every piece off a round file offset.
  big.PlaceGenerated(7, 3 * 1024 * 1024 + 5, fixtures::PatternBytes(3));
  const std::wstring bigPath = Written(dir, big, "big.bin");
  EXPECT_EQ(HashOf(bigPath, 7, 3 * 1024 * 1024 + 5),
            "719be5a2e485c7a65298821020af3779308fe3f0ad0a1d88dfc0eeaa30ee501a");
}

// An image on disk together with its listing. The listing is read once in the constructor, so
// tests that change a copy of it leave the image as it was.
struct VersionFixture {
  TempDir dir;
  std::wstring path;
  IsoVolume volume;

  explicit VersionFixture(const XdvdfsBuilder& builder, uint64_t truncateTo = 0) {
    SparseImage image = builder.Build();
    // Zero stands for an uncut image. The cut comes before the write, so the listing is read from
    // the shortened file.
    if (truncateTo) image.TruncateTo(truncateTo);
    path = Written(dir, image);
    std::wstring error;
    EXPECT_TRUE(OpenIsoVolume(path, volume, error)) << WideToUtf8(error);
  }
};

// The call names no release and so relies on the default. The sizes and patterns of the fixture
// executables are tied to the release table: changing one requires changing the other.
TEST(VersionCheck, FixtureDigestsMatchTheTestBuildsReleaseTable) {
  VersionFixture fixture(fixtures::GameExecutablesImage());
  const VersionCheckResult result = CheckGameVersion(fixture.path, fixture.volume);
  EXPECT_EQ(result.defaultXexDigest, SupportedRelease().defaultXex.digest);
  EXPECT_EQ(result.mainXexDigest, SupportedRelease().mainXex.digest);
  EXPECT_TRUE(result.supported);
  EXPECT_EQ(result.message, Utf8ToWide("Unterstützte Version erkannt (Europa, En/De/It)."));
}

TEST(VersionCheck, DigestMismatchOrMissingExecutablesAreRefused) {
  VersionFixture fixture(fixtures::GameExecutablesImage());
  const ReleaseIdentity real = SupportedRelease();
  const std::wstring otherVersion =
      Utf8ToWide("Andere Spielversion. Der Port unterstützt nur die Europa-Version (En/De/It).");
  const std::string zeros(64, '0');

  // The sizes stay right and one digest or both are spoiled, so a refusal can only come after
  // hashing.
  for (const ReleaseIdentity& expected :
       {ReleaseIdentity{real.defaultXex, {real.mainXex.size, zeros}},
        ReleaseIdentity{{real.defaultXex.size, zeros}, real.mainXex},
        ReleaseIdentity{{real.defaultXex.size, ""}, {real.mainXex.size, ""}}}) {
    const VersionCheckResult result = CheckGameVersion(fixture.path, fixture.volume, expected);
    EXPECT_FALSE(result.supported);
    EXPECT_EQ(result.message, otherVersion);
    // A SHA-256 digest has 64 hex characters: it is reported even when the version is refused.
    EXPECT_EQ(result.defaultXexDigest.size(), 64u);
  }
  // Executables of other sizes are not hashed at all (a crafted image may declare 4 GiB).
  for (const ReleaseIdentity& expected : {ReleaseIdentity{{real.defaultXex.size + 1, real.defaultXex.digest}, real.mainXex},
                                          ReleaseIdentity{real.defaultXex, {0, real.mainXex.digest}}}) {
    const VersionCheckResult result = CheckGameVersion(fixture.path, fixture.volume, expected);
    EXPECT_FALSE(result.supported);
    EXPECT_EQ(result.message, otherVersion);
    // Just one size is off in each case, yet both digests are empty: both sizes are compared
    // before either file is hashed.
    EXPECT_TRUE(result.defaultXexDigest.empty());
    EXPECT_TRUE(result.mainXexDigest.empty());
  }

  // A copy, because the complete listing is needed again for the last case.
  IsoVolume withoutMain = fixture.volume;
  std::erase_if(withoutMain.files, [](const IsoFileEntry& f) { return f.path == "QZ7.Main.xex"; });
  // Reported from the listing alone: the image is not opened again.
  const VersionCheckResult missing = CheckGameVersion(L"Z:\\does\\not\\exist.iso", withoutMain, real);
  EXPECT_FALSE(missing.supported);
  EXPECT_TRUE(missing.defaultXexDigest.empty());
  EXPECT_EQ(missing.message, Utf8ToWide("Das ist nicht Hollowmere (Default.xex/QZ7.Main.xex fehlen)."));

  // The complete listing passes the name and size checks, so the missing file is noticed only when
  // it is opened for hashing.
  const VersionCheckResult unopened = CheckGameVersion((fixture.dir / "gone.iso").wstring(), fixture.volume, real);
  EXPECT_FALSE(unopened.supported);
  EXPECT_EQ(unopened.message, Utf8ToWide("ISO kann nicht geöffnet werden."));
}

TEST(VersionCheck, AskedToStopItHashesNothingAndSaysCancelled) {
  VersionFixture fixture(fixtures::GameExecutablesImage());
  // Set before the call, so the outcome does not depend on timing or a second thread.
  const std::atomic<bool> cancelRequested = true;
  const VersionCheckResult result =
      CheckGameVersion(fixture.path, fixture.volume, SupportedRelease(), &cancelRequested);
  EXPECT_FALSE(result.supported);
  EXPECT_TRUE(result.defaultXexDigest.empty());
  EXPECT_TRUE(result.mainXexDigest.empty());
  EXPECT_EQ(result.message, L"cancelled");

  IsoVolume volume;
  std::wstring error;
  // The image is a good one, so the flag alone makes this fail.
  EXPECT_FALSE(OpenIsoVolume(fixture.path, volume, error, &cancelRequested));
  EXPECT_EQ(error, L"cancelled");
}

TEST(VersionCheck, NamesMatchInAnyCaseOnlyInTheRoot) {
  XdvdfsBuilder builder;
  builder.AddGeneratedFile("DEFAULT.XEX", fixtures::kFixtureDefaultXexSize,
                           fixtures::PatternBytes(fixtures::kFixtureDefaultXexSeed));
  builder.AddGeneratedFile("qz7.main.xex", fixtures::kFixtureMainXexSize,
                           fixtures::PatternBytes(fixtures::kFixtureMainXexSeed));
  VersionFixture fixture(builder);
  EXPECT_TRUE(CheckGameVersion(fixture.path, fixture.volume).supported);

  XdvdfsBuilder nested;
  // One executable outside the root is enough for a refusal: the whole path is compared, not just
  // its last part.
  nested.AddFile("Data/Default.xex", Bytes("x"));
  nested.AddFile("QZ7.Main.xex", Bytes("y"));
  VersionFixture nestedFixture(nested);
  EXPECT_EQ(CheckGameVersion(nestedFixture.path, nestedFixture.volume).message,
            Utf8ToWide("Das ist nicht Hollowmere (Default.xex/QZ7.Main.xex fehlen)."));
}

TEST(VersionCheck, FirstOfTwoCaseVariantsIsHashed) {
  VersionFixture fixture(fixtures::GameExecutablesImage());
  IsoVolume volume = fixture.volume;
  // Relies on Default.xex being first in the listing, since the decoy must keep its size to get as
  // far as hashing.
  IsoFileEntry decoy = volume.files[0];
  decoy.path = "default.XEX";
  decoy.offset += 1;  // the supported size, other bytes
  // In front of the real entry, which would pass if the later match were taken.
  volume.files.insert(volume.files.begin(), decoy);
  const VersionCheckResult result = CheckGameVersion(fixture.path, volume);
  EXPECT_EQ(result.defaultXexDigest, HashOf(fixture.path, decoy.offset, decoy.size));
  EXPECT_FALSE(result.supported);
}

TEST(VersionCheck, ReadErrorInsideAnExecutableIsAnotherVersion) {
  XdvdfsBuilder probe = fixtures::GameExecutablesImage();
  VersionFixture whole(probe);
  uint64_t end = 0;
  // The highest end is searched for because the listing's order need not be the order of the data.
  for (const IsoFileEntry& f : whole.volume.files) end = std::max(end, f.offset + f.size);
  // The image ends inside the last executable's data.
  VersionFixture cut(probe, end - 100);
  const VersionCheckResult result = CheckGameVersion(cut.path, cut.volume);
  EXPECT_FALSE(result.supported);
  EXPECT_EQ(result.message,
            Utf8ToWide("Andere Spielversion. Der Port unterstützt nur die Europa-Version (En/De/It)."));
}

}  // namespace
