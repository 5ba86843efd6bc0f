#pragma once

#include <imgui.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Runs Dear ImGui frames without a window or a GPU, records every item the frame adds
// (identity, label, rectangle, disabled) and the text it renders, reports items whose
// identities clash within one frame, and drives the mouse and keyboard.
namespace headless {

struct Item {
  ImGuiID id = 0;
  ImGuiID seed = 0;   // top of the ID stack the item was added under
  std::string label;  // empty for items that report no label (combos)
  ImVec2 min, max;
  bool disabled = false;
  bool checked = false;  // a check box or radio button that is on
  double since = 0.0;    // frame time since which the item stands at this rectangle
};

class Ui {
 public:
  using Draw = std::function<void()>;

  // A 900 x 700 display with the launcher's style; frames are 1/20 s apart.
  Ui();
  ~Ui();
  Ui(const Ui&) = delete;
  Ui& operator=(const Ui&) = delete;

  // A taller display shows long pages whole.
  void SetDisplaySize(ImVec2 size);

  void Frame(const Draw& draw);
  void Frames(int count, const Draw& draw);

  // The first item of the last frame with this label (the full label, "##" part
  // included), else the first whose identity that label gives (for items that report no
  // label, such as combos); `occurrence` 1 is the second such item, and so on.
  const Item* Find(std::string_view label, int occurrence = 0) const;
  bool Shows(std::string_view label) const { return Find(label) != nullptr; }
  bool IsEnabled(std::string_view label) const;
  bool IsChecked(std::string_view label) const;
  // What the last frame rendered as text, in drawing order, up to the end of its first
  // window (a tooltip is a window of its own and ends the text).
  const std::string& text() const { return text_; }
  bool ShowsText(std::string_view part) const { return text_.find(part) != std::string::npos; }
  // "label (id)" of every identity added twice in one frame, over all frames so far.
  const std::vector<std::string>& clashes() const { return clashes_; }

  // The first item of the last frame whose rectangle holds the point.
  const Item* ItemAt(ImVec2 point) const;

  // Moves the mouse onto the item, rests it there until the item has stood still for the
  // settle moment of the launcher's settled buttons, and clicks it; the click lands in the
  // third frame for an item that stood long enough (a frame later for each time the item
  // moved away from under the mouse or had to be waited for).
  // False when the item is not in the last frame.
  bool Click(std::string_view label, const Draw& draw, int occurrence = 0);
  // Clicks the text field, then types `text` in the next frame.
  bool Type(std::string_view label, std::string_view text, const Draw& draw);
  // Ctrl+clicks the slider into its text field, then types `text` in the next frame.
  bool TypeIntoSlider(std::string_view label, std::string_view text, const Draw& draw);
  // Puts the mouse on the item without clicking (one frame).
  bool Hover(std::string_view label, const Draw& draw, int occurrence = 0);
  void MoveMouseAway(const Draw& draw);
  // The pointer and the left mouse button as the next frames see them, for a test that
  // drives a press and its release itself.
  void PutMouse(ImVec2 position);
  void HoldMouseButton(bool down);

 private:
  // Layouts that follow their content (stretching table columns) settle a frame late:
  // the mouse follows the item until it stays under it.
  bool FollowItem(std::string_view label, const Draw& draw, int occurrence);
  // Draws frames until a press in the next frame finds the item standing long enough.
  bool RestOnItem(std::string_view label, const Draw& draw, int occurrence);

  ImGuiContext* context_;
  std::string text_;
  std::vector<std::string> clashes_;
};

}  // namespace headless
