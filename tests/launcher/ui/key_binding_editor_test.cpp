/*
 * Feeds PollKeyCapture one set of pressed key codes per call through the fake desktop and reads
 * the outcome from App: the bindings document, the message and the capture fields. Start sets
 * those fields as for a new capture; a set without keys then arms it, and a later one stores a
 * key, refuses it or cancels. The prefix of the target selects the group in the document, "kb:"
 * for "keybinds" and "hk:" for "hotkeys".
 */
#include "ui/key_binding_editor.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app/app.h"
#include "fake_desktop.h"
#include "fixtures/temp_dir.h"
#include "text/ui_text.h"

namespace {

// Windows virtual key codes. Letters and digits have their character as code, so the tests write
// 'W' or '7' directly.
constexpr int kShift = 16, kCtrl = 17, kAlt = 18, kEscape = 27;

// No window stands behind this value; it only has to equal the one the fake desktop reports as
// being in front.
const HWND kLauncherWindow = reinterpret_cast<HWND>(0x5150);

// A running key capture on an App with a loaded bindings document, fed one set of
// pressed keys per frame.
class KeyCaptureTest : public testing::Test {
 protected:
  KeyCaptureTest() {
    SetUiLanguage(1);
    app.window = kLauncherWindow;
    app.bindingsLoaded = true;
    // The document starts as an empty object, so groups and members can be added without a file
    // being loaded.
    app.inputBindings.type = JsonType::Object;
    desktop.SetForegroundWindow(kLauncherWindow);
  }
  // The language is not part of App and would otherwise carry over into the next test.
  ~KeyCaptureTest() override { SetUiLanguage(0); }

  // What "Change" (or "+") starts.
  void Start(std::string_view target, bool append = false) {
    app.captureTarget = std::string(target);
    app.captureAppend = append;
    // Not armed yet: the first set of keys has to be empty, which is why most sequences begin with
    // {}.
    app.captureArmed = false;
    app.captureHotkey = target.starts_with("hk:");
    app.captureLastKey = 0;
  }
  void Frames(const std::vector<std::set<int>>& frames) {
    for (const std::set<int>& keys : frames) {
      // The keys must be set before the poll that is to see them. {{}, {'W'}} is two polls: the
      // first arms, the second binds W.
      desktop.SetKeysDown(keys);
      PollKeyCapture(app);
    }
  }
  void SetKeys(const char* button, const char* keys) {
    SetMember(GetOrAddObject(app.inputBindings, "keybinds"), button, MakeStringValue(keys));
  }
  // The stored text, or "<none>".
  std::string Stored(const char* group, const char* name) const {
    const JsonValue* object = FindMember(app.inputBindings, group);
    const JsonValue* member = object != nullptr ? FindMember(*object, name) : nullptr;
    return member != nullptr && member->type == JsonType::String ? member->stringValue : "<none>";
  }

