#include "shell/game_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "fixtures/game_image.h"
#include "fixtures/temp_dir.h"
#include "formats/stfs.h"
#include "shell/disc_image.h"
#include "shell/settings_files.h"

namespace {

namespace fs = std::filesystem;
using fixtures::Bytes;
using fixtures::PatternBytes;
using fixtures::StfsBuilder;
using fixtures::TempDir;
using fixtures::XdvdfsBuilder;

std::string Pattern(uint32_t seed, size_t size) {
  std::string bytes(size, '\0');
  PatternBytes(seed)(0, std::as_writable_bytes(std::span(bytes)));
  return bytes;
}

struct ProgressCall {
  uint64_t done, total;
  std::wstring name;
};

// An image written into a fresh folder, with game\disc and game\hd beside it.
struct Install {
  TempDir dir;
  std::wstring image = (dir / "game.iso").wstring();
  std::wstring disc = (dir / "game" / "disc").wstring();
  std::wstring hd = (dir / "game" / "hd").wstring();
  IsoVolume volume;
  std::vector<ProgressCall> calls;
  std::wstring error;
  ExtractOutcome outcome = ExtractOutcome::Failed;

  explicit Install(const XdvdfsBuilder& builder, uint64_t truncateTo = 0) {
    fixtures::SparseImage bytes = builder.Build();
    if (truncateTo) bytes.TruncateTo(truncateTo);
    EXPECT_TRUE(bytes.WriteTo(dir / "game.iso"));
    std::wstring openError;
    EXPECT_TRUE(OpenIsoVolume(image, volume, openError));
  }

  // Runs the extraction; `cancelAt` is the progress call (counted from 0) that cancels.
  bool Run(size_t cancelAt = SIZE_MAX, PresentFiles present = PresentFiles::KeepRightSized) {
    calls.clear();
    outcome = ExtractGameFiles(image, volume, disc, hd, SupportedRelease(), present,
                               [&](const uint64_t& done, const uint64_t& total, const std::wstring& name) {
                                 calls.push_back({done, total, name});
                                 return calls.size() - 1 != cancelAt;
                               },
                               error);
    return outcome == ExtractOutcome::Extracted;
  }
  std::string Disc(const char* path) const { return fixtures::ReadFile(dir / "game" / "disc" / path); }
  std::string Hd(const char* path) const { return fixtures::ReadFile(dir / "game" / "hd" / path); }
  bool Installed() const { return IsGameInstalled(disc, hd); }
};

// Every file below `root`, as generic relative paths.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.is_regular_file()) files.insert(fs::relative(item.path(), root).generic_string());
  }
  return files;
}

TEST(LocalPathForIsoFile, JoinsWithBackslashes) {
  EXPECT_EQ(LocalPathForIsoFile(L"C:\\g", "Data/Xenon/HD.sb"), L"C:\\g\\Data\\Xenon\\HD.sb");
  EXPECT_EQ(LocalPathForIsoFile(L"C:\\g", ""), L"C:\\g\\");
  EXPECT_EQ(LocalPathForIsoFile(L"C:\\g", "Daten/Gr\xC3\xB6\xC3\x9F" "e.txt"), L"C:\\g\\Daten\\Gr\u00F6\u00DFe.txt");
}

