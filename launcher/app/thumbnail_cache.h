#pragma once

#include <d3d11.h>
#include <wrl/client.h>

#include <cstdint>
#include <map>

// Gear preview pictures uploaded to the launcher's device, by customisation item id.
// A picture that could not be loaded stays in the cache without a view.
struct ThumbnailEntry {
  Microsoft::WRL::ComPtr<ID3D11ShaderResourceView> view;
  int width = 0;
  int height = 0;
};

using ThumbnailCache = std::map<uint32_t, ThumbnailEntry>;
