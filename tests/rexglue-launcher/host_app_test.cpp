#include <gtest/gtest.h>
#include <imgui.h>

#include "default_xex_translated.h"
#include "fixtures/guest_memory.h"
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

}  // namespace
