#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/Value.h"

namespace xpc {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A file descriptor inside a message. Copies share the one descriptor, which is closed when
// the last copy goes; `dup()` gives the receiver a descriptor of its own to keep.
class FileDescriptor {
 public:
  explicit FileDescriptor(UniqueFd fd) : fd_(std::make_shared<UniqueFd>(std::move(fd))) {}
  int get() const { return fd_->get(); }
  UniqueFd dup() const;
  bool operator==(const FileDescriptor& other) const { return fd_ == other.fd_; }

 private:
  std::shared_ptr<UniqueFd> fd_;
};

struct Object;
using Array = std::vector<Object>;
using Dictionary = std::map<std::string, Object, std::less<>>;
using Data = std::vector<std::uint8_t>;

// One typed value of a message. Booleans, integers and doubles are distinct kinds.
struct Object {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Array,
                               Dictionary, FileDescriptor>;
  Storage storage;

  Object() = default;
  Object(bool b) : storage(b) {}
  Object(int i) : storage(static_cast<std::int64_t>(i)) {}
  Object(std::int64_t i) : storage(i) {}
  Object(std::uint32_t i) : storage(static_cast<std::int64_t>(i)) {}
  Object(double d) : storage(d) {}
  Object(const char* s) : storage(std::string(s)) {}
  Object(std::string s) : storage(std::move(s)) {}
  Object(Data d) : storage(std::move(d)) {}
  Object(Array a) : storage(std::move(a)) {}
  Object(Dictionary d) : storage(std::move(d)) {}
  Object(FileDescriptor f) : storage(std::move(f)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(storage); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(storage);
  }
  // The held value, or nullptr when the object is of another kind.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&storage);
  }

  bool operator==(const Object&) const = default;
};

// Typed look-ups in a dictionary: nullptr / none when the key is absent or of another kind.
template <class T>
const T* dictionaryGet(const Dictionary& dictionary, std::string_view key) {
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : it->second.get<T>();
}
std::optional<std::int64_t> dictionaryGetInt64(const Dictionary& dictionary, std::string_view key);
std::optional<double> dictionaryGetDouble(const Dictionary& dictionary, std::string_view key);
std::optional<bool> dictionaryGetBool(const Dictionary& dictionary, std::string_view key);

// Conversions to and from property-list values. A file descriptor has no property-list form:
// `valueFromObject` gives none for an object that holds one, at any depth.
Object objectFromValue(const foundation::Value& value);
std::optional<foundation::Value> valueFromObject(const Object& object);

}  // namespace xpc
