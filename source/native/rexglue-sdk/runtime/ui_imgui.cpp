/*
 * Connects Dear ImGui to a window and its Direct3D 11 device. The drawer creates the context and
 * both backends, then registers with the window, whose Paint leads to Draw and whose messages lead
 * to HandleMessage. Dialogs enter the drawer's list when constructed and leave it when destroyed,
 * so the drawer must outlive them. Textures are handed out as shader resource views behind an
 * opaque pointer.
 */
#include "rex/ui.h"

#include <d3d11.h>

#include <algorithm>

#include "imgui.h"
#include "imgui_impl_dx11.h"
#include "imgui_impl_win32.h"

extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

#ifdef REX_LABEL_CHECK
// The test build's check of every label drawn (tests/rexglue-launcher/window/label_check.cpp).
void StartLabelCheck(ImGuiContext* context);
#endif

namespace rex::ui {

// The window must already be open, since the backends take its handle and device here. The context
// comes first because backends and fonts are stored in it, and SetDrawer comes last so that no
// paint or message reaches a half-built drawer.
ImGuiDrawer::ImGuiDrawer(Window* window, std::function<void(ImFontAtlas*)> setup_fonts) : window_(window) {
  IMGUI_CHECKVERSION();
  ImGui::CreateContext();
#ifdef REX_LABEL_CHECK
  StartLabelCheck(ImGui::GetCurrentContext());
#endif
  ImGuiIO& io = ImGui::GetIO();
  // A null name keeps Dear ImGui from reading or writing its layout file.
  io.IniFilename = nullptr;
  ImGui::StyleColorsDark();
  ImGui_ImplWin32_Init(window_->hwnd());
  ImGui_ImplDX11_Init(window_->device(), window_->device_context());
  // Added before the caller's fonts, the built-in font is the first in the atlas, which Dear ImGui
  // uses unless told otherwise.
  io.Fonts->AddFontDefault();
  if (setup_fonts) setup_fonts(io.Fonts);
  window_->SetDrawer(this);
}

// Detaches from the window first, then takes down in reverse order: the backends need the context
// while they shut down.
ImGuiDrawer::~ImGuiDrawer() {
  window_->SetDrawer(nullptr);
  ImGui_ImplDX11_Shutdown();
  ImGui_ImplWin32_Shutdown();
  ImGui::DestroyContext();
}

ImGuiIO& ImGuiDrawer::GetIO() { return ImGui::GetIO(); }

void ImGuiDrawer::AddDialog(ImGuiDialog* dialog) { dialogs_.push_back(dialog); }

void ImGuiDrawer::RemoveDialog(ImGuiDialog* dialog) { std::erase(dialogs_, dialog); }

void ImGuiDrawer::Draw() {
  // Both backends go before ImGui::NewFrame, which needs the display size and input they supply.
  ImGui_ImplDX11_NewFrame();
  ImGui_ImplWin32_NewFrame();
  ImGui::NewFrame();
  // Drawing walks a copy, so a dialog may add or remove others meanwhile; one added now is first
  // drawn in the next frame.
  const std::vector<ImGuiDialog*> dialogs = dialogs_;
  for (ImGuiDialog* dialog : dialogs) {
    // A dialog may delete another one while it draws.
    if (std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) dialog->OnDraw(ImGui::GetIO());
  }
  ImGui::Render();
  ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());
}

bool ImGuiDrawer::HandleMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  return ImGui_ImplWin32_WndProcHandler(hwnd, message, wparam, lparam) != 0;
}

ImGuiDialog::ImGuiDialog(ImGuiDrawer* drawer) : drawer_(drawer) { drawer_->AddDialog(this); }

ImGuiDialog::~ImGuiDialog() { drawer_->RemoveDialog(this); }

// The pointer is the view that CreateTexture cast, so it is cast back and its COM reference
// released.
void ImmediateTextureDeleter::operator()(ImmediateTexture* texture) const {
  reinterpret_cast<ID3D11ShaderResourceView*>(texture)->Release();
}

ImmediateTexturePtr ImmediateDrawer::CreateTexture(uint32_t width, uint32_t height, int filter, bool repeat,
                                                   const uint8_t* rgba) {
  if (window_->device() == nullptr || width == 0 || height == 0 || rgba == nullptr) return nullptr;
  D3D11_TEXTURE2D_DESC description{};
  description.Width = width;
  description.Height = height;
  description.MipLevels = 1;
  description.ArraySize = 1;
  description.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  description.SampleDesc.Count = 1;
  description.Usage = D3D11_USAGE_DEFAULT;
  description.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  // Rows are tightly packed at 4 bytes a pixel: a width of 256 gives a pitch of 1024. The caller's
  // buffer must hold 4 * width * height bytes.
  const D3D11_SUBRESOURCE_DATA pixels{rgba, 4 * width, 0};
  ID3D11Texture2D* texture = nullptr;
  if (FAILED(window_->device()->CreateTexture2D(&description, &pixels, &texture))) return nullptr;
  ID3D11ShaderResourceView* view = nullptr;
  const HRESULT result = window_->device()->CreateShaderResourceView(texture, nullptr, &view);
  // The view holds its own reference to the texture, so this one is given back whether or not the
  // view was created.
  texture->Release();
  if (FAILED(result)) return nullptr;
  // The view is the texture's identity: Dear ImGui's Direct3D 11 renderer draws it as is.
  return ImmediateTexturePtr(reinterpret_cast<ImmediateTexture*>(view));
}

}  // namespace rex::ui
