// Result<T>: a value or the one message the page will show. Every operation that can fail
// returns one; nothing is thrown across a subsystem's boundary.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace lumeno {

// A failure: the exact text shown to the user (Russian, or a system message with its
// " (os error N)" tail). Callers pass it on unchanged.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

}  // namespace lumeno

// Returns the failure of `expr` (a Result) from the enclosing function.
#define LUMENO_RETURN_IF_ERROR(expr)                             \
  do {                                                           \
    auto lumeno_result_ = (expr);                                \
    if (!lumeno_result_)                                         \
      return std::unexpected(std::move(lumeno_result_).error()); \
  } while (0)

// The value of `expr` (a Result<T> with a value type), moved out; on failure the enclosing
// function returns that failure:  `const Bytes package = LUMENO_TRY(download(request));`
// Written as a statement expression, which GCC and Clang accept (`__extension__` keeps
// -Wpedantic quiet); a compiler without them needs another form of this one macro, and nothing
// else changes.
#define LUMENO_TRY(expr)                                      \
  __extension__({                                             \
    auto lumeno_try_ = (expr);                                \
    if (!lumeno_try_)                                         \
      return std::unexpected(std::move(lumeno_try_).error()); \
    std::move(*lumeno_try_);                                  \
  })
