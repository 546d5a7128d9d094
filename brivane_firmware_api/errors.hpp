#pragma once
// Error kinds of the device link that are not tied to one protocol layer.

#include <stdexcept>
#include <string>

namespace brivane_firmware_api {

// A byte stream that failed or was closed.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value outside what an operation accepts (bad arguments, bad settings).
class InvalidValue : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The end of an event sequence reached by an operation that needed more of it.
class EndOfStream : public std::runtime_error {
 public:
  EndOfStream() : std::runtime_error("end of stream") {}
};

}  // namespace brivane_firmware_api
