/*
 * Starts the launcher's App on temporary installation roots and checks what it reads, repairs,
 * keeps aside and writes. A test typically fills the config folder, calls LoadSettings, looks at
 * the fields and the status line, then saves and compares the files or starts a second App on
 * them. Failures are provoked with exclusive file handles and with folders that take the name of a
 * temporary file. The interface language is global, outside the App, and a load changes it, so
 * tests set it before comparing texts or put it back to 0 afterwards.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <regex>
#include <string>

#include "fixtures/temp_dir.h"
#include "shell/coop_server.h"
#include "shell/native_mouse_file.h"
#include "shell/partner_files.h"
#include "standins/standin_installation.h"
#include "text/ui_text.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::TempDir;
using fixtures::WriteFile;

// An installation root with a config folder the test fills before the App loads it.
class AppTest : public testing::Test {
 protected:
  // Loading sets the global language from the settings, so it is put back to 0, German, for the
  // next test.
  ~AppTest() override { SetUiLanguage(0); }

  fs::path Config(const char* name) const { return dir / "config" / name; }
  // ASSERT_TRUE needs a function returning void. It leaves this helper, not the calling test,
  // which goes on with the failure recorded.
  void WriteConfig(const char* name, std::string_view text) {
    fs::create_directories(dir / "config");
    ASSERT_TRUE(WriteFile(Config(name), text));
  }
  // May be called again after a file was changed: the same App then reads the folder anew.
  App& Load() {
    app.LoadSettings();
    return app;
  }

  // Declared before `app`, whose initializer needs the path; members are destroyed in reverse, so
  // the folder also outlives the App.
  TempDir dir;
  App app{FolderLayoutForRoot(dir.path().wstring())};
};

// The exact bytes the launcher itself would write for these two profiles, so an unchanged file can
// be told by comparing text.
constexpr char kTwoProfiles[] =
    "; QZ7 native port profiles: id|name|xuid\n"
    "pAAAAAAAA|Anna|B13FFFFFAAAAAAAA\n"
    "pBBBBBBBB|Ben|B13FFFFFBBBBBBBB\n";

TEST_F(AppTest, FirstRunCreatesOnlyTheProfileListAndSavesNoOptionalFile) {
  // Starting from German makes the 1 below the work of the load: without a launcher.ini the
  // launcher is English.
  SetUiLanguage(0);
  Load();
  EXPECT_EQ(GetUiLanguage(), 1);
  ASSERT_EQ(app.profiles.size(), 1u);
  EXPECT_EQ(app.profiles[0].name, "Player 1");
  EXPECT_EQ(app.settings.slot1, app.profiles[0].id);
  EXPECT_TRUE(app.settings.slot2.empty());
  EXPECT_EQ(ReadFile(Config("profiles.ini")), FormatProfilesText(app.profiles));
  EXPECT_FALSE(app.qolLoaded);
  EXPECT_FALSE(app.bindingsLoaded);
  EXPECT_FALSE(app.gameInstalled);
  EXPECT_FALSE(fs::exists(Config("launcher.ini")));

  // The addresses depend on the machine, so the expectation is drawn from the same function. A
  // machine without one must give an empty host address.
  const std::vector<std::string> addresses = ListLocalIpv4Addresses();
  EXPECT_EQ(app.localAddresses, addresses);
  EXPECT_EQ(app.settings.host_ip, addresses.empty() ? "" : addresses.front());

  // Set by hand, so that finding it cleared shows that the save did it.
  app.settingsDirty = true;
  ASSERT_TRUE(app.SaveAllSettings());
  EXPECT_FALSE(app.settingsDirty);
  EXPECT_FLOAT_EQ(app.savedTimer, 2.5f);
  EXPECT_TRUE(app.saveError.empty());
  EXPECT_TRUE(fs::exists(Config("launcher.ini")));
  EXPECT_TRUE(fs::exists(Config("native-mouse.json")));
  // These two were not loaded, so a save must not bring them into being; they stay absent until
  // something else creates them.
  EXPECT_FALSE(fs::exists(Config("quality-of-life.ini")));
  EXPECT_FALSE(fs::exists(Config("input-bindings.json")));

  // Saving again without changes writes the same files and restarts the note.
  const std::string launcherIni = ReadFile(Config("launcher.ini"));
  // Any value other than 2.5 would do: the second save has to set the timer back even though
  // nothing changed.
  app.savedTimer = 0.5f;
  ASSERT_TRUE(app.SaveAllSettings());
  EXPECT_EQ(ReadFile(Config("launcher.ini")), launcherIni);
  EXPECT_FLOAT_EQ(app.savedTimer, 2.5f);
}

TEST_F(AppTest, GermanUnlessTheLanguageIsEnglish) {
  WriteConfig("launcher.ini", "language=de\n");
  // English beforehand, so that the 0 below can come only from the file's "de".
  SetUiLanguage(1);
  Load();
  EXPECT_EQ(GetUiLanguage(), 0);
}

TEST_F(AppTest, PlayerSlotsAreRepairedAtStartUp) {
  struct Case {
    const char* slots;
    const char* slot1;
    const char* slot2;
  };
  // Slot 1 is repaired first: an unknown id there becomes the first profile that fits, and slot 2
  // is then emptied if it is unknown or the same. In the fourth case pDELETED becomes pAAAAAAAA,
  // which slot 2 already names, so slot 2 ends empty. In the second case slot 2 names the other
  // profile and stays.
  const Case cases[] = {
      {"slot1=pBBBBBBBB\nslot2=pAAAAAAAA\n", "pBBBBBBBB", "pAAAAAAAA"},
      {"slot1=pDELETED\nslot2=pBBBBBBBB\n", "pAAAAAAAA", "pBBBBBBBB"},
      {"slot1=pBBBBBBBB\nslot2=pBBBBBBBB\n", "pBBBBBBBB", ""},
      {"slot1=pDELETED\nslot2=pAAAAAAAA\n", "pAAAAAAAA", ""},
      {"slot1=pAAAAAAAA\nslot2=pGONE\n", "pAAAAAAAA", ""},
      {"", "pAAAAAAAA", ""},
  };
  for (const Case& c : cases) {
    // A root of its own for each case, so that no file of an earlier one is read.
    TempDir root;
    fs::create_directories(root / "config");
    WriteFile(root / "config" / "profiles.ini", kTwoProfiles);
    WriteFile(root / "config" / "launcher.ini", c.slots);
    App loaded(FolderLayoutForRoot(root.path().wstring()));
    loaded.LoadSettings();
    EXPECT_EQ(loaded.settings.slot1, c.slot1) << c.slots;
    EXPECT_EQ(loaded.settings.slot2, c.slot2) << c.slots;
    EXPECT_EQ(loaded.profiles.size(), 2u);
    // The repair concerns the slots alone; the profile list keeps its bytes.
    EXPECT_EQ(ReadFile(root / "config" / "profiles.ini"), kTwoProfiles);
  }
}

TEST_F(AppTest, HandMadeProfileIdsKeepTheirSlotsAndTheirLines) {
  // These ids are shorter than the generated ones, and "ben" lacks their leading p. They must
  // still count as valid, or the slots would be reset and the list treated as damaged.
  const std::string handMade =
      "; QZ7 native port profiles: id|name|xuid\n"
      "p1|Anna|B130000000000002\n"
      "ben|Ben|B130000000000004\n";
  WriteConfig("profiles.ini", handMade);
  WriteConfig("launcher.ini", "slot1=ben\nslot2=p1\n");
  Load();
  ASSERT_EQ(app.profiles.size(), 2u);
  EXPECT_EQ(app.settings.slot1, "ben");
  EXPECT_EQ(app.settings.slot2, "p1");
  EXPECT_TRUE(app.playStatus.empty()) << app.playStatus;
  ASSERT_TRUE(app.SaveAllSettings());
  // Saving formats the list from memory, so equal bytes show that ids, names, XUIDs and order all
  // came through.
  EXPECT_EQ(ReadFile(Config("profiles.ini")), handMade);
  EXPECT_FALSE(fs::exists(Config("profiles.ini.damaged")));
}

TEST_F(AppTest, AProfileListWithoutAValidLineIsKeptAsideOnceAndAStableProfileSaved) {
  const char* unusable = "; my profiles\nno valid line here\n";
  WriteConfig("profiles.ini", unusable);
  // The first copy name is already taken, so the new copy has to choose -2 and leave the earlier
  // copy as it was.
  WriteConfig("profiles.ini.damaged", "an earlier copy");
  Load();
  ASSERT_EQ(app.profiles.size(), 1u);
  EXPECT_EQ(app.settings.slot1, app.profiles[0].id);
  // With the damaged text copied aside, the list itself may be replaced.
  EXPECT_FALSE(app.keepProfilesFile);
  EXPECT_EQ(ReadFile(Config("profiles.ini.damaged")), "an earlier copy");
  EXPECT_EQ(ReadFile(Config("profiles.ini.damaged-2")), unusable);
  EXPECT_EQ(ReadFile(Config("profiles.ini")), FormatProfilesText(app.profiles));
  EXPECT_EQ(app.playStatus, "Damaged settings file kept: profiles.ini.damaged-2");
  ASSERT_TRUE(app.SaveAllSettings());

  // The next start finds the saved profile: the same XUID reaches the game every time.
  App next(FolderLayoutForRoot(dir.path().wstring()));
  next.LoadSettings();
  ASSERT_EQ(next.profiles.size(), 1u);
  EXPECT_EQ(next.profiles[0].xuid, app.profiles[0].xuid);
  EXPECT_EQ(next.settings.slot1, app.settings.slot1);
  // The list was replaced by a readable one, so this start has nothing to report and no third copy
  // to make.
  EXPECT_TRUE(next.playStatus.empty());
  EXPECT_FALSE(fs::exists(Config("profiles.ini.damaged-3")));
}

TEST_F(AppTest, AnEmptyProfileListIsLikeAMissingOne) {
  // An empty file holds nothing worth keeping, so a new profile is written over it without a copy
  // or a message.
  WriteConfig("profiles.ini", "");
  Load();
  ASSERT_EQ(app.profiles.size(), 1u);
  EXPECT_EQ(ReadFile(Config("profiles.ini")), FormatProfilesText(app.profiles));
  EXPECT_FALSE(fs::exists(Config("profiles.ini.damaged")));
  EXPECT_TRUE(app.playStatus.empty());
  App next(FolderLayoutForRoot(dir.path().wstring()));
  next.LoadSettings();
  ASSERT_EQ(next.profiles.size(), 1u);
  EXPECT_EQ(next.profiles[0].xuid, app.profiles[0].xuid);
}

TEST(AppDamagedFiles, AFileThatCannotBeUsedIsKeptBeforeTheLauncherWritesItAnew) {
  struct Case {
    const char* file;
    // A std::string because a case contains a zero byte, where a plain literal would end. Its
    // length is given as 10: three control bytes and the seven letters of "garbage".
    std::string bytes;
    bool kept;
  };
  const Case cases[] = {
      {"profiles.ini", "Anna;B13FFFFFAAAAAAAA\n", true},
      {"native-mouse.json", "{\"radians_per_count\": 0.002, \"invert_y\": true, \"turret_hor", true},
      {"partner-equipment.ini", "mask=4026531841\r\nout", true},
      {"partner-active.ini", std::string("\x01\x02\0garbage", 10), true},
      {"native-mouse.json", "", false},
      {"partner-active.ini", "", false},
      {"input-bindings.json", "{\"language\": ", true},
  };
  // Both languages run because the message is put together from a translated text and the file's
  // name.
  for (const char* language : {"en", "de"}) {
    for (const Case& c : cases) {
      TempDir root;
      const fs::path config = root / "config";
      fs::create_directories(config);
      WriteFile(config / "launcher.ini", std::string("language=") + language + "\n");
      WriteFile(config / c.file, c.bytes);
      App app(FolderLayoutForRoot(root.path().wstring()));
      app.LoadSettings();
      // Every write the launcher makes: the settings, and the Partner page's files.
      app.SaveAllSettings();
      SavePartnerEquipment(app.partnerEquipment, (config / "partner-equipment.ini").wstring());
      SavePartnerActiveState(app.partnerActive, (config / "partner-active.ini").wstring());
      SetUiLanguage(0);

      const fs::path copy = config / (std::string(c.file) + ".damaged");
      if (!c.kept) {
        EXPECT_FALSE(fs::exists(copy)) << c.file;
        // An empty file is treated like a missing one and gives no message.
        EXPECT_TRUE(app.playStatus.empty()) << c.file;
        continue;
      }
      EXPECT_EQ(ReadFile(copy), c.bytes) << c.file;
      const std::string status = std::string(language) == "en" ? "Damaged settings file kept: "
                                                                 : "Beschädigte Einstellungsdatei aufbewahrt: ";
      EXPECT_EQ(app.playStatus, status + c.file + ".damaged") << c.file << " " << language;
    }
  }
}

// How a settings file can reach the launcher: as its editor saved it, or damaged.
enum class Damage { Missing, Empty, Truncated, Garbage, Utf8Mark, Utf16 };

// One settings file in its good and its cut form, with a test that tells whether the App took a
// value from it. The value tested differs from the default, so that defaults are not mistaken for
// a file that was read.
struct SettingsFileCase {
  const char* file;
  std::string text;       // as the launcher or a careful editor writes it
  std::string truncated;  // cut off by a failed write
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  bool (*holdsValue)(const App&);  // the launcher took the file's value
};

// Notepad's "Unicode": UTF-16 little-endian with its byte-order mark.
std::string Utf16Bytes(const std::string& text) {
  const std::wstring wide = Utf8ToWide(text);
  // On Windows wchar_t has two bytes with the low one first, so the memory is already in file
  // order: "A" becomes 41 00.
  return "\xFF\xFE" + std::string(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t));
}

std::string DamagedBytes(const SettingsFileCase& c, Damage damage) {
  switch (damage) {
    case Damage::Empty: return "";
    case Damage::Truncated: return c.truncated;
    case Damage::Garbage: return "GIF89a\x01\x02 no settings here\r\n\x7F\xFE";
    case Damage::Utf8Mark: return "\xEF\xBB\xBF" + c.text;
    case Damage::Utf16: return Utf16Bytes(c.text);
    // Nothing is written for a missing file; the caller checks for it before it uses these bytes.
    case Damage::Missing: break;
  }
  return "";
}

// The lines of a text, one CR at the end of each dropped.
std::vector<std::string> TextLines(std::string_view text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    // min turns a missing line break into the end of the text, so a last line without one is still
    // taken. "a\r\nb" gives "a" and "b", and a break at the very end adds no empty line.
    const size_t end = std::min(text.find('\n', start), text.size());
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// The two are independent: a cut file can still yield its first value and yet be copied aside for
// what was lost.
struct Outcome {
  bool valueRead;
  bool kept;  // a copy was kept aside and the status line names it
};

// Runs three starts on the same root. The first meets the file and may copy it aside, the second
// must stay silent and then makes the launcher's writes, and the third must read what was written
// without a complaint.
TEST(AppSettingsFiles, EachFileIsReadOrKeptAsideOnceAndWrittenBackReadable) {
  const SettingsFileCase files[] = {
      {"launcher.ini", "language = de\nwindow_width = 1600\n", "language = de\nwindow_wi",
       [](const App& a) { return a.settings.language == "de"; }},
      {"profiles.ini", std::string("; QZ7 native port profiles: id|name|xuid\n") + kTwoProfiles,
       "pAAAAAAAA|Anna|B13FFFFFAAAAAAAA\npBBBBBBBB|Ben|B13FFF",
       [](const App& a) { return !a.profiles.empty() && a.profiles[0].name == "Anna"; }},
      {"quality-of-life.ini", "dialogzweig_fix = aus\r\nmg_ansage_fix = an\r\n", "dialogzweig_fix = aus\r\nmg_ans",
       [](const App& a) { return a.qolLoaded && !GetQolBool(a.qolLines, "dialogzweig_fix", true); }},
      {"native-mouse.json", "{\"radians_per_count\": 0.002, \"invert_y\": true}\n",
       "{\"radians_per_count\": 0.002, \"invert_y\": tr",
       [](const App& a) { return a.nativeMouse.radians_per_count == 0.002; }},
      {"partner-equipment.ini", "[equipment]\r\nmask=4026531841\r\ntattoo=0\r\noutfit=5\r\n",
       "[equipment]\r\nmask=4026531841\r\ntat", [](const App& a) { return a.partnerEquipment.mask == 4026531841u; }},
      {"partner-active.ini", "[state]\r\nactive=1\r\nbravo=1\r\n", "[state]\r\nactive=1\r\nbra",
       [](const App& a) { return a.partnerActive.active; }},
      {"input-bindings.json", "{\"language\": \"it\"}\n", "{\"language\": \"i",
       [](const App& a) { return a.bindingsLoaded && FindMember(a.inputBindings, "language") != nullptr; }},
  };
  // launcher.ini, profiles.ini, quality-of-life.ini, native-mouse.json, the partner
  // files, input-bindings.json (kept aside, but never written while it cannot be read).
  struct Expected {
    Damage damage;
    // The columns follow the order of `files`. A column left out would be filled with two false
    // values and pass for kDefaults, so a new file needs an entry in each row.
    std::array<Outcome, 7> outcomes;
  };
  constexpr Outcome kRead{true, false}, kDefaults{false, false}, kKept{false, true}, kReadAndKept{true, true};
  // A cut line-based file still gives the value of its first line, while cut JSON does not parse
  // at all, hence kKept in the two JSON columns. A UTF-8 mark must not disturb a reader. UTF-16 is
  // taken for damage except in the partner files, whose readers understand it.
  const Expected table[] = {
      {Damage::Missing, {kDefaults, kDefaults, kDefaults, kDefaults, kDefaults, kDefaults, kDefaults}},
      {Damage::Empty, {kDefaults, kDefaults, kDefaults, kDefaults, kDefaults, kDefaults, kDefaults}},
      {Damage::Truncated, {kReadAndKept, kReadAndKept, kReadAndKept, kKept, kReadAndKept, kReadAndKept, kKept}},
      {Damage::Garbage, {kKept, kKept, kKept, kKept, kKept, kKept, kKept}},
      {Damage::Utf8Mark, {kRead, kRead, kRead, kRead, kRead, kRead, kRead}},
      {Damage::Utf16, {kKept, kKept, kKept, kKept, kRead, kRead, kKept}},
  };
  for (const Expected& row : table) {
    for (size_t i = 0; i < std::size(files); ++i) {
      const SettingsFileCase& c = files[i];
      const Outcome expected = row.outcomes[i];
      SCOPED_TRACE(std::string(c.file) + " damage " + std::to_string(static_cast<int>(row.damage)));
      TempDir root;
      const fs::path config = root / "config";
      fs::create_directories(config);
      const std::string bytes = DamagedBytes(c, row.damage);
      // Missing means that no file is created, as opposed to Empty, which creates one without
      // bytes.
      if (row.damage != Damage::Missing) WriteFile(config / c.file, bytes);

      App first(FolderLayoutForRoot(root.path().wstring()));
      first.LoadSettings();
      EXPECT_EQ(c.holdsValue(first), expected.valueRead);
      const fs::path copy = config / (std::string(c.file) + ".damaged");
      EXPECT_EQ(fs::exists(copy), expected.kept);
      if (expected.kept) {
        // The copy must be exact, line ends and unreadable bytes included, so that its owner can
        // still recover the contents.
        EXPECT_EQ(ReadFile(copy), bytes);
      }
      // The status line must name the file exactly when a copy was made; a copy without a message
      // fails as well as a message without a copy.
      EXPECT_EQ(first.playStatus.find(c.file) != std::string::npos, expected.kept) << first.playStatus;

      // The next start finds the same file: it is kept once and reported once.
      App second(FolderLayoutForRoot(root.path().wstring()));
      second.LoadSettings();
      EXPECT_FALSE(fs::exists(config / (std::string(c.file) + ".damaged-2")));
      EXPECT_EQ(second.playStatus, "");

      // Every write the launcher makes leaves a file the next start reads as it is.
      EXPECT_TRUE(second.SaveAllSettings());
      SavePartnerEquipment(second.partnerEquipment, (config / "partner-equipment.ini").wstring());
      SavePartnerActiveState(second.partnerActive, (config / "partner-active.ini").wstring());
      App third(FolderLayoutForRoot(root.path().wstring()));
      third.LoadSettings();
      EXPECT_EQ(third.playStatus, "");
      // Rewriting changes nothing about the value: what the first start could read is still there,
      // and what it could not read is still the default.
      EXPECT_EQ(c.holdsValue(third), expected.valueRead);
      // A file written anew after its copy was kept holds none of the damaged lines.
      const std::string written = ReadFile(config / c.file);
      // The second condition leaves out a file that was not rewritten, as with
      // input-bindings.json, whose damaged text stays in place.
      if (expected.kept && written != bytes) {
        const std::vector<std::string> valid = TextLines(c.text), kept = TextLines(written);
        for (const std::string& line : TextLines(bytes)) {
          // A line that also stands in the good text may survive. From the cut launcher.ini
          // "language = de" may be written back, while "window_wi" must be gone.
          if (std::find(valid.begin(), valid.end(), line) != valid.end()) continue;
          EXPECT_EQ(std::find(kept.begin(), kept.end(), line), kept.end()) << testing::PrintToString(line);
        }
      }
      SetUiLanguage(0);
    }
  }
}

TEST_F(AppTest, AProfileListLockedByAnotherProgramIsNeverOverwritten) {
  WriteConfig("profiles.ini", kTwoProfiles);
  // Share mode 0 refuses other opens while the handle lives, so the App can neither read the list
  // nor replace it.
  const HANDLE lock = CreateFileW(Config("profiles.ini").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  Load();
  app.SaveAllSettings();
  // Released before the check, which has to open the file itself.
  CloseHandle(lock);
  ASSERT_EQ(app.profiles.size(), 1u);
  // The list could not be read, so the App runs with a profile of its own in memory while the two
  // stored ones stay untouched on disk.
  EXPECT_EQ(app.profiles[0].name, "Player 1");
  EXPECT_EQ(ReadFile(Config("profiles.ini")), kTwoProfiles);
}

TEST_F(AppTest, AConfigFolderThatCannotBeWrittenIsReportedAndTheRunKeepsItsProfile) {
  // A folder where the temporary file would go makes every write of the list fail.
  fs::create_directories(dir / "config" / "profiles.ini.tmp");
  SetUiLanguage(1);
  Load();
  ASSERT_EQ(app.profiles.size(), 1u);
  // Remembered so that the failed save, the later good save and the next start can all be held to
  // the same XUID.
  const std::string xuid = app.profiles[0].xuid;
  EXPECT_EQ(app.saveError, "profiles.ini");
  EXPECT_EQ(app.playStatus,
            "The profile cannot be saved (profiles.ini); it stays the same at every start of this installation.");

  // A repeated failure must report the file again and must not draw a new profile.
  EXPECT_FALSE(app.SaveAllSettings());
  EXPECT_EQ(app.saveError, "profiles.ini");
  ASSERT_EQ(app.profiles.size(), 1u);
  EXPECT_EQ(app.profiles[0].xuid, xuid);

  // Once the folder can be written, the run's profile is the one saved.
  fs::remove(dir / "config" / "profiles.ini.tmp");
  ASSERT_TRUE(app.SaveAllSettings());
  App next(FolderLayoutForRoot(dir.path().wstring()));
  next.LoadSettings();
  ASSERT_EQ(next.profiles.size(), 1u);
  EXPECT_EQ(next.profiles[0].xuid, xuid);
  EXPECT_TRUE(next.playStatus.empty());
}

// The XUID of player 1 after a start in `root`, the config folder made unwritable
// first when `writable` is false.
std::string XuidOfAStart(const fs::path& root, bool writable) {
  // A folder where the temporary file would go makes every write of the list fail.
  if (!writable) fs::create_directories(root / "config" / "profiles.ini.tmp");
  App app(FolderLayoutForRoot(root.wstring()));
  app.LoadSettings();
  SetUiLanguage(0);
  // Looked up through slot 1, as the game's player 1 is. If the slot names no profile the result
  // is empty, which fails the tests' check of the XUID's form.
  const PlayerProfile* player = FindProfile(app.profiles, app.settings.slot1);
  return player != nullptr ? player->xuid : "";
}

// A root of 230 characters puts config\partner-equipment.ini at 259, the longest path
// the profile functions read; past it, the start-up says so, and the file they cannot
// read there is not taken for damaged and kept aside.
TEST(AppLongRoot, ARootPastWhatTheProfileFunctionsReadIsNamedAndItsPartnerFileLeftAlone) {
  // The folder part "\config\" has 8 characters and the file name 21, so 230 + 8 + 21 = 259 is the
  // last length that can be read and 231 gives 260, one too many.
  for (const size_t length : {size_t{230}, size_t{231}}) {
    SCOPED_TRACE(length);
    TempDir dir;
    const FolderLayout folders = FolderLayoutForRoot(fixtures::PathOfLength(dir.path().wstring(), length));
    fs::create_directories(folders.config);
    WriteFile(ConfigFilePath(folders, L"launcher.ini"), "language=en\n");
    const std::wstring equipment = ConfigFilePath(folders, L"partner-equipment.ini");
    WriteFile(equipment, FormatPartnerEquipment({4026531841u, 0, 0}));
    App app(folders);
    app.LoadSettings();
    SetUiLanguage(0);
    // Checked for both lengths: a file that is merely out of reach must not be treated like a
    // damaged one.
    EXPECT_EQ(GetFileAttributesW((equipment + L".damaged").c_str()), INVALID_FILE_ATTRIBUTES);
    if (length == 230) {
      EXPECT_EQ(app.partnerEquipment.mask, 4026531841u);
      EXPECT_EQ(app.playStatus, "");
    } else {
      EXPECT_EQ(app.playStatus,
                "The installation folder's path is too long (231 characters, at most 230): the game start, the co-op "
                "server and the partner settings need Windows calls that take paths of up to 259 characters. Please "
                "move it to a folder with a shorter path.");
    }
  }
}

TEST(AppProfiles, WithoutAStoredProfileEachStartOfAnInstallationGivesTheSameXuid) {
  // Sixteen digits in all: B13, twelve free hexadecimal digits and an even last one.
  const std::regex xuidShape("B13[0-9A-F]{12}[02468ACE]");
  TempDir installation, other, writable;
  const std::string xuid = XuidOfAStart(installation.path(), false);
  EXPECT_TRUE(std::regex_match(xuid, xuidShape)) << xuid;
  // The list cannot be written in these starts, so equal XUIDs must be derived from the
  // installation rather than read back from a file.
  EXPECT_EQ(XuidOfAStart(installation.path(), false), xuid);
  EXPECT_EQ(XuidOfAStart(installation.path(), false), xuid);
  EXPECT_FALSE(fs::exists(installation / "config" / "profiles.ini"));

  const std::string otherXuid = XuidOfAStart(other.path(), false);
  EXPECT_TRUE(std::regex_match(otherXuid, xuidShape)) << otherXuid;
  // A second installation must get its own XUID, or its player would share an identity with the
  // first.
  EXPECT_NE(otherXuid, xuid);

  // Where the list can be stored, a new one is drawn at random.
  const std::string first = XuidOfAStart(writable.path(), true);
  // Removing the stored list makes the next start choose anew; otherwise it would read the first
  // XUID back.
  ASSERT_TRUE(fs::remove(writable / "config" / "profiles.ini"));
  const std::string second = XuidOfAStart(writable.path(), true);
  EXPECT_TRUE(std::regex_match(first, xuidShape)) << first;
  EXPECT_NE(first, second);
}

TEST_F(AppTest, AProfileListThatCannotBeReadIsReportedAsNotSaved) {
  WriteConfig("profiles.ini", kTwoProfiles);
  const HANDLE lock = CreateFileW(Config("profiles.ini").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  SetUiLanguage(1);
  Load();
  // A second start while the lock is still held: neither start can read the stored profiles, so
  // both have to arrive at the same substitute.
  App again(FolderLayoutForRoot(dir.path().wstring()));
  again.LoadSettings();
  CloseHandle(lock);
  EXPECT_EQ(app.playStatus,
            "The profile cannot be saved (profiles.ini); it stays the same at every start of this installation.");
  ASSERT_EQ(again.profiles.size(), 1u);
  EXPECT_EQ(again.profiles[0].xuid, app.profiles[0].xuid);
}

TEST_F(AppTest, ADamagedFileThatCannotBeKeptAsideIsReported) {
  const std::string garbage = "\x01\x02 not the fixes";
  WriteConfig("quality-of-life.ini", garbage);
  WriteConfig("native-mouse.json", "{\"radians_per_count\": ");
  // No number is left for another copy.
  WriteConfig("quality-of-life.ini.damaged-100", "an older copy");
  WriteConfig("native-mouse.json.damaged-100", "an older copy");
  SetUiLanguage(1);
  Load();
  // One message names both files, in the order in which they were found damaged, instead of the
  // second replacing the first.
  EXPECT_EQ(app.playStatus, "Damaged settings file could not be kept: quality-of-life.ini, native-mouse.json");
  // The quality-of-life file is then left as it is.
  EXPECT_FALSE(app.qolLoaded);
  // The save still succeeds: a document that was not loaded is left out of the writing and does
  // not count as a failure.
  ASSERT_TRUE(app.SaveAllSettings());
  EXPECT_EQ(ReadFile(Config("quality-of-life.ini")), garbage);
}

TEST_F(AppTest, EditBuffersTakeTheSavedTextsCutToTheirSize) {
  // 3 + 1100 + 4 = 1107 characters, so the cut at 1023 falls among the letters and drops the
  // ending. The address of 80 digits is cut to 63. Each limit leaves one place for the terminating
  // zero.
  const std::string longPath = "C:\\" + std::string(1100, 'i') + ".iso";
  const std::string longAddress(80, '1');
  WriteConfig("launcher.ini", "iso=" + longPath + "\njoin_ip=" + longAddress + "\n");
  Load();
  EXPECT_EQ(std::string(app.isoPathInput), longPath.substr(0, 1023));
  EXPECT_EQ(std::string(app.joinAddressInput), longAddress.substr(0, 63));
  // Saving takes the texts back from the edit buffers, so the settings and the file now hold the
  // cut forms too.
  ASSERT_TRUE(app.SaveAllSettings());
  EXPECT_EQ(app.settings.iso, Utf8ToWide(longPath.substr(0, 1023)));
  EXPECT_EQ(app.settings.join_ip, longAddress.substr(0, 63));
  EXPECT_NE(ReadFile(Config("launcher.ini")).find("iso = " + longPath.substr(0, 1023) + "\n"), std::string::npos);
}

TEST_F(AppTest, SavingWritesTheLoadedDocumentsAndTheFrameRateSwitch) {
  WriteConfig("quality-of-life.ini", "# fixes\r\ndialogzweig_fix = aus\r\nbildrate_60 = an\r\n");
  WriteConfig("input-bindings.json", "{\"language\": \"it\", \"extra\": [1, 2]}");
  // The launcher's own switch contradicts bildrate_60 in the other file, so the save has to decide
  // between them.
  WriteConfig("launcher.ini", "fps60=0\n");
  Load();
  ASSERT_TRUE(app.qolLoaded);
  ASSERT_TRUE(app.bindingsLoaded);
  ASSERT_TRUE(app.SaveAllSettings());
  // The launcher's switch wins: "an" becomes "aus" in that one line, while the comment, the other
  // switch and the CRLF line ends stay.
  EXPECT_EQ(ReadFile(Config("quality-of-life.ini")), "# fixes\r\ndialogzweig_fix = aus\r\nbildrate_60 = aus\r\n");
  EXPECT_EQ(ReadFile(Config("input-bindings.json")), FormatJson(app.inputBindings, 0));
  // A member the launcher does not know must survive being read and formatted anew.
  EXPECT_NE(ReadFile(Config("input-bindings.json")).find("\"extra\""), std::string::npos);
}

TEST_F(AppTest, ABrokenBindingsDocumentIsNeitherUsedNorWritten) {
  WriteConfig("input-bindings.json", "{\"language\": ");
  Load();
  EXPECT_FALSE(app.bindingsLoaded);
  EXPECT_TRUE(app.bindingsUnreadable);
  ASSERT_TRUE(app.SaveAllSettings());
  // The broken text stays where it is as well as in the copy, because there is no loaded document
  // to write in its place.
  EXPECT_EQ(ReadFile(Config("input-bindings.json")), "{\"language\": ");
  EXPECT_EQ(ReadFile(Config("input-bindings.json.damaged")), "{\"language\": ");
}

TEST_F(AppTest, OnlyABindingsDocumentThatExistsCountsAsUnreadable) {
  // No file exists yet, and that is not an unreadable document.
  Load();
  EXPECT_FALSE(app.bindingsUnreadable);
  // Empty text is not JSON, and an array is JSON but not the object expected; both set the flag.
  for (const char* text : {"", "[1, 2]"}) {
    WriteConfig("input-bindings.json", text);
    Load();
    EXPECT_FALSE(app.bindingsLoaded) << text;
    EXPECT_TRUE(app.bindingsUnreadable) << text;
  }
  // An empty object is enough to count as loaded, and the load must also clear the flag left by
  // the texts before it.
  WriteConfig("input-bindings.json", "{}");
  Load();
  EXPECT_TRUE(app.bindingsLoaded);
  EXPECT_FALSE(app.bindingsUnreadable);
}

TEST_F(AppTest, AFailedWriteIsReportedAndNotCountedAsSaved) {
  Load();
  // A folder where the temporary files would go makes both writes fail.
  fs::create_directories(dir / "config" / "launcher.ini.tmp");
  fs::create_directories(dir / "config" / "native-mouse.json.tmp");
  app.settingsDirty = true;
  EXPECT_FALSE(app.SaveAllSettings());
  // Both names appear, so a first failure must not stop the attempt at the next file.
  EXPECT_EQ(app.saveError, "launcher.ini, native-mouse.json");
  // The timer stays at 0, since the note about a finished save would be untrue; the changes stay
  // marked as unsaved for the next attempt.
  EXPECT_EQ(app.savedTimer, 0.0f);
  EXPECT_TRUE(app.settingsDirty);

  fs::remove(dir / "config" / "launcher.ini.tmp");
  fs::remove(dir / "config" / "native-mouse.json.tmp");
  EXPECT_TRUE(app.SaveAllSettings());
  EXPECT_TRUE(app.saveError.empty());
  EXPECT_FALSE(app.settingsDirty);
}

TEST_F(AppTest, AGameStartsOnlyWhenInstalledAndSlotOneNamesAProfile) {
  WriteConfig("profiles.ini", kTwoProfiles);
  Load();
  EXPECT_FALSE(app.CanStartGame());
  // Set by hand because the root holds no game; the profile condition can then be tested alone.
  app.gameInstalled = true;
  EXPECT_TRUE(app.CanStartGame());
  // Changed after the load, which would have repaired an unknown id to an existing profile.
  app.settings.slot1 = "pDELETED";
  EXPECT_FALSE(app.CanStartGame());
  app.settings.slot1.clear();
  EXPECT_FALSE(app.CanStartGame());
}

TEST_F(AppTest, AFailedGameStartShowsTheLaunchError) {
  Load();
  app.StartGame();
  EXPECT_EQ(app.playStatus, "Spiel konnte nicht gestartet werden (bin\\qz7_launcher.exe fehlt?).");
  EXPECT_EQ(app.gameProcesses.gameProcess, nullptr);
  // Loading does not create this file, so the settings were saved before the launch was tried, and
  // a failed launch does not undo that.
  EXPECT_TRUE(fs::exists(Config("launcher.ini")));
  // No process was started, so there is no ended game to report.
  EXPECT_FALSE(app.CollectEndedGame());
}

TEST(AppGame, FilesTheGameRewroteAreReadAgainWhenItHasEnded) {
  standins::StandinInstallation installation;
  installation.PlaceGameHost(1500);
  const FolderLayout& layout = installation.layout();
  App app(layout);
  app.LoadSettings();
  SetUiLanguage(1);
  app.StartGame();
  ASSERT_EQ(app.playStatus, "Game is running...");
  ASSERT_NE(app.gameProcesses.gameProcess, nullptr);
  // The process is still running, so nothing may be collected or read again yet.
  EXPECT_FALSE(app.CollectEndedGame());

  // What the host's port menu and the main module write while the game runs.
  NativeMouseSettings mouse;
  mouse.radians_per_count = 0.002;
  mouse.turret_invert_y = true;
  // Written while the App still holds the older values in memory, so the values checked after the
  // end can come only from a new read.
  ASSERT_TRUE(SaveNativeMouseJson(mouse, ConfigFilePath(layout, L"native-mouse.json")));
  ASSERT_TRUE(WriteFile(ConfigFilePath(layout, L"quality-of-life.ini"), "mg_ansage_fix = aus\r\n"));
  // Three different numbers, so that swapped fields would show: 11 is the mask, 22 the outfit and
  // 33 the tattoo.
  ASSERT_TRUE(SavePartnerEquipment({11, 22, 33}, ConfigFilePath(layout, L"partner-equipment.ini")));
  ASSERT_TRUE(SavePartnerActiveState({true, true}, ConfigFilePath(layout, L"partner-active.ini")));

  bool ended = false;
  // Polls up to 200 times at 50 milliseconds, about 10 seconds, so a process that hangs fails the
  // test instead of blocking it.
  for (int i = 0; i < 200 && !ended; ++i) {
    Sleep(50);
    ended = app.CollectEndedGame();
  }
  ASSERT_TRUE(ended);
  // Collecting the ended game also gives up its handle, which leaves the App ready for another
  // start.
  EXPECT_EQ(app.gameProcesses.gameProcess, nullptr);
  EXPECT_EQ(app.playStatus, "Game exited.");
  EXPECT_EQ(app.nativeMouse.radians_per_count, 0.002);
  EXPECT_TRUE(app.nativeMouse.turret_invert_y);
  EXPECT_TRUE(app.qolLoaded);
  // The file ended its line with CRLF, but the lines are held without their breaks.
  EXPECT_EQ(app.qolLines, QolLines{"mg_ansage_fix = aus"});
  EXPECT_EQ(app.partnerEquipment.mask, 11u);
  EXPECT_EQ(app.partnerEquipment.outfit, 22u);
  EXPECT_EQ(app.partnerEquipment.tattoo, 33u);
  EXPECT_TRUE(app.partnerActive.active);
  EXPECT_TRUE(app.partnerActive.bravo);

  // The next save keeps what the game wrote.
  ASSERT_TRUE(app.SaveAllSettings());
  NativeMouseSettings saved;
  ASSERT_TRUE(LoadNativeMouseJson(saved, ConfigFilePath(layout, L"native-mouse.json")));
  EXPECT_EQ(saved.radians_per_count, 0.002);
  // The game's line comes first and unchanged; the save adds the frame rate switch, which the
  // game's file did not have, from the launcher's own setting.
  EXPECT_EQ(ReadFile(ConfigFilePath(layout, L"quality-of-life.ini")), "mg_ansage_fix = aus\r\nbildrate_60 = aus\r\n");
  SetUiLanguage(0);
}

}  // namespace
