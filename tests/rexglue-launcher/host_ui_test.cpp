#include <gtest/gtest.h>
#include <imgui.h>
#include <rex/input.h>
#include <rex/ui.h>
#include <windows.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "drawer_input_state.h"
#include "port_menu.h"
#include "qz7_launcher_app.h"
#include "status_overlay.h"

// The port menu's controller and the status overlay in a real window (under Xvfb):
// frames are drawn by the UI loop, and each test's steps run on the UI thread at the
// frames it names. The menu test thread and the overlay's poller sleep through the
// fake sleeps, which the tests let pass.

namespace {

namespace fs = std::filesystem;

// Runs its steps on the UI thread, one per frame in order; a step that answers false
// runs again in the next frame (at most 3000 frames in all). The loop ends after the
// last step unless the script is told to keep it running.
class Script : public rex::ui::ImGuiDialog {
 public:
  using Step = std::function<bool()>;
  Script(rex::ui::ImGuiDrawer* drawer, rex::ui::WindowedAppContext& context, std::vector<Step> steps,
         bool ends_loop = true)
      : ImGuiDialog(drawer), context_(context), steps_(std::move(steps)), ends_loop_(ends_loop) {}
  void OnDraw(ImGuiIO&) override {
    if (next_ < steps_.size() && steps_[next_]()) ++next_;
    if (ends_loop_ && (next_ == steps_.size() || ++frames_ > 3000)) {
      EXPECT_EQ(next_, steps_.size()) << "the script did not finish";
      context_.QuitFromUIThread();
    }
  }

 private:
  rex::ui::WindowedAppContext& context_;
  std::vector<Step> steps_;
  bool ends_loop_;
  size_t next_ = 0;
  int frames_ = 0;
};

// A step that does `action` and moves on.
Script::Step Do(std::function<void()> action) {
  return [action] {
    action();
    return true;
  };
}

fs::path TestFolder() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return fs::path(path).parent_path();
}

class HostUi : public testing::Test {
 protected:
  HostUi() {
    SetEnvironmentVariableW(L"QZ7_PORT_MENU", L"1");
    EXPECT_TRUE(opened);
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1);
  }
  ~HostUi() override {
    rex::ui::UnregisterBind("bind_port_menu");
    SetEnvironmentVariableW(L"QZ7_PORT_MENU", nullptr);
  }

  void Run(std::vector<Script::Step> steps) {
    Script script(&drawer, context, std::move(steps));
    context.RunMainMessageLoop();
  }
  // Escape down at the next frame's start, so the menu window sees it pressed.
  static void PressEscape(bool down) { ImGui::GetIO().KeysDown[VK_ESCAPE] = down; }

  rex::ui::WindowedAppContext context;
  rex::ui::Window window{context, L"host ui test", 1280, 720};
  bool opened = window.Open();
  rex::ui::ImGuiDrawer drawer{&window, nullptr};
  rex::ui::ImmediateDrawer immediate{&window};
  rex::input::InputSystem input;
};

