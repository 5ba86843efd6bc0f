/*
 * Dear ImGui's item hooks fill a Recorder, which hangs on the context's TestEngine pointer, while
 * Frame draws. Frame empties it beforehand, so lookups describe the frame drawn last, and the
 * pointers they return end with the next Frame. The input methods find an item there, write the
 * mouse or keyboard state into ImGuiIO and draw again, because Dear ImGui sees a change of input
 * only in a following frame. Click chains this: hover, follow a moving item, wait until it has
 * settled, press, release.
 */
#include "headless_ui.h"

#include <imgui_internal.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <map>
#include <set>

#include "ui/launcher_style.h"
#include "ui/ui_widgets.h"

namespace {

constexpr float kFrameSeconds = 0.05f;
// ImGuiItemStatusFlags_Checked, declared only where the test-engine build is compiled.
constexpr ImGuiItemStatusFlags kItemChecked = 1 << 23;

// The items of the frame being drawn, filled by Dear ImGui's item hooks.
struct Recorder {
  std::vector<headless::Item> items;
  std::map<ImGuiID, std::string> labelsAhead;  // labels given before their item was added
};

// TestEngine is an untyped pointer. It is null once the destructor has released the recorder,
// which is why the hooks test the result first.
Recorder* RecorderOf(ImGuiContext* context) { return static_cast<Recorder*>(context->TestEngine); }

ImVec2 Centre(const headless::Item& item) {
  return ImVec2((item.min.x + item.max.x) * 0.5f, (item.min.y + item.max.y) * 0.5f);
}

// Compares the floats exactly, so a shift by a fraction of a pixel already counts as a move and
// restarts the standing time.
bool SamePlace(const headless::Item& a, const headless::Item& b) {
  return a.id == b.id && a.min.x == b.min.x && a.min.y == b.min.y && a.max.x == b.max.x && a.max.y == b.max.y;
}

// Each item of this frame keeps the time since which it stands where it stood in the
// last frame; a new or moved item stands from this frame on.
void NoteStanding(std::vector<headless::Item>& items, const std::vector<headless::Item>& previous) {
  for (headless::Item& item : items) {
    // Only the directly preceding frame is compared, so an item that was gone for one frame starts
    // anew. One first drawn at 1.00 s and unmoved at 1.25 s still has since = 1.00.
    item.since = ImGui::GetTime();
    for (const headless::Item& before : previous) {
      if (SamePlace(item, before)) {
        item.since = before.since;
        break;
      }
    }
  }
}

}  // namespace

// Dear ImGui's item hooks, compiled into its headless test build.
void ImGuiTestEngineHook_ItemAdd(ImGuiContext* context, const ImRect& box, ImGuiID id) {
  Recorder* recorder = RecorderOf(context);
  if (recorder == nullptr) return;
  headless::Item item;
  item.id = id;
  // Find hashes a label with this seed to recompute the identity of an item that never reported
  // its label.
  item.seed = context->CurrentWindow->IDStack.back();
  item.min = box.Min;
  item.max = box.Max;
  item.disabled = (context->LastItemData.InFlags & ImGuiItemFlags_Disabled) != 0;
  if (const auto ahead = recorder->labelsAhead.find(id); ahead != recorder->labelsAhead.end()) {
    item.label = ahead->second;
    // The label is used up here, so a second item with the same identity does not inherit it.
    recorder->labelsAhead.erase(ahead);
  }
  recorder->items.push_back(item);
}

void ImGuiTestEngineHook_ItemInfo(ImGuiContext* context, ImGuiID id, const char* label, ImGuiItemStatusFlags flags) {
  Recorder* recorder = RecorderOf(context);
  if (recorder == nullptr || label == nullptr) return;
  // Searches backwards: when an identity was added twice, the report belongs to the item added
  // last.
  for (auto item = recorder->items.rbegin(); item != recorder->items.rend(); ++item) {
    if (item->id != id) continue;
    // The first label reported stays, while the checked state follows the latest report.
    if (item->label.empty()) item->label = label;
    item->checked = (flags & kItemChecked) != 0;
    return;
  }
  recorder->labelsAhead[id] = label;
}

