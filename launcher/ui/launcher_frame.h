#pragma once

struct App;

// The whole launcher interface of one frame, between the start of the Dear ImGui frame
// and its rendering.
void DrawLauncherFrame(App& app);
