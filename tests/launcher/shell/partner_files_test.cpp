/*
 * Checks that the partner equipment and partner state files are read and written as expected,
 * using real INI files in temporary folders. Two helpers write a given text to a new folder and
 * load it into a struct whose fields start with telltale values, so a field the loader skips shows
 * up. The tests compare saved bytes, feed in hand-edited text, and check that a failed load leaves
 * the caller's struct alone. The relative path and path length tests also change the current
 * folder, which belongs to the whole process, so they do it through a scope object that puts it
 * back.
 */
#include "shell/partner_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;

// The fields start at 9 because a key absent from the text has to come back as 0; a 9 in the
// result means the loader did not write that field.
PartnerEquipment LoadEquipmentText(const std::string& text) {
  TempDir dir;
  const std::wstring path = (dir / "partner-equipment.ini").wstring();
  fixtures::WriteFile(path, text);
  PartnerEquipment equipment{9, 9, 9};
  EXPECT_TRUE(LoadPartnerEquipment(equipment, path));
  return equipment;
}

// Both flags start as true, so a false in the result was written by the loader and is not just a
// leftover default.
PartnerActiveState LoadStateText(const std::string& text) {
  TempDir dir;
  const std::wstring path = (dir / "partner-active.ini").wstring();
  fixtures::WriteFile(path, text);
  PartnerActiveState state{true, true};
  EXPECT_TRUE(LoadPartnerActiveState(state, path));
  return state;
}

// Sets the current folder for one scope.
class CurrentFolder {
 public:
  // The old folder has to be read before the change, because the destructor returns to it.
  explicit CurrentFolder(const std::wstring& folder) {
    GetCurrentDirectoryW(MAX_PATH, previous_);
    set_ = SetCurrentDirectoryW(folder.c_str()) != 0;
  }
  // Runs when a failed ASSERT leaves the test early too, so later tests do not inherit the changed
  // folder.
  ~CurrentFolder() { SetCurrentDirectoryW(previous_); }
  bool set() const { return set_; }

 private:
  wchar_t previous_[MAX_PATH] = {};
  bool set_ = false;
};

// Both helpers split at the last backslash: C:\t\s gives C:\t and s. Without a backslash each
// gives the whole text, since npos + 1 wraps to 0.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.rfind(L'\\')); }
std::wstring NameOf(const std::wstring& path) { return path.substr(path.rfind(L'\\') + 1); }

TEST(PartnerFiles, EquipmentRoundTrip) {
  TempDir dir;
  const std::wstring path = (dir / "partner-equipment.ini").wstring();
  // 3000000000 is above 2147483647, so a trip through a signed 32-bit number would show. The
  // struct takes mask, outfit, tattoo in that order, while the file lists tattoo before outfit.
  ASSERT_TRUE(SavePartnerEquipment({3000000000u, 5, 0}, path));
  EXPECT_EQ(ReadFile(path), "[equipment]\r\nmask=3000000000\r\ntattoo=0\r\noutfit=5\r\n");
  PartnerEquipment equipment;
  ASSERT_TRUE(LoadPartnerEquipment(equipment, path));
  EXPECT_EQ(equipment.mask, 3000000000u);
  EXPECT_EQ(equipment.outfit, 5u);
  EXPECT_EQ(equipment.tattoo, 0u);
}

TEST(PartnerFiles, EquipmentReadsLikeTheProfileFunctions) {
  // Section and key names match in any case, and blanks around keys and values are dropped. The
  // mask=5 below [other] must not count, and -1 wraps to the largest 32-bit value.
  const PartnerEquipment edited =
      LoadEquipmentText("; by hand\n[Equipment]\nTATTOO = 12\n  outfit=  7 \nMask = -1\n[other]\nmask=5\n");
  EXPECT_EQ(edited.mask, 4294967295u);
  EXPECT_EQ(edited.outfit, 7u);
  EXPECT_EQ(edited.tattoo, 12u);

  // Text without leading digits reads as 0. A number too large stops at 4294967295; wrapping would
  // have given 1215752191 for 99999999999. The absent tattoo becomes 0.
  const PartnerEquipment words = LoadEquipmentText("[equipment]\r\nmask=none\r\noutfit=99999999999\r\n");
  EXPECT_EQ(words.mask, 0u);
  EXPECT_EQ(words.outfit, 4294967295u);
  EXPECT_EQ(words.tattoo, 0u);

  // Values are read into 32 units, so only the first 31 characters count.
  const PartnerEquipment longValue = LoadEquipmentText("[equipment]\r\nmask=" + std::string(29, '0') + "123\r\n");
  // 29 zeros and "123" make 32 characters; the last one is cut off, which leaves 12 as the number.
  EXPECT_EQ(longValue.mask, 12u);

  // An empty file still counts as read, so the fields are reset from 9 to 0. A missing file
  // behaves differently, see MissingFilesChangeNothing.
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

  // Any number other than 0 tested here counts as on, so ACTIVE=2 gives true.
  const PartnerActiveState upper = LoadStateText("[STATE]\r\nbravo = 1\r\nACTIVE=2\r\n");
  EXPECT_TRUE(upper.active);
  EXPECT_TRUE(upper.bravo);
  const PartnerActiveState empty = LoadStateText("");
  EXPECT_FALSE(empty.active);
  EXPECT_FALSE(empty.bravo);
  // "yes" has no digits, reads as 0 and therefore means off.
  const PartnerActiveState zero = LoadStateText("[state]\nactive=0\nbravo=yes\n");
  EXPECT_FALSE(zero.active);
  EXPECT_FALSE(zero.bravo);
}

