/*
 * Checks the UI runtime in two tests. The first opens a real window and runs its message loop on
 * the test's own thread, with the dialog's frame count as a clock: chosen frames queue a function,
 * post key messages and finally post the close that ends the loop. What the callbacks recorded is
 * compared after the loop has returned. The second needs no window and triggers key binds
 * directly.
 */
#include <gtest/gtest.h>
#include <imgui.h>
#include <rex/cvar.h>
#include <rex/ui.h>

#include <thread>

// Needs a display: runs under Xvfb.

namespace {

using rex::ui::ImGuiDialog;
using rex::ui::ImGuiDrawer;

class Recorder : public rex::ui::WindowListener, public rex::ui::WindowInputListener {
 public:
  void OnClosing(rex::ui::Window*) override { ++closings; }
  void OnKeyDown(int virtual_key) override { keys.push_back(virtual_key); }
  int closings = 0;
  std::vector<int> keys;
};

// Draws a texture and counts its frames; runs `each_frame` inside its OnDraw.
class CountingDialog : public ImGuiDialog {
 public:
  CountingDialog(ImGuiDrawer* drawer, std::function<void(int)> each_frame)
      : ImGuiDialog(drawer), each_frame_(std::move(each_frame)) {}
  void OnDraw(ImGuiIO& io) override {
    ++frames;
    display_width = io.DisplaySize.x;
    ImGui::Begin("counting");
    if (texture != nullptr) ImGui::Image(reinterpret_cast<ImTextureID>(texture), ImVec2(2, 2));
    ImGui::End();
    // The count is raised before this call, so the first frame passes 1.
    each_frame_(frames);
  }
  int frames = 0;
  float display_width = 0;
  rex::ui::ImmediateTexture* texture = nullptr;

 private:
  std::function<void(int)> each_frame_;
};

TEST(RuntimeWindow, DrawsDialogsAndRunsPostedFunctionsOnTheUIThread) {
  rex::ui::WindowedAppContext context;
  rex::ui::Window window(context, L"runtime ui test", 320, 200);
  ASSERT_TRUE(window.Open());
  Recorder recorder;
  window.AddListener(&recorder);
  window.AddInputListener(&recorder);
  int font_hooks = 0;
  ImGuiDrawer drawer(&window, [&](ImFontAtlas* atlas) {
    ++font_hooks;
    EXPECT_NE(atlas, nullptr);
  });
  // The hook has run once by the time the constructor returns, before any frame is drawn.
  EXPECT_EQ(font_hooks, 1);
  EXPECT_FALSE(drawer.HasDialogs());

  rex::ui::ImmediateDrawer immediate(&window);
  // Four bytes for each texel, so a 2 by 2 texture takes 2 * 2 * 4 = 16 bytes.
  const uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
  rex::ui::ImmediateTexturePtr texture = immediate.CreateTexture(2, 2, 1, false, pixels);
  ASSERT_NE(texture, nullptr);
  EXPECT_EQ(immediate.CreateTexture(0, 2, 1, false, pixels), nullptr);

  std::vector<std::string> order;
  bool posted_on_ui_thread = false;
  auto dialog = std::make_unique<CountingDialog>(&drawer, [&](int frame) {
    if (frame == 2) {
      order.push_back("draw 2");
      // Queued during frame 2, this must run before frame 3 draws, as the expected order shows.
      context.CallInUIThreadDeferred([&] { order.push_back("deferred after 2"); });
    }
    if (frame == 3) order.push_back("draw 3");
    if (frame == 5) {
      // Bit 30 of a key message's lParam says the key was already down, so of these two messages
      // only the first may reach the recorder.
      PostMessageW(window.hwnd(), WM_KEYDOWN, VK_F4, 0);
      PostMessageW(window.hwnd(), WM_KEYDOWN, VK_F4, 1 << 30);  // held: a repeat
    }
    if (frame == 8) PostMessageW(window.hwnd(), WM_CLOSE, 0, 0);
  });
  dialog->texture = texture.get();
  EXPECT_TRUE(drawer.HasDialogs());
  // The join comes before the loop starts, so a call from another thread must queue its function
  // and return; waiting for it to run would hang here.
  std::thread poster([&] { context.CallInUIThread([&] { posted_on_ui_thread = context.IsInUIThread(); }); });
  poster.join();

  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  EXPECT_TRUE(posted_on_ui_thread);
  EXPECT_EQ(order, (std::vector<std::string>{"draw 2", "deferred after 2", "draw 3"}));
  // More frames may be drawn before the close posted in frame 8 is handled, so the count is a
  // lower bound.
  EXPECT_GE(dialog->frames, 8);
  EXPECT_FLOAT_EQ(dialog->display_width, 320.0f);
  EXPECT_EQ(recorder.keys, std::vector<int>{VK_F4});
  EXPECT_EQ(recorder.closings, 1);
  EXPECT_FALSE(context.CallInUIThread([] {}));  // the loop has ended
  dialog.reset();
  EXPECT_FALSE(drawer.HasDialogs());
}

TEST(KeyBinds, RunTheCallbackOfTheBoundKey) {
  int presses = 0;
  rex::ui::RegisterBind("bind_test_only", "F9", "Test bind", [&] { ++presses; });
  EXPECT_TRUE(rex::ui::TriggerBinds(VK_F9));
  EXPECT_FALSE(rex::ui::TriggerBinds(VK_F8));
  rex::ui::UnregisterBind("bind_test_only");
  EXPECT_FALSE(rex::ui::TriggerBinds(VK_F9));
  EXPECT_EQ(presses, 1);

  // A bind's flag names its key when set.
  ASSERT_TRUE(rex::cvar::SetFlagByName("bind_console", "F8"));
  rex::ui::RegisterBind("bind_console", "Backtick", "Console", [&] { ++presses; });
  // The flag was set to F8 before registering, so the default key, Backtick (VK_OEM_3 on a US
  // layout), must not trigger.
  EXPECT_FALSE(rex::ui::TriggerBinds(VK_OEM_3));
  EXPECT_TRUE(rex::ui::TriggerBinds(VK_F8));
  rex::ui::RegisterBind("bind_letter", "Q", "Letter", [&] { ++presses; });
  EXPECT_TRUE(rex::ui::TriggerBinds('Q'));
  // One press from F9, one from F8 and one from Q; triggers that returned false added none.
  EXPECT_EQ(presses, 3);
}

}  // namespace