// The test-engine build of Dear ImGui refers to this function and the next one, so both must exist
// for the program to link.
void ImGuiTestEngineHook_Log(ImGuiContext*, const char*, ...) {}

const char* ImGuiTestEngine_FindItemDebugLabel(ImGuiContext*, ImGuiID) { return nullptr; }

void HeadlessImGuiAssertFailed(const char* expression, const char* file, int line) {
  // This failure is not fatal: the test runs on, and the report points at the place of the
  // assertion.
  ADD_FAILURE_AT(file, line) << "Dear ImGui assertion failed: " << expression;
}

namespace headless {

Ui::Ui() : context_(ImGui::CreateContext()) {
  // CreateContext leaves a context that is already current in place, so the new one has to be
  // selected before GetIO.
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // Without a file name Dear ImGui neither loads nor saves window settings, so no test inherits
  // the layout of another.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(900.0f, 700.0f);
  io.DeltaTime = kFrameSeconds;
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  io.MouseDoubleClickTime = 0.0f;  // the clicks of a test never make a double click
  // The clipboard function appends to text_ through this address, which stays valid because a Ui
  // cannot be copied.
  io.ClipboardUserData = &text_;
  io.SetClipboardTextFn = [](void* text, const char* logged) { *static_cast<std::string*>(text) += logged; };
  ApplyLauncherStyle(1.0f);
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  // Asking for the pixels builds the font atlas, which NewFrame requires; the pixels themselves
  // are not used.
  io.Fonts->GetTexDataAsAlpha8(&pixels, &width, &height);
  context_->TestEngine = new Recorder;
  context_->TestEngineHookItems = true;
}

Ui::~Ui() {
  ImGui::SetCurrentContext(context_);
  // The recorder goes first and its pointer is cleared, so a hook called during DestroyContext
  // would find null instead of freed memory.
  delete RecorderOf(context_);
  context_->TestEngine = nullptr;
  ImGui::DestroyContext(context_);
}

void Ui::SetDisplaySize(ImVec2 size) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().DisplaySize = size;
}

void Ui::Frame(const Draw& draw) {
  ImGui::SetCurrentContext(context_);
  Recorder& recorder = *RecorderOf(context_);
  // The old items are kept for NoteStanding. The moved-from vector has no guaranteed content,
  // hence the clear() after it.
  const std::vector<Item> previous = std::move(recorder.items);
  recorder.items.clear();
  recorder.labelsAhead.clear();
  text_.clear();
  ImGui::NewFrame();
  // Logged text reaches the clipboard function when the first window of the frame ends.
  ImGui::LogToClipboard();
  draw();
  ImGui::LogFinish();
  ImGui::Render();
  NoteStanding(recorder.items, previous);

  std::set<ImGuiID> seen;
  for (const Item& item : recorder.items) {
    // The second and each later add of an identity is noted, so three adds give two entries. The
    // list is not emptied between frames: a lasting clash adds entries in every frame.
    if (!seen.insert(item.id).second) clashes_.push_back(item.label + " (" + std::to_string(item.id) + ")");
  }
}

void Ui::Frames(int count, const Draw& draw) {
  for (int i = 0; i < count; ++i) Frame(draw);
}

const Item* Ui::Find(std::string_view label, int occurrence) const {
  const std::vector<Item>& items = RecorderOf(context_)->items;
  int labelled = occurrence;
  for (const Item& item : items) {
    // The count goes down only on a matching label. With occurrence 1 the first match lowers it
    // from 1 to 0 and the second is returned.
    if (item.label == label && labelled-- == 0) return &item;
  }
  // Some item carried the label, but too few did, so the search by identity must not answer
  // instead.
  if (labelled < occurrence) return nullptr;
  for (const Item& item : items) {
    if (item.label.empty() && ImHashStr(label.data(), label.size(), item.seed) == item.id && occurrence-- == 0) {
      return &item;
    }
  }
  return nullptr;
}

