// The program's two kinds of failure.
//
// An error is a value the caller handles: operations return Result<T> (or
// Status when there is nothing else to return). Error::text is what the user
// sees, word for word; kind is what code branches on, never the words; status
// is the HTTP status for server answers, 0 elsewhere.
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

enum class ErrorKind {
  Invalid,   // the request itself is refused: bad input, or the wrong moment for it
  NotFound,  // what was named does not exist
  Conflict,  // it exists already (a taken login, a vault made before)
  Auth,      // the sign-in or its token is refused
  Limited,   // too many attempts; later may work
  Network,   // the server could not be reached or its answer could not be read
  Server,    // the server failed on its side
  Foreign,   // someone else's words passed on as they came (a server message
             // or a library text the program has no wording for)
  Damaged,   // stored or received data does not read: a vault, a file, a seal
  Io,        // a local file could not be read or written
  Internal,  // a fault of the program itself
};

struct Error {
  std::string text;
  int status = 0;
  ErrorKind kind = ErrorKind::Invalid;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, int status = 0) {
  return std::unexpected<Error>(Error{std::move(text), status});
}

inline std::unexpected<Error> fail(ErrorKind kind, std::string text, int status = 0) {
  return std::unexpected<Error>(Error{std::move(text), status, kind});
}

class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& text) : std::runtime_error(text) {}
};

}  // namespace zivra