TEST(PartnerFiles, MissingFilesChangeNothing) {
  TempDir dir;
  // Three different values show that a failed load neither clears the fields nor mixes them up.
  PartnerEquipment equipment{1, 2, 3};
  EXPECT_FALSE(LoadPartnerEquipment(equipment, (dir / "partner-equipment.ini").wstring()));
  EXPECT_EQ(equipment.mask, 1u);
  EXPECT_EQ(equipment.tattoo, 3u);
  PartnerActiveState state{true, true};
  EXPECT_FALSE(LoadPartnerActiveState(state, (dir / "partner-active.ini").wstring()));
  EXPECT_TRUE(state.active);
  // Saving fails when the parent folder does not exist.
  EXPECT_FALSE(SavePartnerActiveState(state, (dir / "missing" / "partner-active.ini").wstring()));
}

TEST(PartnerFiles, RelativePathsReadTheFileInTheCurrentFolder) {
  TempDir dir;
  fixtures::WriteFile(dir / "partner-active.ini", "[state]\r\nactive=1\r\nbravo=1\r\n");
  fixtures::WriteFile(dir / "partner-equipment.ini", "[equipment]\r\nmask=77\r\n");
  PartnerActiveState state;
  PartnerEquipment equipment;
  // The results are kept outside the inner scope, so the checks run after the old folder is back.
  bool stateLoaded = false, equipmentLoaded = false;
  {
    const CurrentFolder inDir(dir.path().wstring());
    ASSERT_TRUE(inDir.set());
    // The Windows profile functions look for a bare file name in the Windows folder, not the
    // current one, so this load succeeds only if the name is made a full path first.
    stateLoaded = LoadPartnerActiveState(state, L"partner-active.ini");
    equipmentLoaded = LoadPartnerEquipment(equipment, L".\\partner-equipment.ini");
  }
  EXPECT_TRUE(stateLoaded);
  EXPECT_TRUE(state.active);
  EXPECT_TRUE(state.bravo);
  EXPECT_TRUE(equipmentLoaded);
  EXPECT_EQ(equipment.mask, 77u);
}

// The profile functions take a file of at most 259 characters, its full path counted (a
// relative one from the current folder); a longer one they would look for under another
// name. It is not given to them: the readers return false and change nothing, the
// section test says no, and no other file is looked for or made.
TEST(PartnerFiles, APathLongerThanTheProfileFunctionsTakeIsNotRead) {
  // The two lengths lie on either side of the limit: MAX_PATH is 260 units with the closing null,
  // which leaves 259 for the path.
  for (const size_t length : {size_t{259}, size_t{260}}) {
    SCOPED_TRACE(length);
    const bool fits = length == 259;
    TempDir dir;
    const std::wstring equipmentPath = fixtures::PathOfLength((dir / "e").wstring(), length);
    const std::wstring statePath = fixtures::PathOfLength((dir / "s").wstring(), length);
    ASSERT_TRUE(fixtures::WriteLongFile(equipmentPath, "[equipment]\r\nmask=77\r\noutfit=5\r\ntattoo=6\r\n"));
    ASSERT_TRUE(fixtures::WriteLongFile(statePath, "[state]\r\nactive=0\r\nbravo=0\r\n"));
    // An empty folder serves as the current one during the absolute loads, so a file made there
    // under some other name would show in the tree comparison. It has to exist before the tree is
    // listed.
    const std::wstring work = (dir / "work").wstring();
    ASSERT_TRUE(CreateDirectoryW(work.c_str(), nullptr));
    const auto before = fixtures::TreeBelow(dir.path().wstring());

    PartnerEquipment equipment{1, 2, 3};
    PartnerActiveState state{true, true}, relativeState{true, true};
    bool equipmentLoaded = false, stateLoaded = false, relativeLoaded = false, section = false;
    {
      const CurrentFolder inWork(work);
      ASSERT_TRUE(inWork.set());
      equipmentLoaded = LoadPartnerEquipment(equipment, equipmentPath);
      stateLoaded = LoadPartnerActiveState(state, statePath);
      section = HoldsProfileSection(equipmentPath, L"equipment");
    }
    {
      // The name alone is short; only together with this folder does it reach 259 or 260
      // characters. This shows that the limit applies to the full path, not to the text passed in.
      const CurrentFolder inFileFolder(FolderOf(statePath));
      ASSERT_TRUE(inFileFolder.set());
      relativeLoaded = LoadPartnerActiveState(relativeState, NameOf(statePath));
    }
    EXPECT_EQ(equipmentLoaded, fits);
    // At 259 the values come from the file, at 260 the starting values 1, 2 and 3 must still be
    // there.
    EXPECT_EQ(equipment.mask, fits ? 77u : 1u);
    EXPECT_EQ(equipment.outfit, fits ? 5u : 2u);
    EXPECT_EQ(equipment.tattoo, fits ? 6u : 3u);
    EXPECT_EQ(stateLoaded, fits);
    // The file holds zeros and the flags start as true, so a flag turns false only if the file was
    // really read.
    EXPECT_EQ(state.active, !fits);
    EXPECT_EQ(relativeLoaded, fits);
    EXPECT_EQ(relativeState.bravo, !fits);
    EXPECT_EQ(section, fits);
    EXPECT_EQ(fixtures::TreeBelow(dir.path().wstring()), before);
  }
}

}  // namespace
