#pragma once

#include <string>
#include <utility>
#include <variant>

namespace host::cli {

// Why a command cannot go on: what the program prints to standard error after
// "mattora-host: " and the exit status it then ends with (1 a failure, 2 bad usage). A command
// line that cannot be read also shows the usage; a path refused says what is wrong and no more.
struct Refusal {
  int status = 1;
  std::string message;
  bool showsUsage = false;
};

// The one way a step of the host's commands fails: a value or the refusal that kept it from
// being made.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : storage_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Refusal refusal) : storage_(std::in_place_index<1>, std::move(refusal)) {}

  explicit operator bool() const { return storage_.index() == 0; }
  T& operator*() { return std::get<0>(storage_); }
  const T& operator*() const { return std::get<0>(storage_); }
  T* operator->() { return &std::get<0>(storage_); }
  const T* operator->() const { return &std::get<0>(storage_); }
  const Refusal& refusal() const { return std::get<1>(storage_); }

 private:
  std::variant<T, Refusal> storage_;
};

// Success without a value, or a refusal.
template <>
class [[nodiscard]] Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Refusal refusal) : refusal_(std::move(refusal)), failed_(true) {}

  explicit operator bool() const { return !failed_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  Refusal refusal_;
  bool failed_ = false;
};

}  // namespace host::cli
