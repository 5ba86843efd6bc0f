#pragma once

#include <windows.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ui/desktop_calls.h"

// Test stand-ins of the pages' desktop calls: a programmable keyboard and foreground
// window, a file dialog with a prepared answer, and a record of ShellExecuteW calls.
// Installed for the life of the object; the real calls come back afterwards.
class FakeDesktop {
 public:
  struct ShellCall {
    std::wstring verb;
    std::wstring file;
    std::wstring parameters;  // empty for none
  };
  struct DialogCall {
    std::wstring filter;  // every unit up to and with the double zero
    std::wstring title;
  };

  FakeDesktop();
  ~FakeDesktop();
  FakeDesktop(const FakeDesktop&) = delete;
  FakeDesktop& operator=(const FakeDesktop&) = delete;

  // Exactly these keys are down.
  void SetKeysDown(std::set<int> keys);
  void SetForegroundWindow(HWND window);
  // The path the next dialogs answer with; none cancels them.
  void SetDialogAnswer(std::optional<std::wstring> path);
  // What the next ShellExecuteW calls answer (at first: success).
  void SetShellSucceeds(bool succeeds);

  const std::vector<ShellCall>& shellCalls() const;
  const std::vector<DialogCall>& dialogCalls() const;

 private:
  DesktopCalls saved_;
};
