#pragma once

#include <cstdint>
#include <string>

namespace foundation {

// An error object as the platform's callers pass it around: a domain, a code and a text
// meant for the user. Plain value; safe to copy between threads.
struct Error {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;

  // "The operation couldn’t be completed. (<domain> error <code>.)"-style text with the
  // description, as the platform's full error description reads.
  std::string description() const;
};

// Stores `error` through `out` when the caller gave a place for it.
inline void storeError(Error* out, Error error) {
  if (out) *out = std::move(error);
}

}  // namespace foundation
