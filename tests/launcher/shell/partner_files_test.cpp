#include "shell/partner_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;

PartnerEquipment LoadEquipmentText(const std::string& text) {
  TempDir dir;
  const std::wstring path = (dir / "partner-equipment.ini").wstring();
  fixtures::WriteFile(path, text);
  PartnerEquipment equipment{9, 9, 9};
  EXPECT_TRUE(LoadPartnerEquipment(equipment, path));
  return equipment;
}

PartnerActiveState LoadStateText(const std::string& text) {
  TempDir dir;
  const std::wstring path = (dir / "partner-active.ini").wstring();
  fixtures::WriteFile(path, text);
  PartnerActiveState state{true, true};
  EXPECT_TRUE(LoadPartnerActiveState(state, path));
  return state;
}

TEST(PartnerFiles, EquipmentRoundTrip) {
  TempDir dir;
  const std::wstring path = (dir / "partner-equipment.ini").wstring();
  ASSERT_TRUE(SavePartnerEquipment({3000000000u, 5, 0}, path));
  EXPECT_EQ(ReadFile(path), "[equipment]\r\nmask=3000000000\r\ntattoo=0\r\noutfit=5\r\n");
  PartnerEquipment equipment;
  ASSERT_TRUE(LoadPartnerEquipment(equipment, path));
  EXPECT_EQ(equipment.mask, 3000000000u);
  EXPECT_EQ(equipment.outfit, 5u);
  EXPECT_EQ(equipment.tattoo, 0u);
}

TEST(PartnerFiles, EquipmentReadsLikeTheProfileFunctions) {
  const PartnerEquipment edited =
      LoadEquipmentText("; by hand\n[Equipment]\nTATTOO = 12\n  outfit=  7 \nMask = -1\n[other]\nmask=5\n");
  EXPECT_EQ(edited.mask, 4294967295u);
  EXPECT_EQ(edited.outfit, 7u);
  EXPECT_EQ(edited.tattoo, 12u);

  const PartnerEquipment words = LoadEquipmentText("[equipment]\r\nmask=none\r\noutfit=99999999999\r\n");
  EXPECT_EQ(words.mask, 0u);
  EXPECT_EQ(words.outfit, 4294967295u);
  EXPECT_EQ(words.tattoo, 0u);

  // Values are read into 32 units, so only the first 31 characters count.
  const PartnerEquipment longValue = LoadEquipmentText("[equipment]\r\nmask=" + std::string(29, '0') + "123\r\n");
  EXPECT_EQ(longValue.mask, 12u);

  const PartnerEquipment empty = LoadEquipmentText("");
  EXPECT_EQ(empty.mask, 0u);
  EXPECT_EQ(empty.outfit, 0u);
}

TEST(PartnerFiles, ActiveStateRoundTripAndHandEdits) {
  TempDir dir;
  const std::wstring path = (dir / "partner-active.ini").wstring();
  ASSERT_TRUE(SavePartnerActiveState({true, false}, path));
  EXPECT_EQ(ReadFile(path), "[state]\r\nactive=1\r\nbravo=0\r\n");
  PartnerActiveState state;
  ASSERT_TRUE(LoadPartnerActiveState(state, path));
  EXPECT_TRUE(state.active);
  EXPECT_FALSE(state.bravo);

  const PartnerActiveState upper = LoadStateText("[STATE]\r\nbravo = 1\r\nACTIVE=2\r\n");
  EXPECT_TRUE(upper.active);
  EXPECT_TRUE(upper.bravo);
  const PartnerActiveState empty = LoadStateText("");
  EXPECT_FALSE(empty.active);
  EXPECT_FALSE(empty.bravo);
  const PartnerActiveState zero = LoadStateText("[state]\nactive=0\nbravo=yes\n");
  EXPECT_FALSE(zero.active);
  EXPECT_FALSE(zero.bravo);
}

TEST(PartnerFiles, MissingFilesChangeNothing) {
  TempDir dir;
  PartnerEquipment equipment{1, 2, 3};
  EXPECT_FALSE(LoadPartnerEquipment(equipment, (dir / "partner-equipment.ini").wstring()));
  EXPECT_EQ(equipment.mask, 1u);
  EXPECT_EQ(equipment.tattoo, 3u);
  PartnerActiveState state{true, true};
  EXPECT_FALSE(LoadPartnerActiveState(state, (dir / "partner-active.ini").wstring()));
  EXPECT_TRUE(state.active);
  EXPECT_FALSE(SavePartnerActiveState(state, (dir / "missing" / "partner-active.ini").wstring()));
}

TEST(PartnerFiles, RelativePathsReadTheFileInTheCurrentFolder) {
  TempDir dir;
  fixtures::WriteFile(dir / "partner-active.ini", "[state]\r\nactive=1\r\nbravo=1\r\n");
  fixtures::WriteFile(dir / "partner-equipment.ini", "[equipment]\r\nmask=77\r\n");
  wchar_t previous[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, previous);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().wstring().c_str()));
  PartnerActiveState state;
  const bool stateLoaded = LoadPartnerActiveState(state, L"partner-active.ini");
  PartnerEquipment equipment;
  const bool equipmentLoaded = LoadPartnerEquipment(equipment, L".\\partner-equipment.ini");
  SetCurrentDirectoryW(previous);
  EXPECT_TRUE(stateLoaded);
  EXPECT_TRUE(state.active);
  EXPECT_TRUE(state.bravo);
  EXPECT_TRUE(equipmentLoaded);
  EXPECT_EQ(equipment.mask, 77u);
}

}  // namespace
