/*
 * Checks that preview icons are taken out of game files and stored as PNG files named after the
 * item id. Fixtures build small game files in a temporary disc folder, the extraction runs on
 * them, and the icons are loaded back through the thumbnail reader and compared pixel by pixel.
 * The returned number counts the requested items that have an icon afterwards, whether it was just
 * made or already there. Further tests damage the game files, capture the debug lines from stderr,
 * and run the catalogue version on a whole folder layout.
 */
#include "shell/preview_icons.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <filesystem>

#include "fixtures/temp_dir.h"
#include "fixtures/texture_builder.h"
#include "fixtures/toc_builder.h"
#include "formats/customization_catalog.h"
#include "shell/thumbnails.h"

namespace {

namespace fs = std::filesystem;
using fixtures::IconTexture;
using fixtures::TempDir;

// The shapes differ on purpose: 5 by 5 is no power of two, and 128 by 32 would reveal swapped
// width and height.
const std::vector<IconTexture> kIcons = {
    {11, "qz7_customization/masks/m1", 64, 64, true},
    {12, "qz7_customization/masks/m2", 5, 5, false},
    {13, "qz7_customization/outfits/o1", 128, 32, true},
};

std::vector<PreviewIconItem> ItemsOf(const std::vector<IconTexture>& icons) {
  std::vector<PreviewIconItem> items;
  for (const IconTexture& icon : icons) items.push_back({icon.id, icon.thumbnailPath});
  return items;
}

// Members are initialised in the order they are declared, and both paths are built from dir, so
// dir has to stay first. Neither folder is created here; a test that needs one beforehand makes it
// itself.
struct IconFolders {
  TempDir dir;
  fs::path disc = dir / "game" / "disc";
  fs::path icons = dir / "game" / "icons";

