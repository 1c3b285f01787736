/*
 * Converts between property-list bytes, XML or binary as parsed by libplist, and the foundation
 * Value tree, and reads and writes such files. Reading goes readPropertyList, then
 * parsePropertyList, then fromNode, which walks the libplist tree recursively. Writing goes
 * toNode, then XML text, then a temporary file renamed over the target. Every libplist root is
 * held in a PlistPtr, so the tree is freed on each return path.
 */
#include <fcntl.h>
#include <plist/plist.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "foundation/Bundle.h"

namespace foundation {

namespace {
// Lets unique_ptr release a libplist root with plist_free.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// Gives none for a null node, for a kind not handled below, or past depth 64 (the root is depth 0,
// so 65 levels pass). One failing child fails the whole conversion.
std::optional<Value> fromNode(plist_t node, int depth) {
  if (!node || depth > 64) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return Value(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return Value(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return Value(d);
    }
    // Keys and strings both become string Values; libplist hands out a malloc'd copy, which is
    // freed once copied.
    case PLIST_STRING:
    case PLIST_KEY: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      if (!s) return Value(std::string());
      std::string text(s);
      std::free(s);
      return Value(std::move(text));
    }
    // The pointer is into the node itself, so the bytes are copied into Data before the tree is
    // freed.
    case PLIST_DATA: {
      uint64_t length = 0;
      const char* p = plist_get_data_ptr(node, &length);
      return Value(Data(p, p + length));
    }
    // A date becomes a plain number of seconds, e.g. sec 10 and usec 500000 give 10.5, so written
    // back it is a real, not a date.
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      return Value(static_cast<double>(sec) + usec / 1e6);
    }
    case PLIST_ARRAY: {
      Array array;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = fromNode(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        array.push_back(std::move(*item));
      }
      return Value(std::move(array));
    }
    // The iterator is freed with std::free on both exits; a null key marks the end of the entries.
    case PLIST_DICT: {
      Dictionary dict;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!key) break;
        std::string k(key);
        std::free(key);
        auto item = fromNode(val, depth + 1);
        if (!item) {
          std::free(it);
          return std::nullopt;
        }
        dict.emplace(std::move(k), std::move(*item));
      }
      std::free(it);
      return Value(std::move(dict));
    }
    default:
      return std::nullopt;
  }
}

// Builds a new tree the caller owns, with each child owned by its parent node. An empty Value is
// written as an empty string, so it reads back as a string.
plist_t toNode(const Value& value) {
  struct Visitor {
    plist_t operator()(std::monostate) const { return plist_new_string(""); }
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(std::int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const Data& d) const {
      return plist_new_data(reinterpret_cast<const char*>(d.data()), d.size());
    }
    plist_t operator()(const Array& a) const {
      plist_t node = plist_new_array();
      for (const auto& item : a) plist_array_append_item(node, toNode(item));
      return node;
    }
    plist_t operator()(const Dictionary& d) const {
      plist_t node = plist_new_dict();
      for (const auto& [k, v] : d) plist_dict_set_item(node, k.c_str(), toNode(v));
      return node;
    }
  };
  return std::visit(Visitor{}, value.storage);
}

// The property list in `bytes`; none with the reason in *error (when given) otherwise.
std::optional<Value> parsePropertyList(std::string_view bytes, std::string* error) {
  // Stores the reason only when the caller passed somewhere to keep it.
  auto fail = [&](const char* why) -> std::optional<Value> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (bytes.empty()) return fail("the file is empty");
  // libplist takes a 32-bit length, so larger input is refused before the narrowing cast below.
  if (bytes.size() > UINT32_MAX) return fail("the file is too large");
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  // Ownership is taken before the null check, so whatever libplist built is freed on every path.
  PlistPtr owner(root);
  if (!root) return fail("the text is no XML or binary property list");
  auto value = fromNode(root, 0);
  if (!value) return fail("it holds a value of a kind no property list has, or nests too deeply");
  return value;
}

}  // namespace

std::optional<Value> parsePropertyList(std::string_view bytes) {
  return parsePropertyList(bytes, nullptr);
}

// Reads the whole file with read() in 64 KiB chunks, retrying when a signal interrupts the call,
// then parses the bytes. A failed open or read reports strerror's text.
std::optional<Value> readPropertyList(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto systemFailure = [&]() -> std::optional<Value> {
    if (error) *error = std::strerror(errno);
    return std::nullopt;
  };
  if (fd < 0) return systemFailure();
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so read's errno is saved and restored for the message.
      const int reason = errno;
      ::close(fd);
      errno = reason;
      return systemFailure();
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return parsePropertyList(bytes, error);
}

// Writes the XML to path plus ".tmp" and renames it over path, so path holds either the old or the
// new complete file. Any failure before the rename returns false and leaves path untouched.
bool writePropertyList(const std::string& path, const Value& value) {
  PlistPtr root(toNode(value));
  char* xml = nullptr;
  uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  if (!xml) return false;
  std::string text(xml, length);
  plist_to_xml_free(xml);
  std::string temporary = path + ".tmp";
  {
    // Scoped, so the stream is closed before the rename.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace foundation
