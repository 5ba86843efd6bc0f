#include "imgui_compat.h"
#include "pages.h"

void DrawPartnerPage(App&) { SeparatorWithText("Partner"); }
