// Gear thumbnails uploaded to the launcher's Direct3D 11 device, on a virtual display.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/app.h"
#include "fixtures/temp_dir.h"
#include "fixtures/texture_builder.h"
#include "formats/customization_catalog.h"
#include "ui/gear_picker.h"
#include "ui/render_device.h"

namespace {

using Microsoft::WRL::ComPtr;

// The device of a hidden window.
class ThumbnailDeviceTest : public testing::Test {
 protected:
  // The window is created without WS_VISIBLE and never shown. STATIC is a system window class, so
  // none has to be registered.
  ThumbnailDeviceTest() {
    window = CreateWindowW(L"STATIC", L"thumbnails", WS_OVERLAPPEDWINDOW, 0, 0, 320, 240, nullptr, nullptr, nullptr,
                           nullptr);
  }
  // The order matters: members are destroyed only after this body, so the thumbnail cache is
  // emptied by hand while the device still exists, and the window goes last because the device was
  // created on it.
  ~ThumbnailDeviceTest() override {
    app.thumbnails.clear();
    ReleaseRenderDevice();
    DestroyWindow(window);
  }
  // The checks are here because a fatal assertion cannot be used in a constructor; a failure here
  // skips the test body.
  void SetUp() override {
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(CreateRenderDevice(window));
  }

  std::filesystem::path Picture(uint32_t id) const { return dir / "game" / "icons" / (std::to_string(id) + ".png"); }

  // The texel at (x, y) of the view's texture, read back through a staging copy.
  static uint32_t Texel(ID3D11ShaderResourceView* view, UINT x, UINT y) {
    ComPtr<ID3D11Resource> resource;
    view->GetResource(&resource);
    ComPtr<ID3D11Texture2D> texture;
    resource.As(&texture);
    D3D11_TEXTURE2D_DESC description;
    texture->GetDesc(&description);
    // The CPU cannot read an ordinary GPU texture, so the copy keeps the size and format, as
    // CopyResource requires, but becomes a staging texture with no bind flags.
    description.Usage = D3D11_USAGE_STAGING;
    description.BindFlags = 0;
    description.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    ComPtr<ID3D11Texture2D> staging;
    if (FAILED(LauncherDevice()->CreateTexture2D(&description, nullptr, &staging))) return 0;
    LauncherDeviceContext()->CopyResource(staging.Get(), texture.Get());
    D3D11_MAPPED_SUBRESOURCE mapped;
    // Map without flags waits until the GPU has finished the copy.
    if (FAILED(LauncherDeviceContext()->Map(staging.Get(), 0, D3D11_MAP_READ, 0, &mapped))) return 0;
    uint32_t texel;
    // Rows may be padded, so the step down is RowPitch and not width times 4. With a pitch of 512,
    // texel (127, 63) starts at byte 63 * 512 + 127 * 4 = 32764.
    std::memcpy(&texel, static_cast<const uint8_t*>(mapped.pData) + y * mapped.RowPitch + x * 4, 4);
    LauncherDeviceContext()->Unmap(staging.Get(), 0);
    return texel;
  }

  HWND window = nullptr;
  // Declared before app, whose initialiser reads its path; app is also destroyed first.
  fixtures::TempDir dir;
  App app{FolderLayoutForRoot(dir.path().wstring())};
};

TEST_F(ThumbnailDeviceTest, APictureIsUploadedOnceAndKeepsItsAspectRatio) {
  const uint32_t id = CustomizationCatalog[kCatalogFirstOutfit].id;
  ASSERT_TRUE(fixtures::WriteSolidPng(Picture(id), 128, 64, {0x10, 0x80, 0xF0, 0xFF}));
  ImVec2 size(60.0f, 60.0f);
  ID3D11ShaderResourceView* view = GetThumbnail(app, id, size);
  ASSERT_NE(view, nullptr);
  EXPECT_FLOAT_EQ(size.x, 60.0f);
  // The 128 by 64 picture is scaled by 60 / 128 to fit the box, giving 60 by 30.
  EXPECT_FLOAT_EQ(size.y, 30.0f);

  ComPtr<ID3D11Resource> resource;
  view->GetResource(&resource);
  ComPtr<ID3D11Texture2D> texture;
  ASSERT_TRUE(SUCCEEDED(resource.As(&texture)));
  D3D11_TEXTURE2D_DESC description;
  texture->GetDesc(&description);
  // The texture keeps the picture's own size; only the size passed in is fitted.
  EXPECT_EQ(description.Width, 128u);
  EXPECT_EQ(description.Height, 64u);
  EXPECT_EQ(description.Format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(description.MipLevels, 1u);
  // The bytes 10 80 F0 FF, red first, read as a little-endian integer give 0xFFF08010. Opposite
  // corners are checked, so a wrong row step or a partial upload would show.
  EXPECT_EQ(Texel(view, 0, 0), 0xFFF08010u);
  EXPECT_EQ(Texel(view, 127, 63), 0xFFF08010u);

  // Later requests use the cached view, whatever the file holds by then.
  std::filesystem::remove(Picture(id));
  ImVec2 again(120.0f, 120.0f);
  // With the file gone, the same pointer can only come from the cache, while the size is fitted
  // anew to the larger box.
  EXPECT_EQ(GetThumbnail(app, id, again), view);
  EXPECT_FLOAT_EQ(again.y, 60.0f);
}

TEST_F(ThumbnailDeviceTest, AMissingOrBrokenPictureIsTriedOnlyOnce) {
  const uint32_t missing = CustomizationCatalog[kCatalogFirstTattoo].id;
  const uint32_t broken = CustomizationCatalog[kCatalogFirstTattoo + 1].id;
  std::filesystem::create_directories(Picture(broken).parent_path());
  ASSERT_TRUE(fixtures::WriteFile(Picture(broken), "not a picture"));
  ImVec2 size(60.0f, 60.0f);
  EXPECT_EQ(GetThumbnail(app, missing, size), nullptr);
  EXPECT_EQ(GetThumbnail(app, broken, size), nullptr);
  // A failed request leaves the caller's size as it was.
  EXPECT_FLOAT_EQ(size.y, 60.0f);

  // Both files are now valid pictures, so a null result below shows that the earlier failure was
  // remembered.
  ASSERT_TRUE(fixtures::WriteSolidPng(Picture(missing), 16, 16, {1, 2, 3, 255}));
  ASSERT_TRUE(fixtures::WriteSolidPng(Picture(broken), 16, 16, {1, 2, 3, 255}));
  EXPECT_EQ(GetThumbnail(app, missing, size), nullptr);
  EXPECT_EQ(GetThumbnail(app, broken, size), nullptr);
  // Failures take up cache entries too, one for each id.
  EXPECT_EQ(app.thumbnails.size(), 2u);
}

}  // namespace