  // Declared before app, whose initializer already needs the path, and destroyed after it.
  fixtures::TempDir dir;
  App app{FolderLayoutForRoot(dir.path().wstring())};
  FakeDesktop desktop;
};

TEST_F(KeyCaptureTest, ButtonCapturesWriteTheModifiersInTheirOrder) {
  struct Case {
    const char* name;
    std::vector<std::set<int>> frames;  // the first one arms the capture
    const char* stored;
  };
  // A modifier alone leaves the capture waiting: in {kShift}, {kShift, 'W'} the first set stores
  // nothing and the second gives "Shift+W". Of two ordinary keys the lower code wins, 65 for A
  // before 90 for Z.
  const Case cases[] = {
      {"W with Shift", {{}, {kShift, 'W'}}, "Shift+W"},
      {"Q with all three", {{}, {kShift, kCtrl, kAlt, 'Q'}}, "Ctrl+Alt+Shift+Q"},
      {"Shift held before W", {{}, {kShift}, {kShift, 'W'}}, "Shift+W"},
      {"Shift pressed and released", {{}, {kShift}, {kShift}, {}}, "Shift"},
      {"the left mouse button", {{}, {1}}, "LMB"},
      {"lower code first", {{}, {'Z', 'A'}}, "A"},
  };
  for (const Case& c : cases) {
    // Empties the document, so a value from the previous case cannot pass for this one's.
    app.inputBindings.members.clear();
    Start("kb:a");
    Frames(c.frames);
    EXPECT_EQ(Stored("keybinds", "a"), c.stored) << c.name;
    EXPECT_TRUE(app.captureTarget.empty()) << c.name;
    EXPECT_TRUE(app.settingsDirty) << c.name;
    app.settingsDirty = false;
  }
}

TEST_F(KeyCaptureTest, ALoneModifierIsBoundOnlyOnceReleased) {
  Start("kb:b");
  Frames({{}, {kCtrl}, {kCtrl}});
  EXPECT_EQ(app.captureTarget, "kb:b");
  // The modifier is remembered across frames, so that the following empty set can bind it.
  EXPECT_EQ(app.captureLastKey, kCtrl);
  EXPECT_EQ(Stored("keybinds", "b"), "<none>");
  Frames({{}});
  EXPECT_EQ(Stored("keybinds", "b"), "Ctrl");
}

TEST_F(KeyCaptureTest, AKeyHeldWhenTheCaptureStartsCountsOnlyAfterAllWereReleased) {
  Start("kb:x");
  // W is down from the start, so neither poll arms the capture or binds it. The empty set arms
  // without storing, and E is the first key to count.
  Frames({{'W'}, {'W'}});
  EXPECT_FALSE(app.captureArmed);
  EXPECT_EQ(Stored("keybinds", "x"), "<none>");
  Frames({{}});
  EXPECT_TRUE(app.captureArmed);
  Frames({{'E'}});
  EXPECT_EQ(Stored("keybinds", "x"), "E");
}

TEST_F(KeyCaptureTest, AddingAppendsToTheListAndChangingReplacesIt) {
  struct Case {
    const char* before;  // null: no member
    bool append;
    int key;
    const char* stored;
  };
  // An empty text counts like a missing member: the key is added without a leading comma. A key
  // already in the list is added again, giving "E,E".
  const Case cases[] = {
      {"Q", true, 'E', "Q,E"},  {nullptr, true, 'E', "E"}, {"", true, 'E', "E"},
      {"Q,E", false, 'R', "R"}, {"E", true, 'E', "E,E"},
  };
  for (const Case& c : cases) {
    app.inputBindings.members.clear();
    if (c.before != nullptr) SetKeys("y", c.before);
    Start("kb:y", c.append);
    Frames({{}, {c.key}});
    EXPECT_EQ(Stored("keybinds", "y"), c.stored) << (c.before ? c.before : "none") << " " << c.append;
  }
}

TEST_F(KeyCaptureTest, AKeyTheHostAlreadyUsesIsStoredWithANote) {
  Start("kb:start");
  // Code 112 is F1. The clash yields a note but does not keep the key from being stored.
  Frames({{}, {112}});
  EXPECT_EQ(Stored("keybinds", "start"), "F1");
  EXPECT_EQ(app.captureMessage, "Note, key already used: split screen: switch keyboard player");

  Start("kb:start");
  Frames({{}, {kCtrl, 112}});
  EXPECT_EQ(Stored("keybinds", "start"), "Ctrl+F1");
  // The note belongs to plain F1, not to the combination. Start leaves captureMessage alone, so
  // the capture itself has removed the earlier note.
  EXPECT_EQ(app.captureMessage, "");

  SetUiLanguage(0);
  Start("hk:port_menu");
  Frames({{}, {123}});
  EXPECT_EQ(Stored("hotkeys", "port_menu"), "F12");
  EXPECT_EQ(app.captureMessage, "Achtung, Taste ist schon belegt: Fehlerstelle markieren");
}

TEST_F(KeyCaptureTest, HotkeysTakeOnlySingleKeys) {
  struct Case {
    std::set<int> keys;
    const char* name;
    bool accepted;
  };
  // For an accepted key the name is also the text expected in the document; for a refused one it
  // only labels a failure. G passes alone but not together with Ctrl.
  const Case cases[] = {
      {{116}, "F5", true},           {{'G'}, "G", true},          {{'7'}, "7", true},
      {{45}, "Insert", true},        {{99}, "Numpad3", true},     {{145}, "ScrollLock", true},
      {{121}, "F10", true},          {{kShift}, "Shift", false},  {{37}, "Left", false},
      {{107}, "NumpadPlus", false},  {{186}, "Semicolon", false}, {{1}, "LMB", false},
      {{kCtrl, 'G'}, "Ctrl", false},
  };
  for (const Case& c : cases) {
    app.inputBindings.members.clear();
    // Start does not clear the message, so a refusal from the case before would otherwise still
    // stand here.
    app.captureMessage.clear();
    Start("hk:bravo_mode");
    Frames({{}, c.keys});
    // A refusal ends the capture too; the user has to start it again to try another key.
    EXPECT_TRUE(app.captureTarget.empty()) << c.name;
    if (c.accepted) {
      EXPECT_EQ(Stored("hotkeys", "bravo_mode"), c.name);
      EXPECT_EQ(app.captureMessage, "") << c.name;
    } else {
      EXPECT_EQ(Stored("hotkeys", "bravo_mode"), "<none>") << c.name;
      EXPECT_EQ(app.captureMessage, "This key does not work here (single keys like F5, G, 7, Insert only).") << c.name;
    }
    EXPECT_TRUE(app.settingsDirty);
  }
}

TEST_F(KeyCaptureTest, EscapeCancelsWithoutTouchingTheDocumentOrTheMessage) {
  SetKeys("a", "Q");
  app.captureMessage = "earlier note";
  Start("kb:a");
  // W alone would have been bound at this point, so Escape has to be looked at before other keys.
  Frames({{}, {kEscape, 'W'}});
  EXPECT_TRUE(app.captureTarget.empty());
  EXPECT_EQ(Stored("keybinds", "a"), "Q");
  EXPECT_EQ(app.captureMessage, "earlier note");
  EXPECT_FALSE(app.settingsDirty);
}

TEST_F(KeyCaptureTest, NothingHappensWhileAnotherWindowIsInFront) {
  Start("kb:a");
  desktop.SetForegroundWindow(nullptr);
  // In the background even the empty set does not arm the capture. Once armed, it stays so while
  // another window is in front, and the same W that was ignored there is bound after the return.
  Frames({{}, {'W'}});
  EXPECT_FALSE(app.captureArmed);
  desktop.SetForegroundWindow(kLauncherWindow);
  Frames({{}});
  EXPECT_TRUE(app.captureArmed);
  desktop.SetForegroundWindow(nullptr);
  Frames({{'W'}});
  EXPECT_EQ(app.captureTarget, "kb:a");
  desktop.SetForegroundWindow(kLauncherWindow);
  Frames({{'W'}});
  EXPECT_EQ(Stored("keybinds", "a"), "W");
}

TEST(HotkeyActionLabel, OnlyWholeNamesOfTheHostsFixedKeys) {
  SetUiLanguage(1);
  EXPECT_STREQ(HotkeyActionLabel("Backtick"), "console");
  EXPECT_STREQ(HotkeyActionLabel("F7"), "achievements");
  // The whole name is compared: F1 with a modifier is a different key, and null means that the
  // host has no fixed action for it.
  EXPECT_EQ(HotkeyActionLabel("Ctrl+F1"), nullptr);
  EXPECT_EQ(HotkeyActionLabel("F4"), nullptr);
  // Checks the second language and also leaves it set, as the fixture above does.
  SetUiLanguage(0);
  EXPECT_STREQ(HotkeyActionLabel("F2"), "Maus direkt / Stick-Modus");
}

}  // namespace
