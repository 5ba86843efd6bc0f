/*
 * Draws single widgets in a window of their own and checks the text, identities or presses that
 * result. Frames have a fixed length, so delays are tested by counting them, and a change of input
 * or state shows in the frame drawn after it. Each test, and each case of the settled button,
 * starts with a fresh headless::Ui, so no hover time, item position or clash carries over.
 */
#include "ui/imgui_compat.h"

#include <gtest/gtest.h>

#include "app/app.h"
#include "headless_ui.h"
#include "text/ui_text.h"
#include "ui/ui_widgets.h"

namespace {

// Draws `body` inside one full-display window.
headless::Ui::Draw InWindow(std::function<void()> body) {
  // The body is copied into the returned function, which may be drawn many times; whatever it
  // captures by reference must outlive those frames. A return inside the body still reaches End,
  // which Begin requires.
  return [body] {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(900, 700));
    ImGui::Begin("##test", nullptr, ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings);
    body();
    ImGui::End();
  };
}

TEST(SeparatorWithText, ShowsItsTextWithoutTheHiddenPart) {
  headless::Ui ui;
  ui.Frame(InWindow([] { SeparatorWithText("Devices##devices"); }));
  EXPECT_TRUE(ui.ShowsText("Devices"));
  EXPECT_FALSE(ui.ShowsText("##devices"));
}

TEST(ShortDelayTooltip, ShowsAfterTheShortDelaySharedBetweenItems) {
  headless::Ui ui;
  const auto draw = InWindow([] {
    ImGui::Button("first");
    ShortDelayTooltip("first tip", 300.0f);
    ImGui::Button("second");
    ShortDelayTooltip("second tip", 300.0f);
  });
  ui.Frame(draw);
  ASSERT_TRUE(ui.Hover("first", draw));  // frames are 0.05 s apart
  EXPECT_FALSE(ui.ShowsText("first tip"));
  // Together with the hover frame these make three frames on the item, still too few; the next two
  // make five, and the tip shows. The delay is thereby bracketed, not pinned to one value.
  ui.Frames(2, draw);
  EXPECT_FALSE(ui.ShowsText("first tip"));
  ui.Frames(2, draw);
  EXPECT_TRUE(ui.ShowsText("first tip"));

  // Straight on to the next item: no new wait.
  ASSERT_TRUE(ui.Hover("second", draw));
  // Two frames on the second item suffice, although three were too few for the first: the wait
  // already served is shared.
  ui.Frame(draw);
  EXPECT_TRUE(ui.ShowsText("second tip"));
  EXPECT_FALSE(ui.ShowsText("first tip"));

  // Away long enough: the wait starts again.
  for (int i = 0; i < 5; ++i) ui.MoveMouseAway(draw);
  ASSERT_TRUE(ui.Hover("first", draw));
  ui.Frame(draw);
  EXPECT_FALSE(ui.ShowsText("first tip"));
}

TEST(ImageButtonWithId, TheIdentityComesFromTheTextNotTheTexture) {
  headless::Ui ui;
  // Any value will do as a texture, since no renderer ever draws it. Both buttons get the same
  // one, which leaves the pushed 1 and 2 to tell them apart.
  const auto texture = reinterpret_cast<ImTextureID>(static_cast<intptr_t>(7));
  ui.Frame(InWindow([texture] {
    ImGui::PushID(1);
    ImageButtonWithId("##g", texture, ImVec2(40, 40));
    ImGui::PopID();
    ImGui::PushID(2);
    ImageButtonWithId("##g", texture, ImVec2(40, 40));
    ImGui::PopID();
  }));
  EXPECT_TRUE(ui.clashes().empty());

  // The same identity twice is what the headless frames report as a clash.
  ui.Frame(InWindow([texture] {
    ImageButtonWithId("##g", texture, ImVec2(40, 40));
    ImageButtonWithId("##g", texture, ImVec2(40, 40));
  }));
  // The first add is no clash, the second is, hence one entry. The list keeps growing over the
  // frames, so the case without a clash has to come first.
  EXPECT_EQ(ui.clashes().size(), 1u);
}

