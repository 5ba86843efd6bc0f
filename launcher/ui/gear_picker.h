#pragma once

#include <d3d11.h>
#include <imgui.h>

#include <cstddef>
#include <cstdint>

struct App;

// The partner gear grids of the Partner page and the gear thumbnails they show.

// How many buttons of edge length `edge` go on one line of `availableWidth`; 1 when
// fewer than two fit.
int GearGridColumns(float availableWidth, float itemSpacingX, float framePaddingX, float edge);

// The height a picture of `width` x `height` takes when drawn `wantedWidth` wide.
float ThumbnailDisplayHeight(int width, int height, float wantedWidth);

// The uploaded preview picture of a catalogue item, or null. Each picture is read,
// decoded and uploaded at most once per run; a failed one is not tried again. `size`
// holds the wanted width in both components; with a picture its height is set so the
// picture keeps its aspect ratio.
ID3D11ShaderResourceView* GetThumbnail(App& app, uint32_t id, ImVec2& size);

// A section heading, then a grid of the `rowCount` catalogue rows from `firstRow`: a
// picture button per item, or a text button with its whole label wrapped where there is
// no picture, the selected one
// in orange, and the selected item's label below. A click stores the item's id in
// `selected`; true when a button was clicked this frame (also the selected one).
bool DrawGearPicker(App& app, const char* heading, uint32_t& selected, size_t firstRow, size_t rowCount);
