#include "foundation/JSONSerialization.h"

#include <nlohmann/json.hpp>

#include <vector>

namespace foundation {

namespace {

// Builds a Value straight from the parser's events, so that no intermediate tree is made and
// nesting is bounded before anything recursive (Value's destructor) sees it.
class ValueBuilder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(number_integer_t i) { return put(Value(static_cast<std::int64_t>(i))); }
  bool number_unsigned(number_unsigned_t u) {
    if (u <= static_cast<number_unsigned_t>(INT64_MAX))
      return put(Value(static_cast<std::int64_t>(u)));
    return put(Value(static_cast<double>(u)));
  }
  bool number_float(number_float_t d, const string_t&) { return put(Value(d)); }
  bool string(string_t& s) { return put(Value(std::move(s))); }
  bool binary(binary_t&) { return false; }  // not produced by the text parser
  bool start_object(std::size_t) { return open(Value(Dictionary())); }
  bool key(string_t& k) {
    pendingKey_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value(Array())); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (message_.empty()) message_ = e.what();
    return false;
  }

  std::optional<Value> take() { return std::move(root_); }
  const std::string& message() const { return message_; }
  bool tooDeep() const { return tooDeep_; }

 private:
  // Places a finished value in the container being built, or as the root.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &*root_;
    }
    Value* parent = stack_.back();
    if (auto* array = parent->get<Array>()) {
      array->push_back(std::move(v));
      return &array->back();
    }
    auto& slot = (*parent->get<Dictionary>())[pendingKey_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value v) {
    place(std::move(v));
    return true;
  }
  bool open(Value container) {
    if (static_cast<int>(stack_.size()) >= kJSONMaxDepth) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::optional<Value> root_;
  // Containers under construction, innermost last. Pointers stay valid: a container is only
  // appended to while it is the innermost, and its parent is not touched until it is closed.
  std::vector<Value*> stack_;
  std::string pendingKey_;
  std::string message_;
  bool tooDeep_ = false;
};

}  // namespace

std::optional<Value> JSONObjectWithData(std::string_view bytes, Error* error) {
  ValueBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) {
    std::string reason = builder.tooDeep() ? "JSON nested too deeply" : builder.message();
    if (reason.empty()) reason = "not valid JSON";
    storeError(error, Error{"NSCocoaErrorDomain", 3840, std::move(reason)});
    return std::nullopt;
  }
  return builder.take();
}

}  // namespace foundation