TEST_F(HostUi, MenuOpensAndClosesOnEveryPathAndAnOldCloseLeavesANewMenu) {
  qz7menu::Controller controller;
  controller.Start(&drawer, &context, &immediate);
  ASSERT_TRUE(controller.started());
  controller.HookInput(&input);
  EXPECT_TRUE(input.IsActive());
  const auto expect = [&](bool open, const char* when) {
    EXPECT_EQ(controller.is_open(), open) << when;
    EXPECT_EQ(controller.menu() != nullptr, open) << when;
    if (open) {
      EXPECT_FALSE(input.IsActive()) << when;
    }
  };
  qz7menu::Menu* kept = nullptr;
  std::unique_ptr<Script> late;  // drawn after the menu it races with
  Run({
      Do([&] {
        EXPECT_TRUE(rex::ui::TriggerBinds(VK_F4));
        expect(true, "F4 opens");
      }),
      Do([&] {
        rex::ui::TriggerBinds(VK_F4);
        expect(false, "F4 closes at once");
      }),
      Do([&] { rex::ui::TriggerBinds(VK_F4); }),
      Do([&] { PressEscape(true); }),
      Do([&] {
        PressEscape(false);
        expect(true, "Escape closes after the frame");
      }),
      Do([&] {
        expect(false, "closed by Escape");
        rex::ui::TriggerBinds(VK_F4);
        late = std::make_unique<Script>(
            &drawer, context,
            std::vector<Script::Step>{Do([] {}), Do([&] {
                                        // The menu drawn before this step has just posted its
                                        // close; F4, F4 replace it before that close runs.
                                        rex::ui::TriggerBinds(VK_F4);
                                        rex::ui::TriggerBinds(VK_F4);
                                        kept = controller.menu();
                                        PressEscape(false);
                                      })},
            false);
      }),
      Do([&] { PressEscape(true); }),
      Do([] {}),
      Do([&] {
        expect(true, "the old menu's close leaves the new one");
        EXPECT_EQ(controller.menu(), kept);
        late.reset();
        rex::ui::TriggerBinds(VK_F4);
        expect(false, "F4 closes the new one");
      }),
      [&] { return input.IsActive(); },
  });
  controller.Shutdown();
  EXPECT_TRUE(input.IsActive());
}

// A dialog of the drawer that is not the host's, as the framework's own are: a small
// window in the top-right corner.
class FrameworkDialog : public rex::ui::ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  void OnDraw(ImGuiIO& io) override {
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 16.0f, 16.0f), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::Begin("framework dialog", nullptr, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::TextUnformatted("not the host's");
    ImGui::End();
  }
};

// The menu closes while the mouse is over it and a dialog of the framework stays open:
// no dialog of the host draws any more, and yet the game gets its input back.
TEST_F(HostUi, InputResumesWhenTheMenuClosesUnderTheMouseBesideAFrameworkDialog) {
  qz7menu::Controller controller;
  controller.Start(&drawer, &context, &immediate);
  controller.HookInput(&input);
  FrameworkDialog framework(&drawer);
  POINT centre{640, 360};  // the menu window's centre
  ClientToScreen(window.hwnd(), &centre);
  Run({
      Do([&] {
        rex::ui::TriggerBinds(VK_F4);
        SetCursorPos(centre.x, centre.y);
      }),
      [] { return ImGui::GetIO().WantCaptureMouse; },
      Do([&] {
        EXPECT_FALSE(input.IsActive());
        PressEscape(true);
      }),
      Do([&] { PressEscape(false); }),
      [&] { return !controller.is_open(); },
      [&] { return input.IsActive(); },
  });
  controller.Shutdown();
}

TEST_F(HostUi, TheFilterIsAskedFromTheInputThreadWhileFramesAreDrawn) {
  fixtures::LogCapture log;
  qz7menu::Controller controller;
  controller.Start(&drawer, &context, &immediate);
  controller.HookInput(&input);
  input.StartPolling();
  Run({
      Do([&] { rex::ui::TriggerBinds(VK_F4); }),
      [&] { return log.Contains("Input active: false"); },
      Do([&] { rex::ui::TriggerBinds(VK_F4); }),
      [&] { return log.Contains("Input active: true"); },
  });
  input.StopPolling();
  controller.Shutdown();
}

TEST_F(HostUi, TheFilterIsInstalledOnlyWithAnInputSystemAndAStartedMenu) {
  struct Case {
    bool started;
    bool menu_on_at_hook;
    bool with_input;
    bool installed;
  };
  const Case cases[] = {{true, true, true, true},
                        {false, true, true, false},
                        {true, false, true, false},
                        {true, true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "started " << c.started << ", menu on " << c.menu_on_at_hook << ", input "
                                    << c.with_input);
    // A filter of the test's own that holds input back; the menu's would let it through.
    input.SetActiveCallback([] { return false; });
    qz7menu::Controller controller;
    if (c.started) controller.Start(&drawer, &context, &immediate);
    ASSERT_EQ(controller.started(), c.started);
    SetEnvironmentVariableW(L"QZ7_PORT_MENU", c.menu_on_at_hook ? L"1" : nullptr);
    HookGameInput(controller, c.with_input ? &input : nullptr);
    SetEnvironmentVariableW(L"QZ7_PORT_MENU", L"1");
    EXPECT_EQ(input.IsActive(), c.installed);
    if (c.installed) {
      rex::ui::TriggerBinds(VK_F4);
      EXPECT_TRUE(controller.is_open());
      EXPECT_FALSE(input.IsActive());
    }
    controller.Shutdown();
    rex::ui::UnregisterBind("bind_port_menu");
  }
  input.SetActiveCallback(nullptr);
}

