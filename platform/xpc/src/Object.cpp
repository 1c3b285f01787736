/*
 * Converts between trees of XPC objects and foundation values, and offers typed dictionary
 * lookups, an owned file descriptor and helpers for errors in the XPC domain. Both conversions
 * recurse through arrays and dictionaries element by element. Going from a value to an object
 * always succeeds, but the way back fails as a whole when any file descriptor sits anywhere in the
 * tree.
 */
#include "xpc/Object.h"

#include <fcntl.h>
#include <unistd.h>

#include "xpc/Errors.h"

namespace xpc {

// A negative descriptor means none is held, so only a held one is closed before the new one is
// taken over.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// F_DUPFD_CLOEXEC returns the lowest free number from 0 up with close-on-exec set; on failure it
// returns -1, so the result then holds nothing.
UniqueFd FileDescriptor::dup() const { return UniqueFd(::fcntl(get(), F_DUPFD_CLOEXEC, 0)); }

// A null pointer from dictionaryGet gives nullopt; otherwise the stored integer is copied out.
std::optional<std::int64_t> dictionaryGetInt64(const Dictionary& dictionary, std::string_view key) {
  auto* value = dictionaryGet<std::int64_t>(dictionary, key);
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<double> dictionaryGetDouble(const Dictionary& dictionary, std::string_view key) {
  auto* value = dictionaryGet<double>(dictionary, key);
  return value ? std::optional(*value) : std::nullopt;
}

std::optional<bool> dictionaryGetBool(const Dictionary& dictionary, std::string_view key) {
  auto* value = dictionaryGet<bool>(dictionary, key);
  return value ? std::optional(*value) : std::nullopt;
}

// Empty maps to an empty Object; every other non-container alternative is passed to Object's
// constructor unchanged.
Object objectFromValue(const foundation::Value& value) {
  return std::visit(
      [](const auto& v) -> Object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return Object();
        } else if constexpr (std::is_same_v<T, foundation::Array>) {
          Array array;
          array.reserve(v.size());
          for (const auto& item : v) array.push_back(objectFromValue(item));
          return array;
        } else if constexpr (std::is_same_v<T, foundation::Dictionary>) {
          Dictionary dictionary;
          for (const auto& [key, item] : v) dictionary.emplace(key, objectFromValue(item));
          return dictionary;
        } else {
          return Object(v);
        }
      },
      value.storage);
}

// One file descriptor anywhere fails the whole tree: for example, an array [1, fd] returns nullopt
// at its second item instead of a partial array.
std::optional<foundation::Value> valueFromObject(const Object& object) {
  return std::visit(
      [](const auto& v) -> std::optional<foundation::Value> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return foundation::Value();
        } else if constexpr (std::is_same_v<T, FileDescriptor>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, Array>) {
          foundation::Array array;
          array.reserve(v.size());
          for (const auto& item : v) {
            auto converted = valueFromObject(item);
            if (!converted) return std::nullopt;
            array.push_back(std::move(*converted));
          }
          return foundation::Value(std::move(array));
        } else if constexpr (std::is_same_v<T, Dictionary>) {
          foundation::Dictionary dictionary;
          for (const auto& [key, item] : v) {
            auto converted = valueFromObject(item);
            if (!converted) return std::nullopt;
            dictionary.emplace(key, std::move(*converted));
          }
          return foundation::Value(std::move(dictionary));
        } else {
          return foundation::Value(v);
        }
      },
      object.storage);
}

foundation::Error makeError(ErrorCode code, std::string description) {
  return foundation::Error{kXPCErrorDomain, static_cast<std::int64_t>(code),
                           std::move(description)};
}

// Both must match, so an equal numeric code from another domain is not this error.
bool isError(const foundation::Error& error, ErrorCode code) {
  return error.domain == kXPCErrorDomain && error.code == static_cast<std::int64_t>(code);
}

}  // namespace xpc
