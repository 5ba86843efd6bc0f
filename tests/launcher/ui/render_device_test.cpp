#include "ui/render_device.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Records the drivers asked for and answers with the given results in turn.
struct Creator {
  // Needs an entry for each call made, as the call count is the index.
  std::vector<HRESULT> results;
  std::vector<D3D_DRIVER_TYPE> asked;
  HRESULT operator()(D3D_DRIVER_TYPE driver) {
    asked.push_back(driver);
    return results[asked.size() - 1];
  }
};

TEST(CreateDeviceWithFallback, WarpOnlyWhenTheHardwareDriverIsUnsupported) {
  struct Case {
    std::vector<HRESULT> results;
    std::vector<D3D_DRIVER_TYPE> asked;
    HRESULT result;
  };
  const Case cases[] = {
      {{S_OK}, {D3D_DRIVER_TYPE_HARDWARE}, S_OK},
      {{DXGI_ERROR_UNSUPPORTED, S_OK}, {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}, S_OK},
      {{DXGI_ERROR_UNSUPPORTED, E_FAIL}, {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}, E_FAIL},
      {{E_FAIL}, {D3D_DRIVER_TYPE_HARDWARE}, E_FAIL},
      {{E_OUTOFMEMORY}, {D3D_DRIVER_TYPE_HARDWARE}, E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    Creator creator{c.results, {}};
    // By reference, so the calls are recorded in this creator and not in a copy.
    EXPECT_EQ(CreateDeviceWithFallback(std::ref(creator)), c.result);
    EXPECT_EQ(creator.asked, c.asked);
  }
}

}  // namespace
