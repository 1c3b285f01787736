#pragma once

#include <string>

#include "foundation/Result.h"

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
using Outcome = foundation::Result<T, Refusal>;

}  // namespace host::cli