TEST(DrawSaveResult, SavedOnlyAfterASaveThatWroteEverything) {
  SetUiLanguage(1);
  App app(FolderLayoutForRoot(L"C:\\unused"));
  headless::Ui ui;
  // App is captured by reference, so each change below shows in the next frame.
  const auto draw = InWindow([&app] { DrawSaveResult(app); });
  ui.Frame(draw);
  EXPECT_TRUE(ui.ShowsText("Applies from the next game start."));
  app.savedTimer = 2.5f;
  ui.Frame(draw);
  EXPECT_TRUE(ui.ShowsText("Saved."));
  // The test leaves savedTimer set, so the error text has to win over "Saved."
  app.saveError = "launcher.ini, native-mouse.json";
  ui.Frame(draw);
  EXPECT_TRUE(ui.ShowsText("Not saved: launcher.ini, native-mouse.json"));
  EXPECT_FALSE(ui.ShowsText("Saved."));
  SetUiLanguage(0);
  ui.Frame(draw);
  EXPECT_TRUE(ui.ShowsText("Nicht gespeichert: launcher.ini"));
}

// A settled button "B" that the test shows, hides for a frame or moves.
struct SettledScene {
  ImVec2 place{40.0f, 60.0f};
  bool shown = true;
  // Counted down by the draw function, which leaves the button out of that many frames.
  int hiddenFrames = 0;
  int presses = 0;
};

void Show(SettledScene& scene) { scene.shown = true; }
void Stay(SettledScene&) {}
// The pointer rests on the centre of an 80 x 30 button and is still inside after one pixel, so a
// refused press is due to the move, not to a miss.
void MoveOnePixel(SettledScene& scene) { scene.place.y += 1.0f; }
void HideOneFrame(SettledScene& scene) { scene.hiddenFrames = 1; }

TEST(SettledButton, TakesOnlyAPressThatBeganAfterItHadStoodAtItsPlaceForTheSettleMoment) {
  constexpr int kPressedBefore = -1;  // pressed before the change, released after it
  struct Case {
    const char* name;
    bool shownBefore;
    void (*change)(SettledScene&);
    // Four frames drawn after the button appears put the press 4 x 0.05 = 0.2 s after its first
    // frame, below 0.25 s; six give 0.3 s and the press counts.
    int pressFrame;  // frames drawn after the change before the frame that sees the press
    int presses;
  };
  // Frames are 0.05 s apart; the settle moment is 0.25 s.
  const Case cases[] = {
      {"stands", true, Stay, 0, 1},
      {"stands while held", true, Stay, kPressedBefore, 1},
      {"appears in the frame of the press", false, Show, 0, 0},
      {"appears 0.2 s before the press", false, Show, 4, 0},
      {"appears 0.3 s before the press", false, Show, 6, 1},
      {"moves a pixel", true, MoveOnePixel, 1, 0},
      {"moves a pixel while held", true, MoveOnePixel, kPressedBefore, 0},
      {"comes back to its place after a frame", true, HideOneFrame, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    headless::Ui ui;
    SettledScene scene;
    const auto draw = InWindow([&scene] {
      if (scene.hiddenFrames > 0) {
        --scene.hiddenFrames;
        return;
      }
      if (!scene.shown) return;
      ImGui::SetCursorScreenPos(scene.place);
      if (SettledButton("B", ImVec2(80.0f, 30.0f))) ++scene.presses;
    });
    // Eight frames are 0.4 s, longer than the settle moment, so the button has settled before the
    // case begins.
    ui.Frames(8, draw);
    ui.PutMouse(ImVec2(scene.place.x + 40.0f, scene.place.y + 15.0f));
    scene.shown = c.shownBefore;
    ui.Frames(8, draw);
    if (c.pressFrame == kPressedBefore) {
      ui.HoldMouseButton(true);
      ui.Frame(draw);
      c.change(scene);
      ui.Frames(2, draw);
    } else {
      c.change(scene);
      ui.Frames(c.pressFrame, draw);
      ui.HoldMouseButton(true);
      ui.Frame(draw);
    }
    // Without this, cases that expect no press would also pass with no button drawn.
    ASSERT_TRUE(ui.Shows("B"));
    ui.HoldMouseButton(false);
    ui.Frame(draw);
    EXPECT_EQ(scene.presses, c.presses);
  }
}

}  // namespace
