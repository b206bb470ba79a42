#pragma once
// The one error hierarchy of the core. Every message names what failed
// (stage, file, field) so that the place that shows it needs to add nothing.

#include <stdexcept>
#include <string>

namespace fallowmere {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A math error where the original arithmetic would have raised one:
// a division by zero, the square root of a negative number, an overflow.
class MathError : public Error {
 public:
  using Error::Error;
};

// A file or dataset that cannot be opened, read or written.
class IoError : public Error {
 public:
  using Error::Error;
};

// Input from a user (a setting, an option, a field value) that is not valid.
class InputError : public Error {
 public:
  using Error::Error;
};

// A job larger than the machine can hold, refused before it starts.
class ResourceError : public Error {
 public:
  using Error::Error;
};

}  // namespace fallowmere
