#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "foundation/Bundle.h"

// The bundle that holds the service's code and resources (the .xpc bundle in the service
// process). Never null.
std::shared_ptr<foundation::Bundle> serviceBundle();

// `key` looked up in the service bundle's table (default "Localizable") with an empty default
// value, so that the key itself stands where no translation exists.
std::string localizedServiceString(std::string_view key, std::string_view table = {});
