#include "imgui_compat.h"
#include "pages.h"
#include "ui_text.h"

void DrawSettingsPage(App&) { SeparatorWithText(UiText(2)); }
