/*
 * Replaces the table of desktop calls with functions that answer from prepared values and record
 * what they were asked. The functions are plain ones without an object, so they share one
 * file-wide state, and two FakeDesktop objects alive at once would share it too. The setters
 * change that state, and the next call from a page sees it.
 */
#include "fake_desktop.h"

namespace {

struct FakeState {
  std::set<int> keysDown;
  HWND foreground = nullptr;
  std::optional<std::wstring> dialogAnswer;
  bool shellSucceeds = true;
  std::vector<FakeDesktop::ShellCall> shellCalls;
  std::vector<FakeDesktop::DialogCall> dialogCalls;
};

FakeState state;

std::wstring FilterUnits(const wchar_t* filter) {
  // Walks to the first of two zeros in a row and copies both: "A\0B\0\0" gives 5 units. The filter
  // must end in a double zero, or the loop runs past it.
  const wchar_t* end = filter;
  while (end[0] != L'\0' || end[1] != L'\0') ++end;
  return std::wstring(filter, end + 2);
}

bool IsKeyDown(int virtualKey) { return state.keysDown.contains(virtualKey); }

HWND ForegroundWindow() { return state.foreground; }

bool ChooseFile(const wchar_t* filter, const wchar_t* title, const std::wstring&, std::wstring& chosen) {
  // Recorded before the answer is looked at, so cancelled dialogs count too; on a cancel `chosen`
  // stays as it was.
  state.dialogCalls.push_back({FilterUnits(filter), title != nullptr ? title : L""});
  if (!state.dialogAnswer) return false;
  chosen = *state.dialogAnswer;
  return true;
}

bool ShellExecute(const wchar_t* verb, const wchar_t* file, const wchar_t* parameters) {
  state.shellCalls.push_back({verb, file, parameters != nullptr ? parameters : L""});
  return state.shellSucceeds;
}

}  // namespace

FakeDesktop::FakeDesktop() : saved_(Desktop()) {
  // saved_ already holds the previous calls here. The state starts afresh, so nothing set or
  // recorded by an earlier object carries over.
  state = FakeState{};
  Desktop() = DesktopCalls{IsKeyDown, ForegroundWindow, ChooseFile, ShellExecute};
}

FakeDesktop::~FakeDesktop() { Desktop() = saved_; }

void FakeDesktop::SetKeysDown(std::set<int> keys) { state.keysDown = std::move(keys); }
void FakeDesktop::SetForegroundWindow(HWND window) { state.foreground = window; }
void FakeDesktop::SetDialogAnswer(std::optional<std::wstring> path) { state.dialogAnswer = std::move(path); }
void FakeDesktop::SetShellSucceeds(bool succeeds) { state.shellSucceeds = succeeds; }
// Refers to the live record: later calls show up in it, and a new FakeDesktop empties it.
const std::vector<FakeDesktop::ShellCall>& FakeDesktop::shellCalls() const { return state.shellCalls; }
const std::vector<FakeDesktop::DialogCall>& FakeDesktop::dialogCalls() const { return state.dialogCalls; }
