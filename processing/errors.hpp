// Error kinds of the sidecars. Messages that name a failure use "<kind>: <message>",
// so every exception we throw carries its own kind name.
#pragma once

#include <stdexcept>
#include <string>

namespace dkt {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept { return "Error"; }
};

#define DKT_ERROR_KIND(Name)                                     \
  class Name : public Error {                                    \
   public:                                                       \
    using Error::Error;                                          \
    const char* kind() const noexcept override { return #Name; } \
  };

DKT_ERROR_KIND(ValueError)
DKT_ERROR_KIND(KeyError)
DKT_ERROR_KIND(TypeError)
DKT_ERROR_KIND(OSError)
DKT_ERROR_KIND(FileNotFoundError)
DKT_ERROR_KIND(JSONDecodeError)
DKT_ERROR_KIND(UnicodeDecodeError)
DKT_ERROR_KIND(RuntimeError)
DKT_ERROR_KIND(TimeoutError)

#undef DKT_ERROR_KIND

// Kind name of any exception: ours report their own, nlohmann's parse errors read as
// JSONDecodeError, everything else as RuntimeError.
std::string error_kind(const std::exception& e);

// "<kind>: <message>".
std::string error_text(const std::exception& e);

}  // namespace dkt
