// Start-up of the fetcher: logging, its own lock, its section of config.toml,
// the queue folder, the one HTTP client, the one registration, then the claim
// loop.
#pragma once

#include "common/error.hpp"

namespace lumivista::fetcher {

// Why start-up ended the program: a fatal stop (its message is written as it
// is), an error (written after "Error: " with its causes), another copy
// that runs already (nothing to write; the program ends with 0), or a lock
// that cannot serve (said in the log; the program ends with 1).
struct StartupStop {
  enum class Kind { Fatal, Error, AnotherCopy, NoLock };
  Kind kind = Kind::Error;
  Error error;
};

// Never returns once the claim loop runs.
StartupStop fetcher_main();

}  // namespace lumivista::fetcher