TEST(CreateDirectories, CreatesEveryFolderAboveTheFile) {
  TempDir dir;
  const std::wstring root = dir.path().wstring();
  EXPECT_TRUE(CreateDirectories(root + L"\\a\\b\\file"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
  EXPECT_FALSE(fs::exists(dir / "a" / "b" / "file"));
  EXPECT_TRUE(CreateDirectories(root + L"\\a\\b\\other"));  // already there
  EXPECT_TRUE(CreateDirectories(L"C:x"));                    // nothing to create

  fixtures::WriteFile(dir / "plain", "x");
  EXPECT_FALSE(CreateDirectories(root + L"\\plain\\sub\\file"));
}

TEST(IsGameInstalled, NeedsEveryItemAndTheExactExecutableSizes) {
  struct Item {
    const char* path;
    size_t size;
  };
  const Item items[] = {{"disc/Default.xex", 475136}, {"disc/QZ7.Main.xex", 10051584},
                        {"disc/Data/layout.toc", 3},   {"hd/package.mft", 0},
                        {"hd/Data/Xenon/HD.sb", 1}};
  auto layOut = [&](const TempDir& dir, int leaveOut, const char* resize = nullptr, size_t size = 0) {
    for (int i = 0; i < 5; ++i) {
      if (i == leaveOut) continue;
      const fs::path path = dir / items[i].path;
      fs::create_directories(path.parent_path());
      fixtures::WriteFile(path, std::string(resize && std::string(resize) == items[i].path ? size : items[i].size, 'x'));
    }
  };
  {
    TempDir dir;
    layOut(dir, -1);
    EXPECT_TRUE(IsGameInstalled((dir / "disc").wstring(), (dir / "hd").wstring()));
  }
  for (int missing = 0; missing < 5; ++missing) {
    TempDir dir;
    layOut(dir, missing);
    EXPECT_FALSE(IsGameInstalled((dir / "disc").wstring(), (dir / "hd").wstring())) << items[missing].path;
  }
  for (size_t size : {size_t{475135}, size_t{475137}, size_t{0}}) {
    TempDir dir;
    layOut(dir, -1, "disc/Default.xex", size);
    EXPECT_FALSE(IsGameInstalled((dir / "disc").wstring(), (dir / "hd").wstring())) << size;
  }
  {
    TempDir dir;  // a folder of the bundle's name counts as present
    layOut(dir, 4);
    fs::create_directories(dir / "hd/Data/Xenon/HD.sb");
    EXPECT_TRUE(IsGameInstalled((dir / "disc").wstring(), (dir / "hd").wstring()));
  }
}

TEST(ExtractGameFiles, InstallsDiscAndPackageFiles) {
  XdvdfsBuilder builder = fixtures::InstallableGameImage();
  builder.AddFile("Content/Other/skipped.bin", Bytes("never copied"));
  builder.AddDirectory("Empty");
  Install install(builder);
  install.error = L"kept";
  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  EXPECT_EQ(install.error, L"kept");
  EXPECT_TRUE(install.Installed());

  EXPECT_EQ(FilesBelow(install.dir / "game" / "disc"),
            (std::set<std::string>{"Data/layout.toc", "Default.xex", "QZ7.Main.xex"}));
  EXPECT_FALSE(fs::exists(install.dir / "game" / "disc" / "Empty"));  // the listing holds files only
  EXPECT_EQ(FilesBelow(install.dir / "game" / "hd"),
            (std::set<std::string>{"Data/Strings.bin", "Data/Xenon/HD.sb", "package.mft"}));
  EXPECT_EQ(install.Disc("Default.xex"), Pattern(fixtures::kFixtureDefaultXexSeed, fixtures::kFixtureDefaultXexSize));
  EXPECT_EQ(install.Disc("QZ7.Main.xex"), Pattern(fixtures::kFixtureMainXexSeed, fixtures::kFixtureMainXexSize));
  EXPECT_EQ(install.Hd("package.mft"), "manifest\r\n");
  EXPECT_EQ(install.Hd("Data/Xenon/HD.sb"), Pattern(7, 3 * 4096 + 100));
  EXPECT_EQ(install.Hd("Data/Strings.bin"), Pattern(8, 4096));

  // Progress: bytes grow to the total; the last call names no file.
  const uint64_t total = fixtures::kFixtureDefaultXexSize + fixtures::kFixtureMainXexSize + 24 + 10 +
                         (3 * 4096 + 100) + 4096;
  ASSERT_FALSE(install.calls.empty());
  uint64_t last = 0;
  for (const ProgressCall& call : install.calls) {
    EXPECT_EQ(call.total, total);
    EXPECT_GE(call.done, last);
    last = call.done;
  }
  EXPECT_EQ(install.calls.back().done, total);
  EXPECT_EQ(install.calls.back().name, L"");
  std::set<std::wstring> names;
  for (const ProgressCall& call : install.calls) names.insert(call.name);
  EXPECT_EQ(names, (std::set<std::wstring>{L"", L"Data/layout.toc", L"Default.xex", L"QZ7.Main.xex",
                                           L"HD/package.mft", L"HD/Data/Xenon/HD.sb", L"HD/Data/Strings.bin"}));
  // Default.xex comes last, so the installed state holds only once all else is there.
  EXPECT_EQ(install.calls[install.calls.size() - 2].name, L"Default.xex");
}

TEST(ExtractGameFiles, FindsThePackageInAnyCaseButSkipsOnlyTheExactPrefix) {
  XdvdfsBuilder builder = fixtures::GameExecutablesImage();
  const std::string lowerPath = "content/0000000000000000/5d2c07f3/00000002/5d2c07f300000000";
  fixtures::AddContentPackage(builder, fixtures::InstallablePackage(), lowerPath);
  builder.AddFile("content/lower.txt", Bytes("copied"));
  Install install(builder);
  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  EXPECT_EQ(install.Disc("content/lower.txt"), "copied");
  EXPECT_TRUE(fs::exists(install.dir / "game" / "disc" / lowerPath));
  EXPECT_EQ(install.Hd("package.mft"), "manifest\r\n");
}

TEST(ExtractGameFiles, ReportsPiecesOfDiscFilesAndEvery256thPackageBlock) {
  StfsBuilder package;
  package.AddGeneratedFile("package.mft", 600 * 4096, PatternBytes(3), -1, false);
  XdvdfsBuilder builder = fixtures::GameExecutablesImage();
  builder.AddGeneratedFile("four.bin", 4 << 20, PatternBytes(1));
  builder.AddGeneratedFile("more.bin", (4 << 20) + 1, PatternBytes(2));
  builder.AddFile("empty.bin", {});
  fixtures::AddContentPackage(builder, package);
  Install install(builder);
  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  std::map<std::wstring, std::vector<uint64_t>> doneByName;
  for (const ProgressCall& call : install.calls) doneByName[call.name].push_back(call.done);
  EXPECT_EQ(doneByName[L"four.bin"].size(), 1u);
  EXPECT_EQ(doneByName[L"more.bin"].size(), 2u);
  EXPECT_EQ(doneByName.count(L"empty.bin"), 0u);
  EXPECT_EQ(fs::file_size(install.dir / "game/disc/empty.bin"), 0u);
  // Blocks 0, 256 and 512 of the package file, after every disc file but Default.xex.
  const uint64_t before = (4 << 20) * 2 + 1 + fixtures::kFixtureMainXexSize;
  EXPECT_EQ(doneByName[L"HD/package.mft"], (std::vector<uint64_t>{before + 4096, before + 257 * 4096, before + 513 * 4096}));
  EXPECT_EQ(install.Hd("package.mft"), Pattern(3, 600 * 4096));
}

TEST(ExtractGameFiles, ResumesAfterACancelAtAnyPoint) {
  StfsBuilder package = fixtures::InstallablePackage();
  package.AddGeneratedFile("tail.bin", 300 * 4096, PatternBytes(11), -1, false);
  const XdvdfsBuilder builder = fixtures::InstallableGameImage(package);
  Install reference(builder);
  ASSERT_TRUE(reference.Run());
  const size_t reports = reference.calls.size();
  ASSERT_GE(reports, 8u);
  const std::set<std::string> referenceFiles = FilesBelow(reference.dir / "game");
  auto sizeOf = [&](const std::wstring& name) -> uint64_t {
    const fs::path folder = reference.dir / "game" / (name.starts_with(L"HD/") ? "hd" : "disc");
    return fs::file_size(folder / (name.starts_with(L"HD/") ? name.substr(3) : name));
  };

  for (size_t cancelAt = 0; cancelAt + 1 < reports; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    Install install(builder);
    EXPECT_FALSE(install.Run(cancelAt));
    EXPECT_EQ(install.error, L"cancelled");
    // Installed only when the cancel came after the very last byte; a file under its
    // name is complete, and the one being written is gone.
    const bool everyByteWritten = install.calls.back().done == install.calls.back().total;
    EXPECT_EQ(install.Installed(), everyByteWritten);
    for (const std::string& file : FilesBelow(install.dir / "game")) {
      EXPECT_TRUE(referenceFiles.contains(file)) << file;
      EXPECT_TRUE(fixtures::ReadFile(install.dir / "game" / file) == fixtures::ReadFile(reference.dir / "game" / file))
          << file;
    }
    const uint64_t doneAtCancel = install.calls.back().done;
    const std::wstring cancelledName = install.calls.back().name;

    install.error.clear();
    ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
    EXPECT_TRUE(install.error.empty());
    EXPECT_TRUE(install.Installed());
    EXPECT_EQ(install.calls.back().done, install.calls.back().total);
    for (const char* path : {"Default.xex", "QZ7.Main.xex", "Data/layout.toc"}) {
      EXPECT_EQ(install.Disc(path), reference.Disc(path)) << path;
    }
    for (const char* path : {"package.mft", "Data/Xenon/HD.sb", "Data/Strings.bin", "tail.bin"}) {
      EXPECT_EQ(install.Hd(path), reference.Hd(path)) << path;
    }
    // Complete files are counted without a report, so the first report already holds
    // all but the file that was being written.
    EXPECT_GE(install.calls.front().done + sizeOf(cancelledName), doneAtCancel);
  }
}

TEST(ExtractGameFiles, SkipsCompleteFilesWithoutReportingThem) {
  Install install(fixtures::InstallableGameImage());
  ASSERT_TRUE(install.Run());
  ASSERT_TRUE(install.Run());
  ASSERT_EQ(install.calls.size(), 1u);
  EXPECT_EQ(install.calls[0].done, install.calls[0].total);
}

TEST(ExtractGameFiles, ReportsEachFailureWithItsText) {
  struct Case {
    const char* what;
    std::function<void(StfsBuilder&)> package;
    std::string expected;
  };
  const Case cases[] = {
      {"bad magic", [](StfsBuilder& p) { p.SetMagic("NOPE"); }, "HD-Paket hat kein STFS-Format"},
      {"table outside", [](StfsBuilder& p) { p.SetFirstTableBlock(0x7FFFFF); }, "HD-Dateitabelle nicht lesbar"},
      {"more data than blocks",
       [](StfsBuilder& p) { p.Entry(p.AddFile("five", std::vector<std::byte>(5000), -1, false)).blockCount = 1; },
       "HD-Paket: Datei unvollständig: HD/five"},
      {"block outside", [](StfsBuilder& p) { p.Entry(p.AddFile("far", std::vector<std::byte>(10))).startBlock = 0xFFFF00; },
       "HD-Paket: Lesefehler in HD/far"},
      {"chain too short",
       [](StfsBuilder& p) {
         const int e = p.AddFile("short", std::vector<std::byte>(8192), -1, false);
         p.Entry(e).sizeField = 8193;
         p.Entry(e).blockCount = 3;
       },
       "HD-Paket: Blockkette endet zu früh in HD/short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StfsBuilder package;
    package.AddFile("package.mft", Bytes("m"));
    c.package(package);
    XdvdfsBuilder builder = fixtures::GameExecutablesImage();
    fixtures::AddContentPackage(builder, package);
    Install install(builder);
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(WideToUtf8(install.error), c.expected);
    EXPECT_FALSE(install.Installed());
  }
}

TEST(ExtractGameFiles, FailsBeforeWritingWithoutAReadablePackage) {
  {
    Install install(fixtures::GameExecutablesImage());
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(WideToUtf8(install.error), "HD-Paket fehlt auf der Disc.");
    EXPECT_FALSE(fs::exists(install.dir / "game"));
  }
  {
    XdvdfsBuilder builder = fixtures::GameExecutablesImage();
    builder.AddFile("content/0000000000000000/5d2c07f3/00000002/5D2C07F300000000", std::vector<std::byte>(1279));
    Install install(builder);
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(WideToUtf8(install.error), "HD-Paket nicht lesbar");  // found whatever the case
    EXPECT_FALSE(fs::exists(install.dir / "game"));
  }
  {
    Install install(fixtures::InstallableGameImage());
    install.image = (install.dir / "missing.iso").wstring();
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(WideToUtf8(install.error), "ISO kann nicht geöffnet werden.");
  }
}

TEST(ExtractGameFiles, ReportsDiscReadAndTargetFailures) {
  {
    // The image ends inside the last disc file's data.
    XdvdfsBuilder builder = fixtures::GameExecutablesImage();
    fixtures::AddContentPackage(builder, fixtures::InstallablePackage());
    builder.AddGeneratedFile("Zlast.bin", 100000, PatternBytes(4));
    const uint64_t size = builder.Build().Size();
    Install install(builder, size - 50000);
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(WideToUtf8(install.error), "Lesefehler in der ISO bei Zlast.bin");
  }
  {
    XdvdfsBuilder builder = fixtures::InstallableGameImage();
    Install install(builder);
    fs::create_directories(install.dir / "game" / "disc" / "Data" / "layout.toc");  // a folder in the way
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(install.error, L"Datei kann nicht geschrieben werden: " + install.disc + L"\\Data\\layout.toc");
  }
  {
    XdvdfsBuilder builder = fixtures::InstallableGameImage();
    Install install(builder);
    install.disc = (install.dir / "game" / "bad|name").wstring();  // no folder can have this name
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(install.error, L"Ordner kann nicht angelegt werden: " + install.disc + L"\\Data\\layout.toc");
  }
}

// Damaged packages: the extraction ends, and nothing lands outside game\hd.
TEST(ExtractGameFiles, HostilePackagesWriteNothingOutsideTheTarget) {
  StfsBuilder package = fixtures::InstallablePackage();
  const int up = package.AddDirectory("up");
  package.Entry(package.AddFile("deep.bin", Bytes("d"), up)).parentField = 0xFFF0;  // parent out of range
  const int a = package.AddDirectory("a");
  const int b = package.AddDirectory("b", a);
  package.Entry(a).parent = b;  // a loop of folders
  package.AddFile("looped.bin", Bytes("l"), b);
  for (const char* name : {"..", ".", "CON", "aux.txt", "x.", "a:b", "COM1.dat", "back\\slash", "q?"}) {
    package.AddFile(name, Bytes("evil"));
  }

  XdvdfsBuilder builder = fixtures::GameExecutablesImage();
  fixtures::AddContentPackage(builder, package);
  Install install(builder);
  install.Run();
  const std::set<std::string> discFiles{"game/disc/Default.xex", "game/disc/QZ7.Main.xex"};
  for (const std::string& file : FilesBelow(install.dir.path())) {
    EXPECT_TRUE(file == "game.iso" || file.starts_with("game/hd/") || discFiles.contains(file)) << file;
    EXPECT_EQ(file.find(".."), std::string::npos) << file;
  }
  EXPECT_EQ(install.Hd("deep.bin"), "d");
  EXPECT_FALSE(fs::exists(install.dir / "game" / "hd" / "up" / "deep.bin"));
  size_t looped = 0;
  for (const std::string& file : FilesBelow(install.dir / "game" / "hd")) looped += file.ends_with("/b/looped.bin");
  EXPECT_EQ(looped, 1u);
}

// The installable image with the byte `at` of an executable changed (none for
// UINT64_MAX): the sizes and the listing stay the release's, the digest does not.
XdvdfsBuilder ImageWithChangedExecutable(std::string_view executable, uint64_t at) {
  const bool main = executable == "QZ7.Main.xex";
  XdvdfsBuilder builder;
  const uint32_t seed = main ? fixtures::kFixtureMainXexSeed : fixtures::kFixtureDefaultXexSeed;
  fixtures::ByteGenerator pattern = PatternBytes(seed);
  auto changed = [pattern, at](uint64_t offset, std::span<std::byte> out) {
    pattern(offset, out);
    if (at >= offset && at < offset + out.size()) out[at - offset] ^= std::byte{1};
  };
  builder.AddGeneratedFile("Default.xex", fixtures::kFixtureDefaultXexSize,
                           main ? PatternBytes(fixtures::kFixtureDefaultXexSeed) : fixtures::ByteGenerator(changed));
  builder.AddGeneratedFile("QZ7.Main.xex", fixtures::kFixtureMainXexSize,
                           main ? fixtures::ByteGenerator(changed) : PatternBytes(fixtures::kFixtureMainXexSeed));
  builder.AddFile("Data/layout.toc", Bytes("layout table of contents"));
  fixtures::AddContentPackage(builder, fixtures::InstallablePackage());
  return builder;
}

TEST(ExtractGameFiles, RefusesExecutablesOfAnotherReleaseAndRemovesThem) {
  struct Case {
    const char* executable;
    uint64_t at;
  };
  const Case cases[] = {
      {"Default.xex", 0},
      {"Default.xex", fixtures::kFixtureDefaultXexSize - 1},  // in its last step, written after the comparison
      {"QZ7.Main.xex", 0x400000},                             // the first byte of its second piece
      {"QZ7.Main.xex", fixtures::kFixtureMainXexSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.executable) + " at " + std::to_string(c.at));
    // A first install of the replaced image, and setting up again over an installed game.
    for (PresentFiles present : {PresentFiles::KeepRightSized, PresentFiles::CompareContent}) {
      Install install(ImageWithChangedExecutable(c.executable, UINT64_MAX));
      if (present == PresentFiles::CompareContent) {
        ASSERT_TRUE(install.Run());
      }
      ASSERT_TRUE(ImageWithChangedExecutable(c.executable, c.at).Build().WriteTo(install.dir / "game.iso"));
      EXPECT_FALSE(install.Run(SIZE_MAX, present));
      EXPECT_EQ(install.outcome, ExtractOutcome::OtherRelease);
      EXPECT_EQ(install.error, OtherReleaseMessage());
      EXPECT_FALSE(fs::exists(install.dir / "game" / "disc" / "Default.xex"));
      EXPECT_FALSE(fs::exists(install.dir / "game" / "disc" / "QZ7.Main.xex"));
      EXPECT_FALSE(install.Installed());
    }
  }
}

TEST(ExtractGameFiles, ResumingKeepsOnlyTheReleasesExecutables) {
  Install install(fixtures::InstallableGameImage());
  const fs::path main = install.dir / "game" / "disc" / "QZ7.Main.xex";
  fs::create_directories(main.parent_path());
  // Another release's, of the right size, left by a killed install.
  ASSERT_TRUE(fixtures::WriteFile(main, Pattern(9, fixtures::kFixtureMainXexSize)));
  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  EXPECT_TRUE(install.Installed());
  EXPECT_TRUE(install.Disc("QZ7.Main.xex") == Pattern(fixtures::kFixtureMainXexSeed, fixtures::kFixtureMainXexSize));
}

TEST(ExtractGameFiles, RefusesAListingTheCheckRefusesBeforeWriting) {
  auto image = [](std::optional<uint64_t> mainSize) {
    XdvdfsBuilder builder;
    builder.AddGeneratedFile("Default.xex", fixtures::kFixtureDefaultXexSize,
                             PatternBytes(fixtures::kFixtureDefaultXexSeed));
    if (mainSize) builder.AddGeneratedFile("QZ7.Main.xex", *mainSize, PatternBytes(fixtures::kFixtureMainXexSeed));
    fixtures::AddContentPackage(builder, fixtures::InstallablePackage());
    return builder;
  };
  const XdvdfsBuilder withoutMain = image(std::nullopt);
  const XdvdfsBuilder otherSize = image(fixtures::kFixtureMainXexSize + 1);
  const std::pair<const XdvdfsBuilder*, std::string> cases[] = {
      {&withoutMain, "Das ist nicht Hollowmere (Default.xex/QZ7.Main.xex fehlen)."},
      {&otherSize, WideToUtf8(OtherReleaseMessage())},
  };
  for (const auto& [builder, message] : cases) {
    SCOPED_TRACE(message);
    Install install(*builder);
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(install.outcome, ExtractOutcome::OtherRelease);
    EXPECT_EQ(WideToUtf8(install.error), message);
    EXPECT_FALSE(fs::exists(install.dir / "game"));
  }
}

// Damaged files of the right size: setting up again repairs them, resuming keeps them.
TEST(ExtractGameFiles, SettingUpAgainRewritesDamagedFilesThatResumingKeeps) {
  struct Damage {
    const char* file;  // below game
    uint64_t at;
    bool resumingRepairs;  // an executable is kept only when it is the release's
  };
  const Damage damages[] = {
      {"disc/QZ7.Main.xex", 0x500000, true},
      {"hd/Data/Xenon/HD.sb", 5000, false},
      {"hd/Data/Xenon/HD.sb", 3 * 4096 + 96, false},  // its last 4 bytes
      {"disc/Default.xex", 4096, true},
      {"disc/Data/layout.toc", 0, false},
  };
  Install reference(fixtures::InstallableGameImage());
  ASSERT_TRUE(reference.Run());
  for (const Damage& damage : damages) {
    SCOPED_TRACE(std::string(damage.file) + " at " + std::to_string(damage.at));
    for (PresentFiles present : {PresentFiles::KeepRightSized, PresentFiles::CompareContent}) {
      Install install(fixtures::InstallableGameImage());
      ASSERT_TRUE(install.Run());
      const fs::path damaged = install.dir / "game" / damage.file;
      ASSERT_TRUE(fixtures::OverwriteFile(damaged, damage.at, "\xDE\xAD\xBE\xEF"));
      const std::string damagedBytes = fixtures::ReadFile(damaged);

      ASSERT_TRUE(install.Run(SIZE_MAX, present)) << WideToUtf8(install.error);
      EXPECT_TRUE(install.Installed());
      const bool repaired = present == PresentFiles::CompareContent || damage.resumingRepairs;
      const std::string expected = repaired ? fixtures::ReadFile(reference.dir / "game" / damage.file) : damagedBytes;
      EXPECT_TRUE(fixtures::ReadFile(damaged) == expected);
      EXPECT_EQ(install.calls.back().done, install.calls.back().total);
    }
  }
}

TEST(ExtractGameFiles, SettingUpAgainReportsTheComparedBytesAndCanBeCancelled) {
  Install install(fixtures::InstallableGameImage());
  ASSERT_TRUE(install.Run());
  const fs::path main = install.dir / "game" / "disc" / "QZ7.Main.xex";
  const auto written = fs::last_write_time(main);

  // Resuming counts complete files without a report; comparing reports as it goes.
  ASSERT_TRUE(install.Run(SIZE_MAX, PresentFiles::CompareContent));
  const size_t reports = install.calls.size();
  EXPECT_GT(reports, 3u);
  std::set<std::wstring> names;
  for (const ProgressCall& call : install.calls) names.insert(call.name);
  EXPECT_TRUE(names.contains(L"QZ7.Main.xex"));
  EXPECT_TRUE(names.contains(L"HD/Data/Xenon/HD.sb"));
  EXPECT_EQ(fs::last_write_time(main), written);  // equal files are not written

  for (size_t cancelAt = 0; cancelAt + 1 < reports; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    EXPECT_FALSE(install.Run(cancelAt, PresentFiles::CompareContent));
    EXPECT_EQ(install.error, L"cancelled");
    EXPECT_EQ(install.calls.size(), cancelAt + 1);
    EXPECT_GT(install.calls.back().done, 0u);
    EXPECT_TRUE(install.Installed());  // nothing differed, nothing was touched
  }
}

// The installable image as a file, with the bytes a test changes in it.
struct PackageDamage {
  const char* what;
  uint32_t tableShift;
  // Applies the damage to the image file; gets the package builder and where the
  // package begins in the image.
  std::function<void(const fs::path& image, const StfsBuilder& package, uint64_t at)> apply;
  bool refused;
};

void DamageImage(Install& install, const StfsBuilder& package, const PackageDamage& damage) {
  damage.apply(install.dir / "game.iso", package, fixtures::ContentPackageOffset(install.volume));
}

// Every case changes HD.sb's blocks or their hash entries; a block passes when it
// matches its entry in either copy of the table.
std::vector<PackageDamage> BundleDamages() {
  auto bundle = [](const StfsBuilder& package) { return package.IndexOf("HD.sb"); };
  auto overwrite = [](const fs::path& image, uint64_t at, std::string_view bytes) {
    ASSERT_TRUE(fixtures::OverwriteFile(image, at, bytes));
  };
  auto changedData = [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
    overwrite(image, at + p.FileBlockPosition(bundle(p), 1) + 100, "\xDE\xAD\xBE\xEF");
  };
  auto changedEntry = [=](uint32_t copy) {
    return [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
      overwrite(image, at + p.HashEntryPosition(bundle(p), 2, copy) + 7, "\x5A");
    };
  };
  return {
      {"4 bytes of data", 0, changedData, true},
      {"4 bytes of data, two table copies", 1, changedData, true},
      {"zeros from the middle of the bundle to the image's end", 0,
       [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
         const uint64_t from = at + p.FileBlockPosition(bundle(p), 1) + 2048;
         overwrite(image, from, std::string(fs::file_size(image) - from, '\0'));
       },
       true},
      {"a block's hash entry", 0, changedEntry(0), true},
      {"a block's entry in both copies", 1,
       [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
         changedEntry(0)(image, p, at);
         changedEntry(1)(image, p, at);
       },
       true},
      {"a block's entry in the first copy only", 1, changedEntry(0), false},
      {"a block's entry in the second copy only", 1, changedEntry(1), false},
  };
}

bool HasPartialFiles(const fs::path& root) {
  const std::set<std::string> files = FilesBelow(root);
  return std::any_of(files.begin(), files.end(), [](const std::string& file) { return file.ends_with(".qz7tmp"); });
}

TEST(ExtractGameFiles, InstallsNoPackageFileItsBlockHashesRefuse) {
  const std::string bundle = Pattern(7, 3 * 4096 + 100);
  for (const PackageDamage& damage : BundleDamages()) {
    SCOPED_TRACE(damage.what);
    const StfsBuilder package = fixtures::InstallablePackage(damage.tableShift);
    Install install(fixtures::InstallableGameImage(package));
    DamageImage(install, package, damage);
    const bool installed = install.Run();
    EXPECT_EQ(installed, !damage.refused);
    EXPECT_EQ(install.Installed(), !damage.refused);
    if (damage.refused) {
      EXPECT_EQ(WideToUtf8(install.error), "HD-Paket: Prüfsumme falsch in HD/Data/Xenon/HD.sb");
      EXPECT_FALSE(fs::exists(install.dir / "game" / "hd" / "Data" / "Xenon" / "HD.sb"));
    } else {
      EXPECT_TRUE(install.Hd("Data/Xenon/HD.sb") == bundle);
    }
    EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
  }
}

// Setting up again from a damaged image keeps the installed bundle and leaves the game
// not installed, so that the next start shows the setup again.
TEST(ExtractGameFiles, SettingUpAgainFromARefusedPackageEndsNotInstalled) {
  const std::string bundle = Pattern(7, 3 * 4096 + 100);
  for (const PackageDamage& damage : BundleDamages()) {
    if (!damage.refused) continue;
    SCOPED_TRACE(damage.what);
    const StfsBuilder package = fixtures::InstallablePackage(damage.tableShift);
    Install install(fixtures::InstallableGameImage(package));
    ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
    DamageImage(install, package, damage);
    EXPECT_FALSE(install.Run(SIZE_MAX, PresentFiles::CompareContent));
    EXPECT_EQ(WideToUtf8(install.error), "HD-Paket: Prüfsumme falsch in HD/Data/Xenon/HD.sb");
    EXPECT_TRUE(install.Hd("Data/Xenon/HD.sb") == bundle);
    EXPECT_FALSE(install.Installed());
    EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
  }
}

// Makes `link` a symbolic link to `target`, as a user would. Wine's CreateSymbolicLinkW
// makes none; there the system's ln makes it, started as Wine starts a Unix program
// (whose end Wine does not signal), and the link is awaited until it can be seen.
void MakeSymbolicLink(const fs::path& target, const fs::path& link) {
  const DWORD folder = fs::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
  auto exists = [&] { return GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; };
  if (CreateSymbolicLinkW(link.c_str(), target.c_str(), folder) && exists()) return;
  using UnixFileName = char*(CDECL*)(const wchar_t*);
  const auto unixFileName =
      reinterpret_cast<UnixFileName>(reinterpret_cast<void (*)()>(
          GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  ASSERT_NE(unixFileName, nullptr) << "no symbolic links here";
  auto unixPath = [&](const fs::path& path) {
    char* name = unixFileName(path.c_str());
    const std::string text = name ? name : "";
    HeapFree(GetProcessHeap(), 0, name);
    return Utf8ToWide(text);
  };
  std::wstring command = L"/bin/ln -s \"" + unixPath(target) + L"\" \"" + unixPath(link.parent_path()) + L"/" +
                         link.filename().wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                             &started));
  CloseHandle(started.hThread);
  CloseHandle(started.hProcess);
  for (int i = 0; i < 2000 && !exists(); ++i) Sleep(5);
  ASSERT_TRUE(exists()) << link;
}

enum class LinkKind { Symbolic, Hard };

void MakeLink(LinkKind kind, const fs::path& target, const fs::path& link) {
  fs::create_directories(link.parent_path());
  if (kind == LinkKind::Symbolic) {
    MakeSymbolicLink(target, link);
  } else {
    ASSERT_TRUE(CreateHardLinkW(link.c_str(), target.c_str(), nullptr)) << link;
  }
}

// A user's file outside the installation, linked under an installed name: the install
// replaces the link with the game's file and leaves the user's file as it was, or keeps
// the link where it keeps a file of that size.
TEST(ExtractGameFiles, ReplacesAFileLinkUnderAnInstalledNameAndNeverWritesThroughIt) {
  Install reference(fixtures::InstallableGameImage());
  ASSERT_TRUE(reference.Run());
  struct Case {
    const char* name;  // below game
    bool rightSize;
    PresentFiles present;
    bool replaced;
  };
  const Case cases[] = {
      {"disc/QZ7.Main.xex", true, PresentFiles::KeepRightSized, true},  // resuming hashes the executables
      {"disc/QZ7.Main.xex", false, PresentFiles::KeepRightSized, true},
      {"hd/Data/Xenon/HD.sb", false, PresentFiles::KeepRightSized, true},
      {"hd/Data/Xenon/HD.sb", true, PresentFiles::KeepRightSized, false},  // resuming keeps files of the right size
      {"hd/Data/Xenon/HD.sb", true, PresentFiles::CompareContent, true},
      {"disc/Data/layout.toc", true, PresentFiles::CompareContent, true},
  };
  for (LinkKind kind : {LinkKind::Symbolic, LinkKind::Hard}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind == LinkKind::Symbolic ? "symbolic " : "hard ") + c.name +
                   (c.rightSize ? ", right size" : ", other size") +
                   (c.present == PresentFiles::CompareContent ? ", set up again" : ""));
      Install install(fixtures::InstallableGameImage());
      const fs::path userFile = install.dir / "elsewhere" / "mine.bin";
      const std::string expected = fixtures::ReadFile(reference.dir / "game" / c.name);
      const std::string userBytes = c.rightSize ? std::string(expected.size(), 'u') : "the user's own file";
      fs::create_directories(userFile.parent_path());
      ASSERT_TRUE(fixtures::WriteFile(userFile, userBytes));
      MakeLink(kind, userFile, install.dir / "game" / c.name);

      EXPECT_TRUE(install.Run(SIZE_MAX, c.present)) << WideToUtf8(install.error);
      EXPECT_EQ(fixtures::ReadFile(userFile), userBytes);
      EXPECT_EQ(FilesBelow(install.dir / "elsewhere"), std::set<std::string>{"mine.bin"});
      EXPECT_TRUE(fixtures::ReadFile(install.dir / "game" / c.name) == (c.replaced ? expected : userBytes));
      EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
    }
  }
}

