// The program's two kinds of failure.
//
// An error is a value the caller handles: operations return Result<T> (or
// Status when there is nothing else to return). Error::text is what the user
// sees, word for word; status is the HTTP status for server answers, 0 elsewhere.
//
// An unexpected failure abandons the whole operation: it is a Failure
// exception carrying its text. Locks are RAII guards, so they are released as
// it passes. It is caught only at the system's guards: the RPC dispatcher, the
// sync engine's per-envelope handling and the self-test.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>

namespace zivra {

struct Error {
  std::string text;
  int status = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int status = 0) {
  return std::unexpected<Error>(Error{std::move(text), status});
}

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace zivra
