#pragma once

#include <windows.h>

#include <d3d11.h>

#include <functional>

// The launcher window's Direct3D 11 device, swap chain and back-buffer target. Used on
// the UI thread only.

// Creates the device with the given driver; the result of D3D11CreateDeviceAndSwapChain.
using DeviceCreator = std::function<HRESULT(D3D_DRIVER_TYPE driver)>;

// The hardware driver first; WARP only when the hardware driver is unsupported.
HRESULT CreateDeviceWithFallback(const DeviceCreator& create);

// Device, swap chain and render target for `window`; false (nothing kept) on failure.
bool CreateRenderDevice(HWND window);
void ReleaseRenderDevice();
// Resizes the swap chain's buffers and makes the render target again.
void ResizeRenderTarget(UINT width, UINT height);

// Null until CreateRenderDevice succeeded.
ID3D11Device* LauncherDevice();
ID3D11DeviceContext* LauncherDeviceContext();

// Binds and clears the back buffer before the frame's draw data is rendered.
void BeginFrameTarget(const float clearColor[4]);
// Presents with sync interval 1.
void PresentFrame();
