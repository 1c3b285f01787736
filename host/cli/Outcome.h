#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "foundation/Result.h"

namespace host::cli {

// Why a command cannot go on: what the program prints to standard error after
// "mattora-host: " and the exit status it then ends with (1 a failure, 2 bad usage).
struct Refusal {
  int status = 1;
  std::string message;
  // A command line refused: the command whose help the message points to ("" the program's).
  std::optional<std::string> helpOf = std::nullopt;
};

// The one way a step of the host's commands fails: a value or the refusal that kept it from
// being made.
template <class T>
using Outcome = foundation::Result<T, Refusal>;

// What a command came to, printed in one place once its service has ended: its output on
// standard output, then its messages on standard error; the program's exit status.
struct Report {
  std::string output;
  std::vector<Refusal> messages;  // in the order told; the worst status is the program's

  Report() = default;
  Report(Refusal refusal) { messages.push_back(std::move(refusal)); }  // NOLINT: a failed step
  // A message that changes no status: a warning beside a success.
  void note(std::string message) { messages.push_back({0, std::move(message)}); }
  int status() const {
    int worst = 0;
    for (const auto& message : messages) worst = std::max(worst, message.status);
    return worst;
  }
};

}  // namespace host::cli
