#include "imgui_compat.h"
#include "pages.h"
#include "ui_text.h"

void DrawPartnerPage(App&) { SeparatorWithText("Partner"); }
