/*
 * Formats an error as its domain, code and quoted localized description.
 */
#include "foundation/Error.h"

namespace foundation {

std::string Error::description() const {
  return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + localizedDescription +
         "\"";
}

}  // namespace foundation