const Item* Ui::ItemAt(ImVec2 point) const {
  for (const Item& item : RecorderOf(context_)->items) {
    // Right and lower edges are excluded, so a point on the border of two touching items belongs
    // to the right or lower one.
    if (point.x >= item.min.x && point.x < item.max.x && point.y >= item.min.y && point.y < item.max.y) return &item;
  }
  return nullptr;
}

bool Ui::IsEnabled(std::string_view label) const {
  const Item* item = Find(label);
  // A missing item also gives false; a test that expects "disabled" has to know that the item is
  // there.
  return item != nullptr && !item->disabled;
}

bool Ui::IsChecked(std::string_view label) const {
  const Item* item = Find(label);
  return item != nullptr && item->checked;
}

bool Ui::Hover(std::string_view label, const Draw& draw, int occurrence) {
  const Item* item = Find(label, occurrence);
  if (item == nullptr) return false;
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = Centre(*item);
  Frame(draw);
  return true;
}

bool Ui::FollowItem(std::string_view label, const Draw& draw, int occurrence) {
  ImGuiIO& io = ImGui::GetIO();
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Item* item = Find(label, occurrence);
    if (item == nullptr) return false;
    const ImVec2 centre = Centre(*item);
    // The pointer already stood on this centre when the last frame was drawn, so no further frame
    // is needed.
    if (centre.x == io.MousePos.x && centre.y == io.MousePos.y) return true;
    io.MousePos = centre;
    Frame(draw);
  }
  return Find(label, occurrence) != nullptr;
}

bool Ui::RestOnItem(std::string_view label, const Draw& draw, int occurrence) {
  constexpr int kMostFrames = 20;
  // Twenty frames, one second, bound the wait for an item that keeps moving; after that, being
  // present is enough.
  for (int frame = 0; frame < kMostFrames; ++frame) {
    const Item* item = Find(label, occurrence);
    if (item == nullptr) return false;
    ImGui::GetIO().MousePos = Centre(*item);
    if (ImGui::GetTime() - item->since >= kButtonSettleSeconds) return true;
    Frame(draw);
  }
  return Find(label, occurrence) != nullptr;
}

void Ui::MoveMouseAway(const Draw& draw) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  Frame(draw);
}

void Ui::PutMouse(ImVec2 position) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MousePos = position;
}

void Ui::HoldMouseButton(bool down) {
  ImGui::SetCurrentContext(context_);
  ImGui::GetIO().MouseDown[0] = down;
}

bool Ui::Click(std::string_view label, const Draw& draw, int occurrence) {
  if (!Hover(label, draw, occurrence) || !FollowItem(label, draw, occurrence) || !RestOnItem(label, draw, occurrence)) {
    return false;
  }
  ImGuiIO& io = ImGui::GetIO();
  // Press and release need a frame each, since Dear ImGui finds clicks by comparing the button
  // with the frame before.
  io.MouseDown[0] = true;
  Frame(draw);
  io.MouseDown[0] = false;
  Frame(draw);
  return true;
}

bool Ui::Type(std::string_view label, std::string_view text, const Draw& draw) {
  if (!Click(label, draw)) return false;
  ImGuiIO& io = ImGui::GetIO();
  // Each byte becomes one character, so the text should be ASCII; the cast keeps a negative char
  // from turning into a huge code.
  for (char c : text) io.AddInputCharacter(static_cast<unsigned char>(c));
  Frame(draw);
  return true;
}

bool Ui::TypeIntoSlider(std::string_view label, std::string_view text, const Draw& draw) {
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  io.KeyCtrl = true;
  const bool clicked = Click(label, draw);
  // Ctrl is let go before typing, as Dear ImGui's text fields ignore characters while it is held,
  // and before the early return, so a failed click leaves no key down.
  io.KeyCtrl = false;
  if (!clicked) return false;
  for (char c : text) io.AddInputCharacter(static_cast<unsigned char>(c));
  Frame(draw);
  return true;
}

}  // namespace headless
