#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/store_result.h"

namespace sondaline {

class Store;

// The reason text of the first ban that applies to `uid` or `ipText` at `nowSeconds`
// (Unix seconds), nothing, or a failure when the bans cannot be read.
[[nodiscard]] StoreResult<std::optional<std::string>> findBan(Store& store, std::string_view uid,
                                                              std::string_view ipText,
                                                              int64_t nowSeconds);

}  // namespace sondaline
