#pragma once
// The pages of tests/platform/window_pages, embedded the way the desk embeds its own.
#include "platform/embedded_asset.hpp"

namespace taveno::platform {
AssetTable test_pages();
}