// A read-only file stays as it is: kept where the install keeps its size or content,
// otherwise named in the error.
TEST(ExtractGameFiles, KeepsAReadOnlyFileAndNamesItWhereItWouldBeReplaced) {
  Install reference(fixtures::InstallableGameImage());
  ASSERT_TRUE(reference.Run());
  const std::string toc = reference.Disc("Data/layout.toc");
  struct Case {
    const char* what;
    std::string bytes;
    PresentFiles present;
    bool kept;
  };
  const Case cases[] = {
      {"other size", "stale", PresentFiles::KeepRightSized, false},
      {"right size, resuming", std::string(toc.size(), 's'), PresentFiles::KeepRightSized, true},
      {"right size, setting up again", std::string(toc.size(), 's'), PresentFiles::CompareContent, false},
      {"right content, setting up again", toc, PresentFiles::CompareContent, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install(fixtures::InstallableGameImage());
    const fs::path target = install.dir / "game" / "disc" / "Data" / "layout.toc";
    fs::create_directories(target.parent_path());
    ASSERT_TRUE(fixtures::WriteFile(target, c.bytes));
    ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));

    EXPECT_EQ(install.Run(SIZE_MAX, c.present), c.kept);
    EXPECT_EQ(install.Installed(), c.kept);
    if (!c.kept) {
      EXPECT_EQ(install.error, L"Datei kann nicht geschrieben werden: " + install.disc + L"\\Data\\layout.toc");
    }
    EXPECT_EQ(fixtures::ReadFile(target), c.bytes);
    EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
    SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  }
}

