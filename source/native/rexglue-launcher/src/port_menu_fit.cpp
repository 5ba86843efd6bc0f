// The menu's rows measured in a font, as its tabs lay them out: the menu window has a
// fixed width, so text wider than its room is cut at the window's edge.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "port_menu_view.h"

namespace qz7menu {
namespace {

const ImVec2 kDisplays[] = {{640.0f, 360.0f}, {1280.0f, 720.0f}, {1920.0f, 1080.0f}, {3840.0f, 2160.0f}};
// A key name as the Partner tab shows it beside its switches.
constexpr std::string_view kKeyName = "[F12]";

enum class Row { kWrapped, kHeading, kSlider, kCheckBox, kCheckBoxAndKey };

struct MenuRow {
  Row kind;
  MenuText text;
};

// Each tab's rows, in the order they are drawn; the "Next start" switches are check boxes.
constexpr MenuRow kRows[] = {
    {Row::kWrapped, kPausedHint},
    {Row::kHeading, kMouseHeading},
    {Row::kSlider, kMouseSensitivity},
    {Row::kCheckBox, kInvertMouse},
    {Row::kHeading, kGunsHeading},
    {Row::kSlider, kGunHorizontal},
    {Row::kSlider, kGunVertical},
    {Row::kCheckBox, kInvertGun},
    {Row::kHeading, kAudioHeading},
    {Row::kCheckBox, kMuteAudio},
    {Row::kWrapped, kKeysHint},
    {Row::kCheckBoxAndKey, kBravoMode},
    {Row::kWrapped, kBravoModeHint},
    {Row::kCheckBoxAndKey, kPartnerGear},
    {Row::kHeading, kMaskHeading},
    {Row::kHeading, kOutfitHeading},
    {Row::kHeading, kTattooHeading},
    {Row::kWrapped, kMoreOptionsHint},
};

constexpr MenuText kTabs[] = {kGeneralTab, kPartnerTab, kNextStartTab};

// The menu on one display: its font at the unit and the width inside the window's
// padding, less a scroll bar (a short display scrolls the menu).
struct Layout {
  const ImFont& font;
  const ImGuiStyle& style;
  bool english;
  ImVec2 display;
  float unit;
  float room;
};

std::string_view Pick(const Layout& layout, const MenuText& text) {
  return layout.english ? text.english : text.german;
}

float Width(const Layout& layout, std::string_view text) { return TextWidth(layout.font, layout.unit, text); }

// Wrapped text breaks between words; a word wider than the room is cut.
float WidestWord(const Layout& layout, std::string_view text) {
  float widest = 0.0f;
  for (std::string_view rest = text; !rest.empty();) {
    const std::string_view word = rest.substr(0, rest.find(' '));
    widest = std::max(widest, Width(layout, word));
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
  }
  return widest;
}

float RowWidth(const Layout& layout, Row kind, std::string_view text) {
  const ImGuiStyle& style = layout.style;
  const float check_box = layout.unit + 2.0f * style.FramePadding.y + style.ItemInnerSpacing.x;
  switch (kind) {
    case Row::kWrapped:
      return WidestWord(layout, text);
    case Row::kHeading:
      return 2.0f * style.ItemSpacing.x + Width(layout, text);
    case Row::kSlider:
      return kSliderUnits * layout.unit + style.ItemInnerSpacing.x + Width(layout, text);
    case Row::kCheckBox:
      return check_box + Width(layout, text);
    case Row::kCheckBoxAndKey:
      return check_box + Width(layout, text) + style.ItemSpacing.x + Width(layout, kKeyName);
  }
  return 0.0f;
}

// What a row needs of the room it has.
struct Need {
  std::string_view what;
  float width;
  float room;
};

std::vector<Need> Needs(const Layout& layout) {
  const ImGuiStyle& style = layout.style;
  std::vector<Need> needs;
  for (const MenuRow& row : kRows) {
    const std::string_view text = Pick(layout, row.text);
    needs.push_back({text, RowWidth(layout, row.kind, text), layout.room});
  }
  for (const NextStartSwitch& entry : kNextStartSwitches) {
    const std::string_view text = Pick(layout, entry.text);
    needs.push_back({text, RowWidth(layout, Row::kCheckBox, text), layout.room});
  }
  float tabs = 2.0f * style.ItemInnerSpacing.x;
  for (const MenuText& tab : kTabs) tabs += Width(layout, Pick(layout, tab)) + 2.0f * style.FramePadding.x;
  needs.push_back({"the tabs", tabs, layout.room});
  const std::string_view resume = Pick(layout, kResume);
  needs.push_back({resume, Width(layout, resume) + 2.0f * style.FramePadding.x, layout.room});
  // The gear grids scroll in a region of their own, beside its scroll bar.
  const float tile = GearTileEdge(layout.font, layout.unit, layout.unit) + 2.0f * style.FramePadding.x;
  needs.push_back({"a gear tile", tile, layout.room - style.ScrollbarSize});
  return needs;
}

std::string Describe(const Layout& layout, const Need& need) {
  char line[256];
  std::snprintf(line, sizeof line, "\"%.*s\" needs %.0f of %.0f pixels at %.0fx%.0f",
                static_cast<int>(need.what.size()), need.what.data(), need.width, need.room, layout.display.x,
                layout.display.y);
  return line;
}

}  // namespace

std::string MenuLayoutMisfit(const ImFont& font, const ImGuiStyle& style, bool english) {
  for (const ImVec2 display : kDisplays) {
    const float room = MenuWidth(display) - 2.0f * style.WindowPadding.x - style.ScrollbarSize;
    const Layout layout{font, style, english, display, MenuUnit(display.y), room};
    for (const Need& need : Needs(layout)) {
      if (need.width > need.room) return Describe(layout, need);
    }
  }
  return {};
}

}  // namespace qz7menu
