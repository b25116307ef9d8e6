#pragma once
// The page's form of a listing, shared with the other command owners.
#include "db/json_list.hpp"

namespace taveno::leads {

using db::json_list;

}  // namespace taveno::leads
