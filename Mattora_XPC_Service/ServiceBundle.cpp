/*
 * Locates the service's own bundle and reads localized strings from its tables.
 */
#include "ServiceBundle.h"

std::shared_ptr<foundation::Bundle> serviceBundle() {
  // This function's own address anchors the lookup, picking whichever bundle holds this code.
  return foundation::Bundle::bundleForAddress(reinterpret_cast<const void*>(&serviceBundle));
}

std::string localizedServiceString(std::string_view key, std::string_view table) {
  return serviceBundle()->localizedStringForKey(key, "", table.empty() ? "Localizable" : table);
}
