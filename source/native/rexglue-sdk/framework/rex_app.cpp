/*
 * Starts the program, runs its window and ends it. The entry point creates the application,
 * initialises it, runs the message loop and tears it down. Initialisation goes from flags and
 * logging to the window, input and overlays, then to the runtime, and stops at the first step that
 * fails. There are two ways out: the teardown after the message loop, and the window's close,
 * which ends the process on the spot.
 */
#include "rex/app.h"

#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <imgui.h>

#include <cstdlib>

#include "rex/cvar.h"
#include "rex/logging.h"
#include "toolkit/abort_claim.h"
#include "util.h"

namespace rex {
namespace {

constexpr char kEntryImagePath[] = "game:\\default.xex";

// The folder of the program; none when its path cannot be read.
std::optional<std::filesystem::path> ExecutableFolder() {
  const std::optional<std::filesystem::path> path = util::ExecutablePath();
  if (!path) return std::nullopt;
  return path->parent_path();
}

std::vector<std::wstring> CommandLineArguments() {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> result;
  // Starts at 1 because argument 0 is the program itself. The strings are copied since the single
  // LocalFree below releases the array and its text together.
  for (int i = 1; i < count; ++i) result.emplace_back(arguments[i]);
  LocalFree(arguments);
  return result;
}

// Text that is not a number, or an unknown flag's empty text, gives 0.
int IntFlag(std::string_view name) { return std::atoi(cvar::GetFlagByName(name).c_str()); }

// Widened first because a path built from narrow text on Windows would be read in the system code
// page, which breaks non-ASCII folders.
std::filesystem::path PathFlag(std::string_view name) { return util::Utf8ToWide(cvar::GetFlagByName(name)); }

// Text logged before InitLogging has run is dropped, as there is no logger yet. It is passed as an
// argument, so braces in it are not taken as format fields.
void LogInfo(std::string_view text) {
  if (spdlog::logger* logger = GetLogger()) logger->info("{}", text);
}

void LogError(std::string_view text) {
  if (spdlog::logger* logger = GetLogger()) logger->error("{}", text);
}

// The framework's debug overlay: a dialog of the drawer that is not the host's, a small
// window in the top-right corner.
class DebugOverlay : public ui::ImGuiDialog {
 public:
  using ImGuiDialog::ImGuiDialog;
  void OnDraw(ImGuiIO& io) override {
    // The pivot (1, 0) makes the given point the window's top-right corner: on a display 1280 wide
    // it sits at x = 1264 and the window grows leftwards from there as it resizes to its text.
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x - 16.0f, 16.0f), ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::Begin("Debug overlay", nullptr,
                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing);
    ImGui::TextUnformatted("rexruntime stand-in");
    ImGui::End();
  }
};

}  // namespace

// The image is kept by reference, so the caller's object must outlive the application; it is first
// used in ConstructRuntime.
ReXApp::ReXApp(ui::WindowedAppContext& context, std::string_view name, std::string_view usage,
               const PPCImageInfo& image)
    : WindowedApp(context, name, usage), image_(image) {}

ReXApp::~ReXApp() = default;

// The order matters: the window size and data roots are read from flags, and the runtime is given
// a pointer to the input system that SetupPresentation creates.
bool ReXApp::OnInitialize() {
  SetupEnvironment();
  if (!SetupPresentation()) return false;
  // The data roots come from the flags, so the path configuration is ready at once.
  if (!ConstructRuntime()) return false;
  return runtime_->LaunchModule();
}

void ReXApp::SetupEnvironment() {
  // The refused arguments are held until the end of this function, since nothing can be logged
  // yet.
  const std::vector<std::wstring> rejected = cvar::ParseCommandLine(CommandLineArguments());
  const std::optional<std::filesystem::path> folder = ExecutableFolder();
  if (folder) cvar::LoadConfigFile(*folder / (name() + ".toml"));
  LogOptions options;
  options.file = PathFlag("log_file");
  options.to_stderr = options.file.empty();
  ParseLogLevel(cvar::GetFlagByName("log_level"), options.level);
  std::string file_error;
  const bool file_opened = InitLogging(options, &file_error);
  if (!file_opened) {
    // A folder, or a path in an installation without write access: the program starts
    // with its log on the console and in the debugger output.
    options.file.clear();
    options.to_stderr = true;
    options.to_debugger = true;
    // The failed call changed nothing, so logging is set up here for the first time, now with no
    // file to open.
    InitLogging(options);
  }
  LogInfo(fmt::format("{} starting", name()));
  // A differing path means that the log took a numbered name, such as game-2.log for game.log.
  // Without a log file both paths are empty and nothing is reported.
  if (file_opened && LogFilePath() != options.file) {
    if (spdlog::logger* logger = GetLogger()) {
      logger->warn("The log file {} or a file named after it is held by another program; this run logs to {}",
                   util::WideToUtf8(options.file.wstring()), util::WideToUtf8(LogFilePath().wstring()));
    }
  }
  if (!file_opened) {
    if (spdlog::logger* logger = GetLogger()) {
      logger->warn("The log file cannot be used ({}); logging to the console and the debugger output only",
                   file_error);
    }
  }
  if (!folder) {
    if (spdlog::logger* logger = GetLogger()) {
      logger->warn("The program's own path cannot be read: {}.toml is not read and the runtime has no cache folder",
                   name());
    }
  }
  for (const std::wstring& argument : rejected) {
    if (spdlog::logger* logger = GetLogger()) {
      logger->warn("Unknown or invalid flag {}", util::WideToUtf8(argument));
    }
  }
}

