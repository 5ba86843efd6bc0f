#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>

#include "default_xex_translated.h"
#include "fixtures/font_files.h"
#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"
#include "fixtures/sparse_image.h"
#include "fixtures/temp_dir.h"
#include "qz7_launcher_app.h"

namespace {

TEST(HostImage, DefaultXexRecordCarriesTheTranslatedTable) {
  EXPECT_EQ(kDefaultXexImageInfo.code_base, 0x82010000u);
  EXPECT_EQ(kDefaultXexImageInfo.code_size, 0x10B28u);
  EXPECT_EQ(kDefaultXexImageInfo.image_base, 0x82000000u);
  EXPECT_EQ(kDefaultXexImageInfo.image_size, 0xC0000u);
  EXPECT_EQ(kDefaultXexImageInfo.functions, default_xex_function_table);
  EXPECT_EQ(kDefaultXexImageInfo.register_modules, &RegisterSecondaryModules);
  EXPECT_EQ(kDefaultXexImageInfo.reserved0, 0u);
  EXPECT_EQ(kDefaultXexImageInfo.reserved1, 0u);
  std::vector<uint32_t> addresses;
  for (const GuestFunctionEntry* entry = default_xex_function_table; entry->guest != 0; ++entry) {
    addresses.push_back(entry->guest);
    EXPECT_EQ(entry->zero, 0u);
  }
  EXPECT_EQ(addresses, (std::vector<uint32_t>{0x82010000, 0x82011520, 0x82018A80, 0x82018AB8}));
}

TEST(HostModules, SplashIsRegisteredBeforeEngineBuildInfo) {
  fixtures::GuestMemory guest;
  RegisterSecondaryModules(rex::system::kernel_state());
  const auto modules = rex::system::kernel_state()->recompiled_modules();
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].guest_name, "qz7.splash.xex");
  EXPECT_EQ(modules[0].library, "qz7_launcher_QZ7_Splash");
  EXPECT_EQ(modules[1].guest_name, "engine.buildinfo.xex");
  EXPECT_EQ(modules[1].library, "qz7_launcher_Engine_BuildInfo");
}

TEST(PortMenuSwitch, OnlyAFittingValueBeginningWithOne) {
  struct Case {
    const wchar_t* value;
    bool on;
  };
  const Case cases[] = {{L"1", true}, {L"1x", true},        {L"1111111", true}, {L"0", false},
                        {L"", false}, {L"11111111", false}, {nullptr, false}};
  for (const Case& c : cases) {
    SetEnvironmentVariableW(L"QZ7_PORT_MENU", c.value);
    EXPECT_EQ(IsPortMenuOn(), c.on) << (c.value != nullptr ? "set" : "unset");
  }
  SetEnvironmentVariableW(L"QZ7_PORT_MENU", nullptr);
}

TEST(MenuFont, AddedOnlyWithThePortMenuAndTheFontFile) {
  ImFontAtlas atlas;
  LoadMenuFont(&atlas);
  EXPECT_EQ(MenuFont, nullptr);
  EXPECT_EQ(atlas.Fonts.Size, 0);

  SetEnvironmentVariableW(L"QZ7_PORT_MENU", L"1");
  wchar_t windows[260] = {};
  GetWindowsDirectoryW(windows, 260);
  const bool font_present =
      GetFileAttributesW((std::wstring(windows) + L"\\Fonts\\segoeui.ttf").c_str()) != INVALID_FILE_ATTRIBUTES;
  LoadMenuFont(&atlas);
  if (font_present) {
    ASSERT_NE(MenuFont, nullptr);
    EXPECT_EQ(atlas.ConfigData.back().SizePixels, 26.0f);
  } else {
    EXPECT_EQ(MenuFont, nullptr);
    EXPECT_EQ(atlas.Fonts.Size, 0);
  }
  SetEnvironmentVariableW(L"QZ7_PORT_MENU", nullptr);
}

// The reason the log names for a refused menu font: the check's, or the menu's misfit.
std::string Refusal(const fixtures::DamagedFont& c) {
  constexpr GlyphRange kLatin1[] = {{0x20, 0xFF}};
  const std::span bytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
  return c.fault != FontFault::kNone ? DescribeFontVerdict(CheckFontFile(bytes, 26.0f, kLatin1))
                                     : "the menu does not fit its window: ";
}