  int Extract(const std::vector<PreviewIconItem>& items) {
    return ExtractPreviewIcons(disc.wstring(), icons.wstring(), items);
  }
  // Gives an empty list if the folder does not exist. The names are sorted because a directory
  // iterator promises no order.
  std::vector<std::string> IconFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(icons)) return names;
    for (const auto& item : fs::directory_iterator(icons)) names.push_back(item.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ExtractPreviewIcons, WritesIconsThatLoadBack) {
  IconFolders folders;
  const fixtures::IconGameFiles files = fixtures::BuildIconGameFiles(kIcons);
  ASSERT_TRUE(fixtures::WriteIconGameFiles(files, folders.disc));
  std::vector<PreviewIconItem> items = ItemsOf(kIcons);
  // Four items are requested but this one is not in the game files, so the count stays at 3 and no
  // 99.png appears.
  items.push_back({99, "qz7_customization/tattoos/not_in_the_bundle"});

  EXPECT_EQ(folders.Extract(items), 3);
  EXPECT_EQ(folders.IconFiles(), (std::vector<std::string>{"11.png", "12.png", "13.png"}));  // no .tmp left
  for (const IconTexture& icon : kIcons) {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;
    ASSERT_TRUE(LoadThumbnailPng(folders.icons.wstring(), icon.id, width, height, pixels));
    EXPECT_EQ(width, icon.width);
    EXPECT_EQ(height, icon.height);
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole pixel arrays; the id names
    // the icon instead.
    EXPECT_TRUE(pixels == files.expectedRgba.at(icon.id)) << icon.id;
  }
}

TEST(ExtractPreviewIcons, ReadsNoGameFileWhenEveryIconExists) {
  IconFolders folders;
  fs::create_directories(folders.icons);
  // "old" is no PNG, so these files count merely because they exist; their content is not checked.
  for (const IconTexture& icon : kIcons) fixtures::WriteFile(folders.icons / (std::to_string(icon.id) + ".png"), "old");
  // No game files at all: nothing is read, so nothing fails.
  EXPECT_EQ(folders.Extract(ItemsOf(kIcons)), 3);
  EXPECT_EQ(fixtures::ReadFile(folders.icons / "11.png"), "old");
}

TEST(ExtractPreviewIcons, KeepsExistingIconsAndMakesOnlyTheMissing) {
  IconFolders folders;
  ASSERT_TRUE(fixtures::WriteIconGameFiles(fixtures::BuildIconGameFiles(kIcons, false), folders.disc));
  fs::create_directories(folders.icons);
  // The result of 3 is this kept file plus the two icons made, 11 and 13. Its text must survive
  // unchanged.
  fixtures::WriteFile(folders.icons / "12.png", "kept");
  EXPECT_EQ(folders.Extract(ItemsOf(kIcons)), 3);
  EXPECT_EQ(fixtures::ReadFile(folders.icons / "12.png"), "kept");
}

TEST(ExtractPreviewIcons, CountsOnlyPresentIconsWhenGameFilesAreUnusable) {
  const fixtures::IconGameFiles good = fixtures::BuildIconGameFiles(kIcons);
  struct Case {
    const char* what;
    // Gets both the files in memory and the disc folder, because some cases change bytes and
    // others remove a written file.
    std::function<void(fixtures::IconGameFiles&, const fs::path&)> damage;
  };
  const fs::path xenon = fs::path("Data") / "Xenon";
  const Case cases[] = {
      {"front-end bundle missing",
       [&](auto&, const fs::path& disc) { fs::remove(disc / xenon / "QZ7_Levels" / "QZ7Frontend" / "QZ7Frontend.sb"); }},
      {"chunk file missing", [&](auto&, const fs::path& disc) { fs::remove(disc / xenon / "TexturesOnDemand.sb"); }},
      {"table of contents missing", [&](auto&, const fs::path& disc) { fs::remove(disc / xenon / "TexturesOnDemand.toc"); }},
      {"table of contents of 3 bytes", [](auto& f, const fs::path&) { f.toc.resize(3); }},
      {"masked table of contents too short", [](auto& f, const fs::path&) { f.toc.resize(555); }},
      {"no chunks list", [](auto& f, const fs::path&) { f.toc = fixtures::TocList("", {fixtures::TocCount("v", 1)}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IconFolders folders;
    fixtures::IconGameFiles files = good;
    // The damage is applied twice. This first call changes the bytes before they are written; a
    // case that removes a file finds nothing yet, which fs::remove accepts. The second call, after
    // the writing, is the one that removes files, and for the byte cases it no longer affects the
    // disk.
    c.damage(files, folders.disc);
    ASSERT_TRUE(fixtures::WriteIconGameFiles(files, folders.disc));
    c.damage(files, folders.disc);
    fs::create_directories(folders.icons);
    fixtures::WriteFile(folders.icons / "13.png", "present");
    // Only 13.png, put there beforehand, is counted. Icons 11 and 12 cannot be made, and no
    // partial file may stay behind.
    EXPECT_EQ(folders.Extract(ItemsOf(kIcons)), 1);
    EXPECT_EQ(folders.IconFiles(), std::vector<std::string>{"13.png"});
  }
}

TEST(ExtractPreviewIcons, WritesDebugLinesWhenAsked) {
  IconFolders folders;
  ASSERT_TRUE(fixtures::WriteIconGameFiles(fixtures::BuildIconGameFiles(kIcons), folders.disc));
  const fs::path log = folders.dir / "stderr.txt";
  // Flushed before the switch, so text printed earlier does not end up in the log.
  std::fflush(stderr);
  // Keeps a second handle to the real stderr, which is needed to put it back after the run.
  const int saved = _dup(2);
  const int file = _wopen(log.wstring().c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY, 0600);
  ASSERT_GE(file, 0);
  _dup2(file, 2);
  SetEnvironmentVariableW(L"QZ7_ICON_DEBUG", L"1");
  folders.Extract(ItemsOf(kIcons));
  SetEnvironmentVariableW(L"QZ7_ICON_DEBUG", nullptr);
  // Has to come before stderr is put back, or lines still buffered would miss the log file.
  std::fflush(stderr);
  _dup2(saved, 2);
  _close(file);
  _close(saved);

  // Sizes depend on the built files, so only fixed parts of the lines are compared.
  const std::string text = fixtures::ReadFile(log);
  EXPECT_TRUE(text.starts_with("toc size=")) << text;
  EXPECT_NE(text.find(" fail=0 "), std::string::npos) << text;
  EXPECT_NE(text.find(" kids=3 first=version type=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  kid 'chunks' type=1 n=3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    field 'id' type=15 bytes=16 num=0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    field 'size' type=10 bytes=0 num="), std::string::npos) << text;
}

TEST(EnsurePreviewIcons, MakesTheCatalogueIconsBelowTheRoot) {
  TempDir dir;
  const FolderLayout layout = FolderLayoutForRoot(dir.path().wstring());
  // The icon folder is made even when no icon can be.
  EXPECT_EQ(EnsurePreviewIcons(layout), 0);  // no game files yet
  EXPECT_TRUE(fs::is_directory(dir / "game" / "icons"));

  std::vector<IconTexture> icons;
  // Takes one row each from the masks, outfits and tattoos, so all three parts of the catalogue
  // have to be visited to reach 3.
  for (size_t row : {kCatalogFirstMask, kCatalogFirstOutfit + 3, kCatalogFirstTattoo + 21}) {
    const CustomizationItem& item = CustomizationCatalog[row];
    icons.push_back({item.id, std::string(item.thumbnailPath), 16, 16, true});
  }
  ASSERT_TRUE(fixtures::WriteIconGameFiles(fixtures::BuildIconGameFiles(icons), dir / "game" / "disc"));
  EXPECT_EQ(EnsurePreviewIcons(layout), 3);
  EXPECT_TRUE(fs::exists(dir / "game" / "icons" / (std::to_string(CustomizationCatalog[kCatalogFirstOutfit + 3].id) + ".png")));
}

}  // namespace
