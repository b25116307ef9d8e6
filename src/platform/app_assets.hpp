#pragma once
// The page the desk shows: the Web UI's build, or the placeholder page in copies built without it.
#include "platform/embedded_asset.hpp"

namespace taveno::platform {

// Defined in the generated table of the taveno_app_assets library.
AssetTable app_assets();

}  // namespace taveno::platform
