#include "shell/game_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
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
using fixtures::StfsEntryPlan;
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
  std::vector<std::wstring> keptLeftovers;
  FileFlush flush;  // FlushFileBuffers when empty
  ExtractOutcome outcome = ExtractOutcome::Failed;

  explicit Install(const XdvdfsBuilder& builder, uint64_t truncateTo = 0) {
    fixtures::SparseImage bytes = builder.Build();
    if (truncateTo) bytes.TruncateTo(truncateTo);
    EXPECT_TRUE(bytes.WriteTo(dir / "game.iso"));
    std::wstring openError;
    EXPECT_TRUE(OpenIsoVolume(image, volume, openError));
  }

  // Runs the extraction; `cancelAt` is the progress call (counted from 0) that cancels.
  bool Run(size_t cancelAt = SIZE_MAX) {
    calls.clear();
    outcome = ExtractGameFiles(image, volume, disc, hd, SupportedRelease(),
                               [&](const uint64_t& done, const uint64_t& total, const std::wstring& name) {
                                 calls.push_back({done, total, name});
                                 return calls.size() - 1 != cancelAt;
                               },
                               error, &keptLeftovers, flush);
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

TEST(IsGameInstalled, NeedsEveryItemTheExactExecutableSizesAndTheMark) {
  struct Item {
    const char* path;
    size_t size;
  };
  const Item items[] = {{"disc/Default.xex", 475136}, {"disc/QZ7.Main.xex", 10051584},
                        {"disc/Data/layout.toc", 3},   {"hd/package.mft", 0},
                        {"hd/Data/Xenon/HD.sb", 1},    {"install-complete", 0}};
  auto layOut = [&](const TempDir& dir, int leaveOut, const char* resize = nullptr, size_t size = 0) {
    for (int i = 0; i < 6; ++i) {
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
  for (int missing = 0; missing < 6; ++missing) {
    TempDir dir;
    layOut(dir, missing);
    EXPECT_FALSE(IsGameInstalled((dir / "disc").wstring(), (dir / "hd").wstring())) << items[missing].path;
    const fs::path path = (dir / items[missing].path).make_preferred();
    EXPECT_EQ(InstalledStateProblem((dir / "disc").wstring(), (dir / "hd").wstring()),
              L"Datei fehlt nach der Installation: " + path.wstring());
  }
  for (size_t size : {size_t{475135}, size_t{475137}, size_t{0}}) {
    TempDir dir;
    layOut(dir, -1, "disc/Default.xex", size);
    EXPECT_FALSE(IsGameInstalled((dir / "disc").wstring(), (dir / "hd").wstring())) << size;
    EXPECT_EQ(InstalledStateProblem((dir / "disc").wstring(), (dir / "hd").wstring()),
              L"Datei hat die falsche Größe: " + (dir / "disc" / "Default.xex").wstring());
  }
  {
    TempDir dir;  // a folder of the bundle's name counts as present
    layOut(dir, 4);
    fs::create_directories(dir / "hd/Data/Xenon/HD.sb");
    EXPECT_TRUE(IsGameInstalled((dir / "disc").wstring(), (dir / "hd").wstring()));
  }
  EXPECT_EQ(InstallMarkPath(L"C:\\root\\game\\disc"), L"C:\\root\\game\\install-complete");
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
  builder.AddFile("Data/layout.toc", Bytes("toc"));
  Install install(builder);
  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  EXPECT_EQ(install.Disc("content/lower.txt"), "copied");
  EXPECT_TRUE(fs::exists(install.dir / "game" / "disc" / lowerPath));
  EXPECT_EQ(install.Hd("package.mft"), "manifest\r\n");
}

TEST(ExtractGameFiles, ReportsPiecesOfDiscFilesAndEvery256thPackageBlock) {
  StfsBuilder package;
  package.AddGeneratedFile("package.mft", 600 * 4096, PatternBytes(3), -1, false);
  package.AddFile("HD.sb", Bytes("bundle"), package.AddDirectory("Xenon", package.AddDirectory("Data")));
  XdvdfsBuilder builder = fixtures::GameExecutablesImage();
  builder.AddGeneratedFile("four.bin", 4 << 20, PatternBytes(1));
  builder.AddGeneratedFile("more.bin", (4 << 20) + 1, PatternBytes(2));
  builder.AddFile("empty.bin", {});
  builder.AddFile("Data/layout.toc", {});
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

  for (size_t cancelAt = 0; cancelAt + 1 < reports; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    Install install(builder);
    EXPECT_FALSE(install.Run(cancelAt));
    EXPECT_EQ(install.error, L"cancelled");
    // Never installed, even after the very last byte; a file under its name is
    // complete, and the one being written is gone.
    EXPECT_FALSE(install.Installed());
    std::map<std::string, fs::file_time_type> written;
    for (const std::string& file : FilesBelow(install.dir / "game")) {
      EXPECT_TRUE(referenceFiles.contains(file)) << file;
      EXPECT_TRUE(fixtures::ReadFile(install.dir / "game" / file) == fixtures::ReadFile(reference.dir / "game" / file))
          << file;
      written[file] = fs::last_write_time(install.dir / "game" / file);
    }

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
    // Complete files are read and kept, not written again.
    for (const auto& [file, time] : written) EXPECT_EQ(fs::last_write_time(install.dir / "game" / file), time) << file;
  }
}

TEST(ExtractGameFiles, ReportsEachFailureWithItsText) {
  struct Case {
    const char* what;
    std::function<void(StfsBuilder&)> package;
    std::string expected;
  };
  const Case cases[] = {
      {"bad magic", [](StfsBuilder& p) { p.SetMagic("NOPE"); }, "HD-Paket hat kein STFS-Format"},
      {"table outside", [](StfsBuilder& p) { p.SetFirstTableBlock(0x7FFFFF); },
       "HD-Paket: Block außerhalb des Hash-Baums in der Dateitabelle"},
      {"more data than blocks",
       [](StfsBuilder& p) { p.Entry(p.AddFile("five", std::vector<std::byte>(5000), -1, false)).blockCount = 1; },
       "HD-Paket: Datei unvollständig: HD/five"},
      {"block outside", [](StfsBuilder& p) { p.Entry(p.AddFile("far", std::vector<std::byte>(10))).startBlock = 0xFFFF00; },
       "HD-Paket: Block außerhalb des Hash-Baums in HD/far"},
      {"an allocated block count below the file's blocks",
       [](StfsBuilder& p) {
         p.AddGeneratedFile("filler.bin", 168 * 4096, PatternBytes(6));  // up to block 169
         p.AddGeneratedFile("late.bin", 2 * 4096, PatternBytes(7), -1, false);
         p.SetHeaderAllocatedBlocks(170);
       },
       "HD-Paket: Block außerhalb des Hash-Baums in HD/late.bin"},
      {"chain too short",
       [](StfsBuilder& p) {
         const int e = p.AddFile("short", std::vector<std::byte>(8192), -1, false);
         p.Entry(e).sizeField = 8193;
         p.Entry(e).blockCount = 3;
       },
       "HD-Paket: Blockkette endet zu früh in HD/short"},
      {"more blocks than data",
       [](StfsBuilder& p) { p.Entry(p.AddFile("five", std::vector<std::byte>(5000), -1, false)).blockCount = 3; },
       "HD-Paket: Blockzahl passt nicht zur Größe: HD/five"},
      {"a chain that comes back",
       [](StfsBuilder& p) {
         const int e = p.AddFile("loop", std::vector<std::byte>(3 * 4096), -1, false);
         p.SetBlockNext(p.FileBlock(e, 1), p.FileBlock(e, 0));
       },
       "HD-Paket: Blockkette läuft im Kreis in HD/loop"},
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

// 64 more files in a folder of their own: the file table takes two blocks.
void AddManyFiles(StfsBuilder& package) {
  const int many = package.AddDirectory("Many", package.IndexOf("Data"));
  for (int i = 0; i < 64; ++i) package.AddFile("e" + std::to_string(i) + ".bin", Bytes("many"), many);
}

std::function<std::wstring(const Install&)> Says(std::wstring text) {
  return [text](const Install&) { return text; };
}

// Ends where no file fails: a package without a file table, a table whose chain and
// count disagree, and entries outside every folder or in folder chains that loop,
// which are refused before any folder is made.
TEST(ExtractGameFiles, NamesWhatIsWrongWhereNoFileFails) {
  struct Case {
    const char* what;
    std::function<void(StfsBuilder&)> package;
    std::function<std::wstring(const Install&)> expected;
    bool writesNothing;
  };
  const Case cases[] = {
      {"no file-table blocks", [](StfsBuilder& p) { p.SetHeaderTableBlocks(0); },
       [](const Install& i) { return L"Datei fehlt nach der Installation: " + i.hd + L"\\package.mft"; }, false},
      {"a folder that is its own parent",
       [](StfsBuilder& p) { p.Entry(p.IndexOf("Xenon")).parentField = static_cast<uint16_t>(p.IndexOf("Xenon")); },
       Says(L"HD-Paket: Ordner liegt in sich selbst: HD/Xenon"), true},
      {"two folders in each other",
       [](StfsBuilder& p) { p.Entry(p.IndexOf("Data")).parentField = static_cast<uint16_t>(p.IndexOf("Xenon")); },
       Says(L"HD-Paket: Ordner liegt in sich selbst: HD/Data"), true},
      {"a count of one for a table whose chain goes on",
       [](StfsBuilder& p) {
         AddManyFiles(p);
         p.SetHeaderTableBlocks(1);
       },
       Says(L"HD-Paket: Blockkette länger als die Blockzahl in der Dateitabelle"), true},
      {"a count of two for a table whose chain ends after one",
       [](StfsBuilder& p) {
         AddManyFiles(p);
         p.EndTableChainAt(0);
       },
       Says(L"HD-Paket: Blockkette endet zu früh in der Dateitabelle"), true},
      {"a table whose chain leads back to its first block",
       [](StfsBuilder& p) {
         AddManyFiles(p);
         p.SetBlockNext(1, 0);
       },
       Says(L"HD-Paket: Blockkette läuft im Kreis in der Dateitabelle"), true},
      {"a file in a free slot",
       [](StfsBuilder& p) {
         StfsEntryPlan free;
         free.name = "gone";
         free.isDirectory = true;
         free.nameLength = 0;
         p.AddFile("lost.bin", Bytes("x"), p.AddEntry(free));
       },
       Says(L"HD-Paket: Eintrag liegt in keinem Ordner: HD/lost.bin"), true},
      {"a file in a folder of an unusable name",
       [](StfsBuilder& p) { p.AddFile("lost.bin", Bytes("x"), p.AddDirectory("a:b")); },
       Says(L"HD-Paket: Eintrag liegt in keinem Ordner: HD/lost.bin"), true},
      {"a folder in a file",
       [](StfsBuilder& p) { p.AddDirectory("Sub", p.IndexOf("HD.sb")); },
       Says(L"HD-Paket: Eintrag liegt in keinem Ordner: HD/Sub"), true},
      {"a parent past the table",
       [](StfsBuilder& p) { p.Entry(p.AddFile("lost.bin", Bytes("x"))).parentField = 0xFFF0; },
       Says(L"HD-Paket: Eintrag liegt in keinem Ordner: HD/lost.bin"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StfsBuilder package = fixtures::InstallablePackage();
    c.package(package);
    Install install(fixtures::InstallableGameImage(package));
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(install.error, c.expected(install));
    EXPECT_FALSE(install.Installed());
    EXPECT_EQ(fs::exists(install.dir / "game"), !c.writesNothing);
  }
}

// A file below a chain of folders d00/d01/...: 64 folders install whole, in both table
// layouts; a deeper chain is refused by the file's name before anything is written, and
// a file beside it in d00, which alone would install, is not written either.
TEST(ExtractGameFiles, RefusesAFolderChainDeeperThanTheBoundBeforeWriting) {
  for (uint32_t shift : {0u, 1u}) {
    for (int folders : {64, 65, 70}) {
      SCOPED_TRACE(std::to_string(folders) + " folders" + (shift ? ", two table copies" : ""));
      StfsBuilder package = fixtures::InstallablePackage(shift);
      std::string path;
      int parent = -1;
      for (int i = 0; i < folders; ++i) {
        const std::string name = (i < 10 ? "d0" : "d") + std::to_string(i);
        parent = package.AddDirectory(name, parent);
        path += name + "/";
        if (i == 0) package.AddFile("beside.bin", Bytes("beside"), parent);
      }
      package.AddFile("deep.bin", Bytes("deep"), parent);
      Install install(fixtures::InstallableGameImage(package));
      if (folders <= kStfsMaxPathDepth) {
        ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
        EXPECT_EQ(install.Hd((path + "deep.bin").c_str()), "deep");
        EXPECT_EQ(install.Hd("d00/beside.bin"), "beside");
        EXPECT_TRUE(install.Installed());
      } else {
        EXPECT_FALSE(install.Run());
        EXPECT_EQ(install.error, L"HD-Paket: Eintrag liegt zu tief (mehr als 64 Ordner): HD/deep.bin");
        EXPECT_FALSE(fs::exists(install.dir / "game"));
        EXPECT_FALSE(install.Installed());
      }
    }
  }
}

// The longest names a folder of the package can have (40 characters: a longer one runs
// into the entry's flags).
std::string FolderName(int index) { return std::string(38, 'n') + (index < 10 ? "0" : "") + std::to_string(index); }

// Below an installation root of 1600 characters, a file in 64 folders of 40 characters
// is longer than the file calls take (under Wine, its Unix path past 4095 bytes; on
// Windows, anything past 259 characters): it is refused by its path before anything is
// written, and a file beside it in the first folder, which alone would install, is not
// written either.
TEST(ExtractGameFiles, RefusesAPathLongerThanTheFileCallsTakeBeforeWriting) {
  for (uint32_t shift : {0u, 1u}) {
    SCOPED_TRACE(shift ? "two table copies" : "one table copy");
    StfsBuilder package = fixtures::InstallablePackage(shift);
    std::string path;
    int parent = -1;
    for (int i = 0; i < kStfsMaxPathDepth; ++i) {
      parent = package.AddDirectory(FolderName(i), parent);
      path += FolderName(i) + "/";
      if (i == 0) package.AddFile("beside.bin", Bytes("beside"), parent);
    }
    package.AddFile("long.bin", Bytes("long"), parent);
    Install install(fixtures::InstallableGameImage(package));
    const fs::path root = fixtures::PathOfLength(install.dir.path().wstring(), 1600);
    install.disc = (root / "game" / "disc").wstring();
    install.hd = (root / "game" / "hd").wstring();
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(install.error, L"HD-Paket: Zielpfad zu lang: HD/" + Utf8ToWide(path) + L"long.bin");
    EXPECT_FALSE(fixtures::PathExists(root.wstring()));
  }
}

// An installation root of 250 characters with a package path of 627 below it, which
// Wine's file calls take, installs whole.
TEST(ExtractGameFiles, InstallsLongPathsTheFileCallsTake) {
  StfsBuilder package = fixtures::InstallablePackage();
  std::string path;
  int parent = -1;
  for (int i = 0; i < 15; ++i) {
    parent = package.AddDirectory(FolderName(i), parent);
    path += FolderName(i) + "/";
  }
  package.AddFile("deepest0.bin", Bytes("long"), parent);
  path += "deepest0.bin";
  ASSERT_EQ(path.size(), 627u);
  Install install(fixtures::InstallableGameImage(package));
  const fs::path root = fixtures::PathOfLength(install.dir.path().wstring(), 250);
  install.disc = (root / "game" / "disc").wstring();
  install.hd = (root / "game" / "hd").wstring();
  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  EXPECT_EQ(fixtures::ReadFile(LocalPathForIsoFile(install.hd, path)), "long");
  EXPECT_TRUE(install.Installed());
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
  for (const char* name : {"..", ".", "CON", "aux.txt", "x.", "a:b", "COM1.dat", "back\\slash", "q?"}) {
    package.AddFile(name, Bytes("evil"));
  }
  package.AddFile("Twice.bin", Bytes("first"));
  package.AddFile("twice.bin", Bytes("second"));  // the same file here: the later one stands

  XdvdfsBuilder builder = fixtures::GameExecutablesImage();
  fixtures::AddContentPackage(builder, package);
  Install install(builder);
  install.Run();
  const std::set<std::string> discFiles{"game/disc/Default.xex", "game/disc/QZ7.Main.xex"};
  for (const std::string& file : FilesBelow(install.dir.path())) {
    EXPECT_TRUE(file == "game.iso" || file.starts_with("game/hd/") || discFiles.contains(file)) << file;
    EXPECT_EQ(file.find(".."), std::string::npos) << file;
  }
  EXPECT_EQ(FilesBelow(install.dir / "game" / "hd"),
            (std::set<std::string>{"Data/Strings.bin", "Data/Xenon/HD.sb", "Twice.bin", "package.mft"}));
  EXPECT_EQ(install.Hd("Twice.bin"), "second");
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
    // A first install of the replaced image, and an install over an installed game.
    for (bool overInstalled : {false, true}) {
      Install install(ImageWithChangedExecutable(c.executable, UINT64_MAX));
      if (overInstalled) {
        ASSERT_TRUE(install.Run());
      }
      ASSERT_TRUE(ImageWithChangedExecutable(c.executable, c.at).Build().WriteTo(install.dir / "game.iso"));
      EXPECT_FALSE(install.Run());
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

// Damaged files of the right size, as a killed install or a user may leave them, or
// a hard link to a user's file of that size: every install repairs them.
TEST(ExtractGameFiles, RewritesEveryFileOfTheRightSizeThatDiffers) {
  struct Damage {
    const char* file;  // below game
    uint64_t at;
    std::string bytes;  // written there; the whole file when empty: zeros
  };
  const Damage damages[] = {
      {"disc/QZ7.Main.xex", 0x500000, "\xDE\xAD\xBE\xEF"},
      {"hd/Data/Xenon/HD.sb", 5000, "\xDE\xAD\xBE\xEF"},
      {"hd/Data/Xenon/HD.sb", 3 * 4096 + 96, "\xDE\xAD\xBE\xEF"},  // its last 4 bytes
      {"hd/Data/Xenon/HD.sb", 0, ""},
      {"disc/Default.xex", 4096, "\xDE\xAD\xBE\xEF"},
      {"disc/Default.xex", 0, ""},
      {"disc/Data/layout.toc", 0, "\xDE\xAD\xBE\xEF"},
  };
  Install reference(fixtures::InstallableGameImage());
  ASSERT_TRUE(reference.Run());
  for (const Damage& damage : damages) {
    // After a complete install, and before a first one.
    for (bool installedBefore : {true, false}) {
      SCOPED_TRACE(std::string(damage.file) + " at " + std::to_string(damage.at) +
                   (damage.bytes.empty() ? " zeroed" : "") + (installedBefore ? "" : ", first install"));
      Install install(fixtures::InstallableGameImage());
      const fs::path damaged = install.dir / "game" / damage.file;
      const std::string expected = fixtures::ReadFile(reference.dir / "game" / damage.file);
      if (installedBefore) {
        ASSERT_TRUE(install.Run());
      } else {
        fs::create_directories(damaged.parent_path());
        ASSERT_TRUE(fixtures::WriteFile(damaged, expected));
      }
      const std::string bytes = damage.bytes.empty() ? std::string(expected.size(), '\0') : damage.bytes;
      ASSERT_TRUE(fixtures::OverwriteFile(damaged, damage.at, bytes));

      ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
      EXPECT_TRUE(install.Installed());
      EXPECT_TRUE(fixtures::ReadFile(damaged) == expected);
      EXPECT_EQ(install.calls.back().done, install.calls.back().total);
    }
  }
}

TEST(ExtractGameFiles, AnInstallOverACompleteOneReportsTheComparedBytesAndCanBeCancelled) {
  Install install(fixtures::InstallableGameImage());
  ASSERT_TRUE(install.Run());
  const fs::path main = install.dir / "game" / "disc" / "QZ7.Main.xex";
  const auto written = fs::last_write_time(main);

  // Present files are compared, with reports as it goes.
  ASSERT_TRUE(install.Run());
  const size_t reports = install.calls.size();
  EXPECT_GT(reports, 3u);
  std::set<std::wstring> names;
  for (const ProgressCall& call : install.calls) names.insert(call.name);
  EXPECT_TRUE(names.contains(L"QZ7.Main.xex"));
  EXPECT_TRUE(names.contains(L"HD/Data/Xenon/HD.sb"));
  EXPECT_EQ(fs::last_write_time(main), written);  // equal files are not written

  for (size_t cancelAt = 0; cancelAt + 1 < reports; ++cancelAt) {
    SCOPED_TRACE(cancelAt);
    EXPECT_FALSE(install.Run(cancelAt));
    EXPECT_EQ(install.error, L"cancelled");
    EXPECT_EQ(install.calls.size(), cancelAt + 1);
    EXPECT_GT(install.calls.back().done, 0u);
    EXPECT_TRUE(install.Installed());  // nothing differed, nothing was touched
  }
}

constexpr char kBundleRefused[] = "HD-Paket: Prüfsumme falsch in HD/Data/Xenon/HD.sb";
constexpr char kTableRefused[] = "HD-Paket: Prüfsumme falsch in der Dateitabelle";

// A package whose bundle lies in the second group of blocks, below a level-1 table, so
// that its hash table is not the file table's.
StfsBuilder BundlePackage(uint32_t tableShift) {
  StfsBuilder package(tableShift);
  package.AddFile("package.mft", Bytes("manifest\r\n"));
  package.AddGeneratedFile("filler.bin", 168 * 4096, PatternBytes(6));  // up to block 169
  const int data = package.AddDirectory("Data");
  const int xenon = package.AddDirectory("Xenon", data);
  package.AddGeneratedFile("HD.sb", 3 * 4096 + 100, PatternBytes(7), xenon, false);
  package.AddGeneratedFile("Strings.bin", 4096, PatternBytes(8), data);
  return package;
}

// A try at the package: changed bytes of the built image, or a package authored with
// broken fields under a whole hash tree.
struct PackageDamage {
  const char* what;
  uint32_t tableShift;
  // Changes the package before it is built.
  std::function<void(StfsBuilder& package)> author;
  // Changes the image file; gets the package builder and where the package begins in
  // the image.
  std::function<void(const fs::path& image, const StfsBuilder& package, uint64_t at)> apply;
  std::string expected;  // the install's error; empty when the install takes it
};

struct DamagedInstall {
  StfsBuilder package;
  Install install;
  explicit DamagedInstall(const PackageDamage& damage)
      : package(Authored(damage)), install(fixtures::InstallableGameImage(package)) {}
  void Apply(const PackageDamage& damage) {
    if (damage.apply) damage.apply(install.dir / "game.iso", package, fixtures::ContentPackageOffset(install.volume));
  }

 private:
  static StfsBuilder Authored(const PackageDamage& damage) {
    StfsBuilder package = BundlePackage(damage.tableShift);
    if (damage.author) damage.author(package);
    return package;
  }
};

// Each try at HD.sb's data, its hash tables, its file-table entry or its chain.
std::vector<PackageDamage> BundleDamages() {
  auto bundle = [](const StfsBuilder& package) { return package.IndexOf("HD.sb"); };
  auto overwrite = [](const fs::path& image, uint64_t at, std::string_view bytes) {
    ASSERT_TRUE(fixtures::OverwriteFile(image, at, bytes));
  };
  auto be = [](uint32_t value, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
  };
  auto le = [](uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
  };
  // HD.sb's file-table field at `field`, in the image.
  auto entryField = [=](const StfsBuilder& p, uint64_t at, size_t field) {
    return at + p.DataStart() + p.PhysicalBlock(0) * 4096 + bundle(p) * 64 + field;
  };
  auto changedData = [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
    overwrite(image, at + p.FileBlockPosition(bundle(p), 1) + 100, "\xDE\xAD\xBE\xEF");
  };
  auto changedEntry = [=](uint32_t copy) {
    return [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
      overwrite(image, at + p.HashEntryPosition(bundle(p), 2, copy) + 7, "\x5A");
    };
  };
  auto pointingBack = [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
    overwrite(image, at + p.HashEntryPosition(bundle(p), 2) + 21, be(p.FileBlock(bundle(p), 1), 3));
  };
  auto endToStart = [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
    overwrite(image, at + p.HashEntryPosition(bundle(p), 3) + 21, be(p.FileBlock(bundle(p), 0), 3));
    overwrite(image, entryField(p, at, 0x34), be(200u << 20, 4));
    overwrite(image, entryField(p, at, 0x29), le(0xFFFFFF, 3));
  };
  const uint32_t size = 3 * 4096 + 100;
  return {
      {"4 bytes of data", 0, nullptr, changedData, kBundleRefused},
      {"4 bytes of data, two table copies", 1, nullptr, changedData, kBundleRefused},
      {"zeros from the middle of the bundle to the image's end", 0, nullptr,
       [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
         const uint64_t from = at + p.FileBlockPosition(bundle(p), 1) + 2048;
         overwrite(image, from, std::string(fs::file_size(image) - from, '\0'));
       },
       kBundleRefused},
      {"a block's hash entry", 0, nullptr, changedEntry(0), kBundleRefused},
      {"a block's entry in both copies", 1, nullptr,
       [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
         changedEntry(0)(image, p, at);
         changedEntry(1)(image, p, at);
       },
       kBundleRefused},
      {"a block's entry in the copy the tree names", 1, nullptr, changedEntry(0), kBundleRefused},
      {"a block's entry in the other copy", 1, nullptr, changedEntry(1), ""},
      {"the level-1 entry of the bundle's hash table", 0, nullptr,
       [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
         overwrite(image, at + p.TablePosition(1, 0) + 24 + 3, "\x5A");
       },
       kTableRefused},
      {"the header's top hash", 1, nullptr,
       [=](const fs::path& image, const StfsBuilder&, uint64_t at) { overwrite(image, at + 0x381, "\x5A"); },
       kTableRefused},
      {"the bundle's size lowered by 5000", 0, nullptr,
       [=](const fs::path& image, const StfsBuilder& p, uint64_t at) {
         overwrite(image, entryField(p, at, 0x34), be(size - 5000, 4));
       },
       kTableRefused},
      {"the bundle's size set to 0", 0, nullptr,
       [=](const fs::path& image, const StfsBuilder& p, uint64_t at) { overwrite(image, entryField(p, at, 0x34), be(0, 4)); },
       kTableRefused},
      {"a next block pointing back", 0, nullptr, pointingBack, kBundleRefused},
      {"the chain's end pointing to its start, 200 MiB and the largest block count", 0, nullptr, endToStart,
       kTableRefused},
      {"authored: the bundle's size lowered by 5000", 0,
       [=](StfsBuilder& p) { p.Entry(p.IndexOf("HD.sb")).sizeField = size - 5000; }, nullptr,
       "HD-Paket: Blockzahl passt nicht zur Größe: HD/Data/Xenon/HD.sb"},
      {"authored: the bundle's size set to 0", 1, [=](StfsBuilder& p) { p.Entry(p.IndexOf("HD.sb")).sizeField = 0; },
       nullptr, "HD-Paket: Blockzahl passt nicht zur Größe: HD/Data/Xenon/HD.sb"},
      {"authored: a next block pointing back", 1,
       [=](StfsBuilder& p) { p.SetBlockNext(p.FileBlock(p.IndexOf("HD.sb"), 2), p.FileBlock(p.IndexOf("HD.sb"), 1)); },
       nullptr, "HD-Paket: Blockkette läuft im Kreis in HD/Data/Xenon/HD.sb"},
      {"authored: the chain's end pointing to its start, 200 MiB and the largest block count", 0,
       [=](StfsBuilder& p) {
         const int e = p.IndexOf("HD.sb");
         p.SetBlockNext(p.FileBlock(e, 3), p.FileBlock(e, 0));
         p.Entry(e).sizeField = 200u << 20;
         p.Entry(e).blockCount = 0xFFFFFF;
       },
       nullptr, "HD-Paket: Blockzahl passt nicht zur Größe: HD/Data/Xenon/HD.sb"},
      {"authored: the chain's end pointing to its start, 200 MiB and its block count", 0,
       [=](StfsBuilder& p) {
         const int e = p.IndexOf("HD.sb");
         p.SetBlockNext(p.FileBlock(e, 3), p.FileBlock(e, 0));
         p.Entry(e).sizeField = 200u << 20;
         p.Entry(e).blockCount = (200u << 20) / 4096;
       },
       nullptr, "HD-Paket: Blockkette läuft im Kreis in HD/Data/Xenon/HD.sb"},
  };
}

bool HasPartialFiles(const fs::path& root) {
  const std::set<std::string> files = FilesBelow(root);
  return std::any_of(files.begin(), files.end(), [](const std::string& file) { return file.ends_with(".qz7tmp"); });
}

TEST(ExtractGameFiles, InstallsNoPackageFileTheHashTreeOrItsChainRefuses) {
  const std::string bundle = Pattern(7, 3 * 4096 + 100);
  for (const PackageDamage& damage : BundleDamages()) {
    SCOPED_TRACE(damage.what);
    DamagedInstall damaged(damage);
    damaged.Apply(damage);
    Install& install = damaged.install;
    const bool refused = !damage.expected.empty();
    EXPECT_EQ(install.Run(), !refused);
    EXPECT_EQ(install.Installed(), !refused);
    if (refused) {
      EXPECT_EQ(WideToUtf8(install.error), damage.expected);
      EXPECT_FALSE(fs::exists(install.dir / "game" / "hd" / "Data" / "Xenon" / "HD.sb"));
    } else {
      EXPECT_TRUE(install.Hd("Data/Xenon/HD.sb") == bundle);
    }
    EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
  }
}

// Setting up again from a damaged image keeps the installed bundle. A refused bundle
// leaves the game not installed, so that the next start shows the setup again; a
// refused file table ends the install before any file is looked at, the installation
// left as it was.
TEST(ExtractGameFiles, SettingUpAgainFromARefusedPackageKeepsTheBundle) {
  const std::string bundle = Pattern(7, 3 * 4096 + 100);
  for (const PackageDamage& damage : BundleDamages()) {
    if (damage.expected.empty() || damage.author) continue;
    SCOPED_TRACE(damage.what);
    DamagedInstall damaged(damage);
    Install& install = damaged.install;
    ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
    damaged.Apply(damage);
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(WideToUtf8(install.error), damage.expected);
    EXPECT_TRUE(install.Hd("Data/Xenon/HD.sb") == bundle);
    EXPECT_EQ(install.Installed(), damage.expected == kTableRefused);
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
// replaces the link with the game's file and leaves the user's file as it was, whatever
// its size and whether or not the game was installed before.
TEST(ExtractGameFiles, ReplacesAFileLinkUnderAnInstalledNameAndNeverWritesThroughIt) {
  Install reference(fixtures::InstallableGameImage());
  ASSERT_TRUE(reference.Run());
  struct Case {
    const char* name;  // below game
    bool rightSize;
    bool installedBefore;
  };
  const Case cases[] = {
      {"disc/QZ7.Main.xex", true, false},     {"disc/QZ7.Main.xex", false, false},
      {"hd/Data/Xenon/HD.sb", false, false},  {"hd/Data/Xenon/HD.sb", true, false},
      {"hd/Data/Xenon/HD.sb", true, true},    {"disc/Data/layout.toc", true, true},
      {"disc/Default.xex", true, false},
  };
  for (LinkKind kind : {LinkKind::Symbolic, LinkKind::Hard}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind == LinkKind::Symbolic ? "symbolic " : "hard ") + c.name +
                   (c.rightSize ? ", right size" : ", other size") + (c.installedBefore ? ", installed before" : ""));
      Install install(fixtures::InstallableGameImage());
      if (c.installedBefore) {
        ASSERT_TRUE(install.Run());
        fs::remove(install.dir / "game" / c.name);
      }
      const fs::path userFile = install.dir / "elsewhere" / "mine.bin";
      const std::string expected = fixtures::ReadFile(reference.dir / "game" / c.name);
      const std::string userBytes = c.rightSize ? std::string(expected.size(), 'u') : "the user's own file";
      fs::create_directories(userFile.parent_path());
      ASSERT_TRUE(fixtures::WriteFile(userFile, userBytes));
      MakeLink(kind, userFile, install.dir / "game" / c.name);

      EXPECT_TRUE(install.Run()) << WideToUtf8(install.error);
      EXPECT_TRUE(install.Installed());
      EXPECT_EQ(fixtures::ReadFile(userFile), userBytes);
      EXPECT_EQ(FilesBelow(install.dir / "elsewhere"), std::set<std::string>{"mine.bin"});
      EXPECT_TRUE(fixtures::ReadFile(install.dir / "game" / c.name) == expected);
      EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
    }
  }
}

// A read-only file stays as it is: kept where it holds the image's bytes, otherwise
// named in the error, and the game is not installed.
TEST(ExtractGameFiles, KeepsAReadOnlyFileAndNamesItWhereItWouldBeReplaced) {
  Install reference(fixtures::InstallableGameImage());
  ASSERT_TRUE(reference.Run());
  const std::string toc = reference.Disc("Data/layout.toc");
  const std::string defaultXex = reference.Disc("Default.xex");
  struct Case {
    const char* what;
    const char* file;  // below game\disc
    std::string bytes;
    bool kept;
  };
  const Case cases[] = {
      {"other size", "Data/layout.toc", "stale", false},
      {"right size", "Data/layout.toc", std::string(toc.size(), 's'), false},
      {"right content", "Data/layout.toc", toc, true},
      {"Default.xex of zeros", "Default.xex", std::string(defaultXex.size(), '\0'), false},
      {"Default.xex as it should be", "Default.xex", defaultXex, true},
  };
  for (bool installedBefore : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (installedBefore ? ", installed before" : ""));
      Install install(fixtures::InstallableGameImage());
      if (installedBefore) {
        ASSERT_TRUE(install.Run());
      }
      const fs::path target = install.dir / "game" / "disc" / c.file;
      fs::create_directories(target.parent_path());
      ASSERT_TRUE(fixtures::WriteFile(target, c.bytes));
      ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY));
      const DWORD attributes = GetFileAttributesW(target.c_str());

      EXPECT_EQ(install.Run(), c.kept);
      EXPECT_EQ(install.Installed(), c.kept);
      if (!c.kept) {
        EXPECT_EQ(install.error, L"Datei kann nicht geschrieben werden: " + LocalPathForIsoFile(install.disc, c.file));
      }
      EXPECT_TRUE(fixtures::ReadFile(target) == c.bytes);
      EXPECT_EQ(GetFileAttributesW(target.c_str()), attributes);
      EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
      SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    }
  }
}

// What a killed install or anything else leaves under a temporary name, of any kind, is
// removed as the install goes on: a link itself, never the user's file it names. A
// leftover that cannot be removed is named in the error.
TEST(ExtractGameFiles, RemovesAnyLeftoverUnderATemporaryNameButNeverWhatALinkNames) {
  enum class Kind { File, HardLink, SymbolicLink, DanglingLink, EmptyFolder, FullFolder, FolderLink };
  struct Case {
    const char* what;
    Kind kind;
    const char* leftover;  // below game
    bool removable;
  };
  const Case cases[] = {
      {"a half-written file", Kind::File, "disc/QZ7.Main.xex.qz7tmp", true},
      {"a hard link to a user's file", Kind::HardLink, "hd/Data/Xenon/HD.sb.qz7tmp", true},
      {"a symbolic link to a user's file", Kind::SymbolicLink, "disc/QZ7.Main.xex.qz7tmp", true},
      {"a symbolic link to a user's file, for the bundle", Kind::SymbolicLink, "hd/Data/Xenon/HD.sb.qz7tmp", true},
      {"a link whose file is gone", Kind::DanglingLink, "disc/Default.xex.qz7tmp", true},
      {"an empty folder", Kind::EmptyFolder, "hd/Data/Xenon/HD.sb.qz7tmp", true},
      {"a folder with a file", Kind::FullFolder, "hd/Data/Xenon/HD.sb.qz7tmp", false},
      {"a link to a user's folder", Kind::FolderLink, "hd/Data/Xenon/HD.sb.qz7tmp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install(fixtures::InstallableGameImage());
    const fs::path userFile = install.dir / "elsewhere" / "mine.bin";
    const fs::path userFolder = install.dir / "elsewhere" / "folder";
    fs::create_directories(userFolder);
    ASSERT_TRUE(fixtures::WriteFile(userFile, "the user's own file"));
    const fs::path leftover = install.dir / "game" / c.leftover;
    fs::create_directories(leftover.parent_path());
    switch (c.kind) {
      case Kind::File: ASSERT_TRUE(fixtures::WriteFile(leftover, "half an executable")); break;
      case Kind::HardLink: MakeLink(LinkKind::Hard, userFile, leftover); break;
      case Kind::SymbolicLink: MakeLink(LinkKind::Symbolic, userFile, leftover); break;
      case Kind::DanglingLink: {
        const fs::path gone = install.dir / "elsewhere" / "gone.bin";
        ASSERT_TRUE(fixtures::WriteFile(gone, "soon gone"));
        MakeLink(LinkKind::Symbolic, gone, leftover);
        fs::remove(gone);
        break;
      }
      case Kind::EmptyFolder: fs::create_directories(leftover); break;
      case Kind::FullFolder:
        fs::create_directories(leftover);
        ASSERT_TRUE(fixtures::WriteFile(leftover / "inside.txt", "kept"));
        break;
      case Kind::FolderLink: MakeSymbolicLink(userFolder, leftover); break;
    }

    EXPECT_EQ(install.Run(), c.removable) << WideToUtf8(install.error);
    EXPECT_EQ(install.Installed(), c.removable);
    EXPECT_EQ(fixtures::ReadFile(userFile), "the user's own file");
    EXPECT_TRUE(fs::is_directory(userFolder));
    if (c.removable) {
      EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
      EXPECT_TRUE(install.Hd("Data/Xenon/HD.sb") == Pattern(7, 3 * 4096 + 100));
    } else {
      EXPECT_EQ(install.error, L"Datei kann nicht entfernt werden: " + fs::path(leftover).make_preferred().wstring());
      EXPECT_TRUE(fs::is_directory(leftover));
    }
    const std::set<std::string> strays = FilesBelow(install.dir / "game");
    EXPECT_TRUE(std::none_of(strays.begin(), strays.end(), [](const std::string& file) {
      return file.find(".qz7tmp.") != std::string::npos;
    }));
  }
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

// Entries of a two-block table, and entries after free slots and unusable names, land
// in the folders their parent fields name, in both table layouts.
TEST(ExtractGameFiles, InstallsEveryFileInTheFolderItsParentNames) {
  struct Case {
    const char* what;
    std::function<void(StfsBuilder&)> author;
    std::set<std::string> added;  // below game\hd, beside the installable package's files
  };
  auto manyFiles = [] {
    std::set<std::string> files;
    for (int i = 0; i < 64; ++i) files.insert("Data/Many/e" + std::to_string(i) + ".bin");
    return files;
  };
  const Case cases[] = {
      {"a table of two blocks", AddManyFiles, manyFiles()},
      {"a free slot before a folder",
       [](StfsBuilder& p) {
         StfsEntryPlan free;
         free.name = "freed";
         free.nameLength = 0;
         p.AddEntry(free);
         p.AddFile("e00.bin", Bytes("e"), p.AddDirectory("Sub", p.IndexOf("Data")));
       },
       {"Data/Sub/e00.bin"}},
      {"an unusable name before two folders",
       [](StfsBuilder& p) {
         p.AddFile("a:b", Bytes("skipped"));
         const int subA = p.AddDirectory("SubA", p.IndexOf("Data"));
         const int subB = p.AddDirectory("SubB", p.IndexOf("Data"));
         p.AddFile("Extra.bin", Bytes("x"), subB);
         p.AddFile("InA.bin", Bytes("a"), subA);
       },
       {"Data/SubA/InA.bin", "Data/SubB/Extra.bin"}},
  };
  for (uint32_t shift : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (shift ? ", two table copies" : ""));
      StfsBuilder package = fixtures::InstallablePackage(shift);
      c.author(package);
      Install install(fixtures::InstallableGameImage(package));
      ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
      std::set<std::string> expected{"Data/Strings.bin", "Data/Xenon/HD.sb", "package.mft"};
      expected.insert(c.added.begin(), c.added.end());
      EXPECT_EQ(FilesBelow(install.dir / "game" / "hd"), expected);
    }
  }
}

// What a write of the install leaves when it is cut off between making a file and
// giving it its name goes, on a first install and over a complete one; names of any
// other pattern stay.
TEST(ExtractGameFiles, RemovesTheScratchFilesOfCutOffWritesAndNothingElse) {
  const char* leftovers[] = {
      "hd/Data/Xenon/HD.sb.qz7tmp.1234-0", "disc/Default.xex.qz7tmp.99-3", "install-complete.qz7tmp.7-12",
      "disc/Data/layout.toc.qz7tmp",      "hd/package.mft.qz7tmp.1-1",
  };
  const char* others[] = {
      "disc/notes.txt",          "hd/Data/Xenon/HD.sb.qz7tmp.old", "hd/Data/Xenon/HD.sb.qz7tmp.12-",
      "disc/x.qz7tmp.1-2.txt",   "hd/.qz7tmp",                     "disc/Data/layout.toc.qz7tmp.-3",
      "hd/package.mft.qz7tmpx",
  };
  for (bool installedBefore : {false, true}) {
    SCOPED_TRACE(installedBefore ? "over a complete install" : "first install");
    Install install(fixtures::InstallableGameImage());
    if (installedBefore) {
      ASSERT_TRUE(install.Run());
    }
    for (const char* name : leftovers) {
      const fs::path path = install.dir / "game" / name;
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(fixtures::WriteFile(path, "cut off"));
    }
    ASSERT_TRUE(SetFileAttributesW((install.dir / "game" / leftovers[1]).c_str(), FILE_ATTRIBUTE_READONLY));
    for (const char* name : others) ASSERT_TRUE(fixtures::WriteFile(install.dir / "game" / name, "the user's"));

    ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
    EXPECT_TRUE(install.Installed());
    for (const char* name : leftovers) EXPECT_FALSE(fs::exists(install.dir / "game" / name)) << name;
    for (const char* name : others) EXPECT_EQ(fixtures::ReadFile(install.dir / "game" / name), "the user's") << name;
  }
}

// The mark is the install's own file: one left read-only is replaced like a file of ours.
TEST(ExtractGameFiles, ReplacesAReadOnlyMark) {
  for (bool installedBefore : {false, true}) {
    SCOPED_TRACE(installedBefore ? "over right files" : "first install");
    Install install(fixtures::InstallableGameImage());
    if (installedBefore) {
      ASSERT_TRUE(install.Run());
    }
    const fs::path mark = install.dir / "game" / "install-complete";
    fs::create_directories(mark.parent_path());
    ASSERT_TRUE(fixtures::WriteFile(mark, ""));
    ASSERT_TRUE(SetFileAttributesW(mark.c_str(), FILE_ATTRIBUTE_READONLY));

    EXPECT_TRUE(install.Run()) << WideToUtf8(install.error);
    EXPECT_TRUE(install.Installed());
    EXPECT_FALSE(HasPartialFiles(install.dir / "game"));
  }
}

// The path of a file below the installation's game folder, as FilesBelow gives it.
std::string BelowGame(const Install& install, const std::wstring& path) {
  return fs::path(path).lexically_relative(install.dir / "game").generic_string();
}

// A flush that puts each file on the disk and notes which files it took, whether each
// flush succeeded and whether the mark stood there when one ended.
class FlushRecord {
 public:
  explicit FlushRecord(Install& install) : mark_(install.dir / "game" / "install-complete") {
    install.flush = [this, &install](HANDLE file, const std::wstring& path) {
      const bool flushed = FlushFileBuffers(file);
      const std::lock_guard lock(mutex_);
      files_.insert(BelowGame(install, path));
      failed_ |= !flushed;
      markSeen_ |= fs::exists(mark_);
      return flushed;
    };
  }
  std::set<std::string> files() const {
    const std::lock_guard lock(mutex_);
    return files_;
  }
  bool failed() const { return failed_; }
  bool markSeen() const { return markSeen_; }

 private:
  fs::path mark_;
  mutable std::mutex mutex_;
  std::set<std::string> files_;
  bool failed_ = false;
  bool markSeen_ = false;
};

// The installation an earlier run leaves when it is killed after its last file took
// its name and before the mark: every file there, but waiting for its flush.
void KilledBeforeTheMark(Install& install) {
  ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
  ASSERT_TRUE(fs::remove(install.dir / "game" / "install-complete"));
}

// Every file the complete install counts, written by it or kept from an earlier run,
// went to the disk, through a handle that can flush it, while the mark was not there.
TEST(ExtractGameFiles, PutsEveryFileItCountsOnTheDiskBeforeTheMark) {
  struct Case {
    const char* what;
    std::function<void(Install&)> before;
    bool markBefore;  // the mark of a complete installation stands from the start
  };
  const Case cases[] = {
      {"a first install", [](Install&) {}, false},
      {"after a run killed before its mark", KilledBeforeTheMark, false},
      {"after a run killed before its mark, one file damaged",
       [](Install& install) {
         KilledBeforeTheMark(install);
         ASSERT_TRUE(fixtures::OverwriteFile(install.dir / "game" / "hd" / "Data" / "Xenon" / "HD.sb", 5000, "\xDE"));
       },
       false},
      {"over a complete installation", [](Install& install) { ASSERT_TRUE(install.Run()); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install(fixtures::InstallableGameImage());
    c.before(install);
    FlushRecord record(install);
    ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
    EXPECT_TRUE(install.Installed());
    std::set<std::string> counted = FilesBelow(install.dir / "game");
    counted.erase("install-complete");
    EXPECT_EQ(record.files(), counted);
    EXPECT_FALSE(record.failed());
    if (!c.markBefore) {
      EXPECT_FALSE(record.markSeen());
    }
  }
}

// Opens `path` as another program may hold it: for reading, sharing reads and writes
// but not its deletion (a virus scanner), or sharing only reads.
HANDLE HoldOpen(const fs::path& path, DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE) {
  return CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A file kept from an earlier run that another program holds without sharing writes
// cannot be opened to be flushed: it is kept as it is, and every other file is flushed.
TEST(ExtractGameFiles, KeepsAFileThatRefusesWriteAccessAsItIs) {
  Install install(fixtures::InstallableGameImage());
  KilledBeforeTheMark(install);
  const fs::path held = install.dir / "game" / "disc" / "Data" / "layout.toc";
  const std::string bytes = fixtures::ReadFile(held);
  const auto written = fs::last_write_time(held);
  FlushRecord record(install);
  const HANDLE holder = HoldOpen(held, FILE_SHARE_READ);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const bool installed = install.Run();
  CloseHandle(holder);

  ASSERT_TRUE(installed) << WideToUtf8(install.error);
  EXPECT_TRUE(install.Installed());
  EXPECT_EQ(fixtures::ReadFile(held), bytes);
  EXPECT_EQ(fs::last_write_time(held), written);
  std::set<std::string> counted = FilesBelow(install.dir / "game");
  counted.erase("install-complete");
  counted.erase("disc/Data/layout.toc");
  EXPECT_EQ(record.files(), counted);
}

// The mark comes only once every flush has ended. The first flush is held: the install,
// in its wait for the flushes, puts the files queued behind it on the disk itself, so a
// flush that comes while the first is held comes from that wait, which lets it go.
TEST(ExtractGameFiles, WritesTheMarkOnlyOnceEveryFlushHasEnded) {
  for (bool killedBefore : {false, true}) {
    SCOPED_TRACE(killedBefore ? "after a run killed before its mark" : "a first install");
    Install install(fixtures::InstallableGameImage());
    if (killedBefore) KilledBeforeTheMark(install);
    const fs::path mark = install.dir / "game" / "install-complete";
    const HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> flushes = 0;
    std::atomic<bool> markWhileHeld = false;
    install.flush = [&](HANDLE file, const std::wstring&) {
      if (flushes++ == 0) {
        WaitForSingleObject(letGo, INFINITE);
      } else if (WaitForSingleObject(letGo, 0) == WAIT_TIMEOUT) {
        markWhileHeld = fs::exists(mark);
        SetEvent(letGo);
      }
      return FlushFileBuffers(file) != FALSE;
    };
    ASSERT_TRUE(install.Run()) << WideToUtf8(install.error);
    CloseHandle(letGo);
    EXPECT_GT(flushes, 1);
    EXPECT_FALSE(markWhileHeld);
    EXPECT_TRUE(fs::exists(mark));
    EXPECT_TRUE(install.Installed());
  }
}

// A flush that fails, of a file written or kept, ends the install naming that file; no
// mark is left, so the game is not installed.
TEST(ExtractGameFiles, AFailedFlushEndsTheInstallWithoutTheMark) {
  struct Case {
    const char* what;
    std::function<void(Install&)> before;
    const char* failing;  // below game
  };
  const Case cases[] = {
      {"a written file", [](Install&) {}, "disc/QZ7.Main.xex"},
      {"a file kept after a run killed before its mark", KilledBeforeTheMark, "hd/Data/Xenon/HD.sb"},
      {"a file kept over a complete installation", [](Install& install) { ASSERT_TRUE(install.Run()); },
       "disc/Default.xex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install(fixtures::InstallableGameImage());
    c.before(install);
    install.flush = [&](HANDLE file, const std::wstring& path) {
      return BelowGame(install, path) != c.failing && FlushFileBuffers(file);
    };
    EXPECT_FALSE(install.Run());
    EXPECT_EQ(install.outcome, ExtractOutcome::Failed);
    EXPECT_EQ(install.error,
              L"Schreibfehler (Speicherplatz?): " + (install.dir / "game" / c.failing).make_preferred().wstring());
    EXPECT_FALSE(fs::exists(install.dir / "game" / "install-complete"));
    EXPECT_FALSE(install.Installed());
  }
}

// A leftover of the install's own that cannot be removed (another program holds it)
// did no harm before the sweep and does none now: it stays, it is named, and the
// install goes on, the removable ones beside it removed. Only a temporary name the
// install is about to use stops it, with its reason.
TEST(ExtractGameFiles, LeavesALeftoverItCannotRemoveAndGoesOn) {
  struct Case {
    const char* what;
    const char* held;  // below game
    bool installedBefore;
    bool stops;
  };
  const Case cases[] = {
      {"a scratch file", "hd/Data/Xenon/HD.sb.qz7tmp.1234-0", false, false},
      {"a scratch file, over a complete installation", "hd/Data/Xenon/HD.sb.qz7tmp.1234-0", true, false},
      {"a scratch file beside the mark", "install-complete.qz7tmp.7-12", false, false},
      {"the temporary name of a file kept whole", "disc/Data/layout.toc.qz7tmp", true, false},
      {"the temporary name of a file to be written", "disc/Data/layout.toc.qz7tmp", false, true},
      {"the mark's temporary name", "install-complete.qz7tmp", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Install install(fixtures::InstallableGameImage());
    if (c.installedBefore) {
      ASSERT_TRUE(install.Run());
    }
    const fs::path held = install.dir / "game" / c.held;
    const fs::path folder = held.parent_path();
    fs::create_directories(folder);
    ASSERT_TRUE(fixtures::WriteFile(held, "held"));
    // Removable leftovers beside it, before and after it in any listing order.
    const fs::path removable[] = {folder / "a.qz7tmp.5-1", folder / "zz.qz7tmp.5-2"};
    for (const fs::path& path : removable) ASSERT_TRUE(fixtures::WriteFile(path, "cut off"));
    const HANDLE holder = HoldOpen(held);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const bool installed = install.Run();
    CloseHandle(holder);

    const std::wstring heldPath = fs::path(held).make_preferred().wstring();
    EXPECT_EQ(installed, !c.stops) << WideToUtf8(install.error);
    EXPECT_EQ(install.Installed(), !c.stops);
    if (c.stops) {
      EXPECT_EQ(install.error, L"Datei kann nicht entfernt werden: " + heldPath);
    }
    EXPECT_EQ(install.keptLeftovers, std::vector<std::wstring>{heldPath});
    EXPECT_EQ(fixtures::ReadFile(held), "held");
    for (const fs::path& path : removable) EXPECT_FALSE(fs::exists(path)) << path;
  }
}

}  // namespace
