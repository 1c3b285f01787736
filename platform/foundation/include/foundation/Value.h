#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace foundation {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;

// A property-list value: what Info.plist files, dictionaries handed to or from the host and
// user defaults hold. Booleans and integers are distinct kinds, as they are in a plist.
struct Value {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Array,
                               Dictionary>;
  Storage storage;

  Value() = default;
  Value(bool b) : storage(b) {}
  Value(int i) : storage(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i) : storage(i) {}
  Value(std::uint32_t i) : storage(static_cast<std::int64_t>(i)) {}
  Value(double d) : storage(d) {}
  Value(const char* s) : storage(std::string(s)) {}
  Value(std::string s) : storage(std::move(s)) {}
  Value(Data d) : storage(std::move(d)) {}
  Value(Array a) : storage(std::move(a)) {}
  Value(Dictionary d) : storage(std::move(d)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(storage); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage);
  }
  // The held value, or nullptr when the value is of another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&storage);
  }

  bool operator==(const Value&) const = default;
};

}  // namespace foundation