// QZ7_TEST_FONT names a real TrueType font (DejaVu Sans). The drawer's atlas holds its
// default font; a menu font the builder cannot draw readable text with, or one that lays
// the menu out wider than its window, leaves it built with that alone, and the log line
// names why.
TEST(MenuFont, ADamagedFontFileLeavesTheDefaultFont) {
  fixtures::TempDir dir;
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u);
  for (const fixtures::DamagedFont& c : fixtures::DamagedFontFiles(font)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fixtures::WriteFile(dir / c.name, c.bytes));
    fixtures::LogCapture log;
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    ImFont* added = AddMenuFontFile(&atlas, (dir / c.name).wstring());
    const bool usable = c.fault == FontFault::kNone && c.menu_fits;
    EXPECT_EQ(added != nullptr, usable);
    EXPECT_EQ(log.Contains(c.name + " is no usable font (" + Refusal(c)), !usable)
        << testing::PrintToString(log.texts());
    EXPECT_EQ(log.Contains("); the menu keeps the default font"), !usable);
    EXPECT_NE(atlas.TexPixelsAlpha8, nullptr) << "built";
    ASSERT_EQ(atlas.Fonts.Size, usable ? 2 : 1);
    for (const ImFont* built : atlas.Fonts) EXPECT_TRUE(built->IsLoaded());
  }
  for (const std::string& scrambled : fixtures::ScrambledFonts(font, 20, 200)) {
    ASSERT_TRUE(fixtures::WriteFile(dir / "scrambled.ttf", scrambled));
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    const bool added = AddMenuFontFile(&atlas, (dir / "scrambled.ttf").wstring()) != nullptr;
    EXPECT_NE(atlas.TexPixelsAlpha8, nullptr);
    EXPECT_EQ(atlas.Fonts.Size, added ? 2 : 1);
  }

  // The whole font, read through the wide-character file functions from a folder whose
  // name is not ASCII.
  const std::filesystem::path folder = dir / L"Schriften \u00C4\u00DF \u5B57\u4F53";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(fixtures::WriteFile(folder / "segoeui.ttf", font));
  fixtures::LogCapture log;
  ImFontAtlas atlas;
  ImFont* added = AddMenuFontFile(&atlas, (folder / "segoeui.ttf").wstring());
  ASSERT_NE(added, nullptr);
  EXPECT_TRUE(log.texts().empty()) << testing::PrintToString(log.texts());
  EXPECT_EQ(atlas.ConfigData.back().SizePixels, 26.0f);
  EXPECT_NE(atlas.TexPixelsAlpha8, nullptr) << "built";
  EXPECT_TRUE(added->IsLoaded());
  EXPECT_EQ(AddMenuFontFile(&atlas, (folder / "absent.ttf").wstring()), nullptr) << "missing: no line";
  EXPECT_TRUE(log.texts().empty());
}

// A segoeui.ttf that is no file a font can be read from: a folder; DejaVu Sans followed
// by zeros to 3 GiB or 65 MiB (sparse files: the size is refused before a byte is
// read); a font another program holds without sharing it. The default font stays, and
// the log line names what the path holds.
TEST(MenuFont, APathWithoutAFontFileIsRefusedForWhatItHolds) {
  fixtures::TempDir dir;
  const std::string font = fixtures::TestFont();
  ASSERT_GT(font.size(), 1000u);
  ASSERT_TRUE(std::filesystem::create_directory(dir / "folder.ttf"));
  ASSERT_TRUE(fixtures::WriteFile(dir / "held.ttf", font));
  const HANDLE held = CreateFileW((dir / "held.ttf").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const struct {
    const char* name;
    uint64_t size;  // 0: made above
    const char* reason;
  } cases[] = {
      {"folder.ttf", 0, "a folder, not a font file"},
      {"3-gib.ttf", uint64_t{3} << 30, "a file larger than any font (over 64 MiB)"},
      {"65-mib.ttf", uint64_t{65} << 20, "a file larger than any font (over 64 MiB)"},
      {"held.ttf", 0, "a file that cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.size != 0) {
      fixtures::SparseImage file;
      file.Place(0, fixtures::Bytes(font));
      file.ExtendTo(c.size);
      ASSERT_TRUE(file.WriteTo(dir / c.name));
    }
    fixtures::LogCapture log;
    ImFontAtlas atlas;
    atlas.AddFontDefault();
    EXPECT_EQ(AddMenuFontFile(&atlas, (dir / c.name).wstring()), nullptr);
    EXPECT_TRUE(log.Contains(std::string(c.name) + " is no usable font (" + c.reason +
                             "); the menu keeps the default font"))
        << testing::PrintToString(log.texts());
    EXPECT_NE(atlas.TexPixelsAlpha8, nullptr) << "built";
    EXPECT_EQ(atlas.Fonts.Size, 1);
  }
  CloseHandle(held);
}

}  // namespace
