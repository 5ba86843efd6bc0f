/*
 * Owns the Direct3D 11 device, its context, the swap chain and the view of the back buffer, all as
 * file-level pointers that are null when absent. CreateRenderDevice must succeed before a resize
 * or a present, which use the swap chain unchecked. A frame is BeginFrameTarget, the drawing, then
 * PresentFrame, and resizing belongs between frames.
 */
#include "render_device.h"

namespace {

ID3D11Device* device = nullptr;
ID3D11DeviceContext* deviceContext = nullptr;
IDXGISwapChain* swapChain = nullptr;
ID3D11RenderTargetView* renderTarget = nullptr;

// Clearing the pointer makes a second release harmless.
template <typename T>
void Release(T*& object) {
  if (object == nullptr) return;
  object->Release();
  object = nullptr;
}

bool CreateRenderTarget() {
  ID3D11Texture2D* backBuffer = nullptr;
  if (FAILED(swapChain->GetBuffer(0, IID_PPV_ARGS(&backBuffer)))) return false;
  const HRESULT result = device->CreateRenderTargetView(backBuffer, nullptr, &renderTarget);
  // The view keeps its own reference, so this one is given back whether or not the call succeeded.
  backBuffer->Release();
  return SUCCEEDED(result);
}

}  // namespace

HRESULT CreateDeviceWithFallback(const DeviceCreator& create) {
  const HRESULT result = create(D3D_DRIVER_TYPE_HARDWARE);
  // Only a missing hardware driver leads to the software renderer WARP; other errors go to the
  // caller unchanged.
  if (result != DXGI_ERROR_UNSUPPORTED) return result;
  return create(D3D_DRIVER_TYPE_WARP);
}

bool CreateRenderDevice(HWND window) {
  DXGI_SWAP_CHAIN_DESC description = {};
  description.BufferCount = 2;
  description.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  description.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
  description.OutputWindow = window;
  description.SampleDesc.Count = 1;
  description.Windowed = TRUE;
  description.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
  const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_0};
  D3D_FEATURE_LEVEL obtained = {};
  const HRESULT result = CreateDeviceWithFallback([&](D3D_DRIVER_TYPE driver) {
    return D3D11CreateDeviceAndSwapChain(nullptr, driver, nullptr, 0, levels, 2, D3D11_SDK_VERSION, &description,
                                         &swapChain, &device, &obtained, &deviceContext);
  });
  if (FAILED(result) || !CreateRenderTarget()) {
    // Also clears up a half-finished start, such as a device without a view.
    ReleaseRenderDevice();
    return false;
  }
  return true;
}

void ReleaseRenderDevice() {
  Release(renderTarget);
  Release(swapChain);
  Release(deviceContext);
  Release(device);
}

void ResizeRenderTarget(UINT width, UINT height) {
  // ResizeBuffers fails while a view still refers to the old buffers.
  Release(renderTarget);
  // The count 0 and the unknown format keep the existing values.
  swapChain->ResizeBuffers(0, width, height, DXGI_FORMAT_UNKNOWN, 0);
  CreateRenderTarget();
}

ID3D11Device* LauncherDevice() { return device; }

ID3D11DeviceContext* LauncherDeviceContext() { return deviceContext; }

void BeginFrameTarget(const float clearColor[4]) {
  // The view is null when it could not be made again after a resize; clearing is then skipped.
  if (renderTarget == nullptr) return;
  deviceContext->OMSetRenderTargets(1, &renderTarget, nullptr);
  deviceContext->ClearRenderTargetView(renderTarget, clearColor);
}

// The interval 1 waits for the vertical blank, which paces the main loop.
void PresentFrame() { swapChain->Present(1, 0); }
