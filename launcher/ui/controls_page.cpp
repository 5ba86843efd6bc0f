#include "imgui_compat.h"
#include "pages.h"
#include "ui_text.h"

void DrawControlsPage(App&) { SeparatorWithText(UiPair("Steuerung", "Controls")); }