// What a killed install leaves under the temporary names, a link to a user's file
// among them, is replaced as the install resumes.
TEST(ExtractGameFiles, ResumesOverTheTemporaryFilesOfAKilledInstall) {
  Install install(fixtures::InstallableGameImage());
  const fs::path userFile = install.dir / "elsewhere" / "mine.bin";
  fs::create_directories(userFile.parent_path());
  ASSERT_TRUE(fixtures::WriteFile(userFile, "the user's own file"));
  MakeLink(LinkKind::Hard, userFile, install.dir / "game" / "hd" / "Data" / "Xenon" / "HD.sb.qz7tmp");
  fs::create_directories(install.dir / "game" / "disc");
  ASSERT_TRUE(fixtures::WriteFile(install.dir / "game" / "disc" / "QZ7.Main.xex.qz7tmp", "half an executable"));

  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  EXPECT_TRUE(install.Installed());
  EXPECT_EQ(fixtures::ReadFile(userFile), "the user's own file");
  EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
  EXPECT_TRUE(install.Hd("Data/Xenon/HD.sb") == Pattern(7, 3 * 4096 + 100));
}

// A user may put the package's folder on another drive through a folder link.
TEST(ExtractGameFiles, FollowsAFolderLinkTheUserMade) {
  Install install(fixtures::InstallableGameImage());
  const fs::path otherDrive = install.dir / "other-drive" / "hd";
  fs::create_directories(otherDrive);
  fs::create_directories(install.dir / "game");
  MakeSymbolicLink(otherDrive, install.dir / "game" / "hd");

  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  EXPECT_TRUE(install.Installed());
  EXPECT_EQ(FilesBelow(otherDrive), (std::set<std::string>{"Data/Strings.bin", "Data/Xenon/HD.sb", "package.mft"}));
  EXPECT_TRUE(fixtures::ReadFile(otherDrive / "Data" / "Xenon" / "HD.sb") == Pattern(7, 3 * 4096 + 100));
}

}  // namespace