TEST_F(HostUi, TheTestThreadOpensTheMenuAfterItsSleep) {
  const uint64_t sleeps = fixtures::FakeSleep::Started();
  SetEnvironmentVariableW(L"QZ7_PORT_MENU_TEST", L"3");
  qz7menu::Controller controller;
  controller.Start(&drawer, &context, &immediate);
  SetEnvironmentVariableW(L"QZ7_PORT_MENU_TEST", nullptr);
  ASSERT_TRUE(fixtures::FakeSleep::AwaitStarted(sleeps + 1));
  EXPECT_EQ(fixtures::FakeSleep::Lengths().back(), 3000u);
  EXPECT_FALSE(controller.is_open());
  Run({
      Do([] { fixtures::FakeSleep::Allow(1); }),
      [&] { return controller.is_open(); },
  });
  EXPECT_NE(controller.menu(), nullptr);
  controller.Shutdown();
}

// A process of its own: the poller's sleeps are the only ones.
TEST_F(HostUi, OverlayPollerPostsOnlyChangesOfWhatItSaw) {
  fixtures::TempDir dir;
  const fs::path state = dir / "state.txt";
  SetEnvironmentVariableW(L"QZ7_STANDIN_MAIN_STATE", state.wstring().c_str());
  const auto write = [&](int visible) {
    ASSERT_TRUE(fixtures::WriteFile(state, "visible=" + std::to_string(visible) + "\nbravo=2\nbravo_key=F9\n"));
  };
  uint64_t polls = fixtures::FakeSleep::Started();
  Qz7StatusOverlayController controller;
  controller.Start(&drawer, &context);
  // Lets one poll run; the step after it sees what that poll posted.
  const auto poll = [&] {
    fixtures::FakeSleep::Allow(1);
    ++polls;
  };
  const Script::Step polled = [&] { return fixtures::FakeSleep::Started() >= polls + 1; };
  const Qz7StatusOverlay* shown = nullptr;
  // Whether the last poll left an overlay, then the next state and its poll.
  const auto shown_then = [&](bool present, int next) {
    return Do([&, present, next] {
      EXPECT_EQ(controller.overlay() != nullptr, present);
      write(next);
      poll();
    });
  };
  Run({
      [&] { return fixtures::FakeSleep::Started() >= polls + 1; },
      Do(poll),
      polled,
      Do([&] {
        EXPECT_EQ(controller.overlay(), nullptr) << "no main module";
        write(1);
        const fs::path dll = TestFolder() / "standins" / "main-module" / "qz7_main_native.dll";
        ASSERT_NE(LoadLibraryW(dll.wstring().c_str()), nullptr);
        poll();
      }),
      polled,
      shown_then(true, 0),
      polled,
      shown_then(false, 1),
      polled,
      Do([&] {
        shown = controller.overlay();
        EXPECT_NE(shown, nullptr);
        write(0);
        write(1);  // off and on again between two polls
        poll();
      }),
      polled,
      Do([] {}),
      Do([&] {
        EXPECT_EQ(controller.overlay(), shown) << "the poller never saw it off";
        write(0);
        poll();
      }),
      polled,
      Do([&] {
        EXPECT_EQ(controller.overlay(), nullptr);
        // The poller sees it on again, but its post finds the stop flag set.
        write(1);
        fixtures::FakeSleep::Allow(1000);
        controller.Stop(false);
      }),
      Do([] {}),
      Do([&] { EXPECT_EQ(controller.overlay(), nullptr); }),
  });
}

}  // namespace