bool ReXApp::SetupPresentation() {
  window_ = std::make_unique<ui::Window>(app_context(), util::Utf8ToWide(name()), IntFlag("window_width"),
                                         IntFlag("window_height"));
  if (!window_->Open()) {
    LogError("Cannot open the window");
    return false;
  }
  window_->AddListener(this);
  window_->AddInputListener(this);
  input_system_ = std::make_unique<input::InputSystem>();
  input_system_->StartPolling();
  SetupOverlays();
  return true;
}

void ReXApp::SetupOverlays() {
  // The drawer calls back into this object for its fonts, so the application must outlive it;
  // OnDestroy resets it in time.
  imgui_drawer_ = std::make_unique<ui::ImGuiDrawer>(window_.get(), [this](ImFontAtlas* atlas) { OnSetupFonts(atlas); });
  immediate_drawer_ = std::make_unique<ui::ImmediateDrawer>(window_.get());
  ui::RegisterBind("bind_debug_overlay", "F3", "bind_debug_overlay", [this] { ToggleDebugOverlay(); });
  for (const auto& [bind, key] : {std::pair{"bind_console", "Backtick"}, std::pair{"bind_settings", "F4"},
                                  std::pair{"bind_achievements", "F7"}}) {
    // Each bind's callback owns a copy of its name, because it runs on a key press long after this
    // loop has ended.
    const std::string name = bind;
    ui::RegisterBind(bind, key, name, [name] { LogInfo(fmt::format("{}: no such overlay in this runtime", name)); });
  }
  OnSetupOverlays(imgui_drawer_.get());
}

void ReXApp::ToggleDebugOverlay() {
  // The pointer is itself the shown or hidden state: destroying the dialog hides the overlay and
  // the next press builds a new one.
  if (debug_overlay_) {
    debug_overlay_.reset();
    LogInfo("bind_debug_overlay: debug overlay hidden");
    return;
  }
  debug_overlay_ = std::make_unique<DebugOverlay>(imgui_drawer_.get());
  LogInfo("bind_debug_overlay: debug overlay shown");
}

bool ReXApp::ConstructRuntime() {
  const std::filesystem::path user = PathFlag("user_data_root");
  const std::optional<std::filesystem::path> folder = ExecutableFolder();
  // The content folder lies under the user root, so D:\save gives D:\save\content. The cache sits
  // beside the program instead, and its path stays empty when that folder is unknown.
  runtime_ = Runtime::Create(DataRoots{PathFlag("game_data_root"), PathFlag("update_data_root"), user,
                                       folder ? *folder / "cache" : std::filesystem::path(), user / "content"},
                             input_system_.get());
  if (!runtime_) {
    LogError("Cannot reserve guest memory");
    return false;
  }
  if (!runtime_->LoadEntryImage(kEntryImagePath, image_)) {
    LogError(fmt::format("Cannot load {}", kEntryImagePath));
    return false;
  }
  OnRuntimeConstructed();
  return true;
}

// Also runs after a failed initialisation, when some members are still null; resetting those does
// nothing, but an OnShutdown override must not count on a runtime. The runtime goes first, as it
// was given the input system's pointer. The overlay goes before the drawer it was made with, and
// both drawers before the window they point to.
void ReXApp::OnDestroy() {
  OnShutdown();
  runtime_.reset();
  debug_overlay_.reset();
  immediate_drawer_.reset();
  imgui_drawer_.reset();
  window_.reset();
  FlushLogs();
}

void ReXApp::OnClosing(ui::Window* window) {
  LogInfo("Window closing, shutting down...");
  // The window can exist without a runtime, as it is opened first.
  if (runtime_) runtime_->TerminateTitle();
  LogInfo("Title terminated; hard-exiting process.");
  // TerminateProcess runs no destructors or exit handlers, so lines still buffered would be lost
  // without this flush.
  FlushLogs();
  // An abort under way ends the process as that abort ends: with its report, or by the
  // host's watch when the report does not come, and with the abort's exit code.
  TerminateProcess(GetCurrentProcess(), qz7::AwaitAClaimedAbort() ? qz7::kAbortExitCode : 0);
}

void ReXApp::OnKeyDown(int virtual_key) { ui::TriggerBinds(virtual_key); }

}  // namespace rex

// The exit code is 1 when initialisation fails, otherwise the message loop's result. The context
// is declared before the application, which keeps a reference to it, and so is destroyed after it.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  rex::ui::WindowedAppContext context;
  std::unique_ptr<rex::ui::WindowedApp> app = GetAppCreator()(context);
  const bool initialised = app->OnInitialize();
  const int result = initialised ? context.RunMainMessageLoop() : 1;
  app->OnDestroy();
  return result;
}
