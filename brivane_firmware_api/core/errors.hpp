#pragma once
// Error kinds of the device link that are not tied to one protocol layer.

#include <memory>
#include <stdexcept>
#include <string>

namespace brivane_firmware_api {

// A byte stream that failed or was closed.
class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value outside what an operation accepts (bad arguments, bad settings, undecodable input).
// It derives virtually from std::exception, so that error classes with two parents (a request
// error is also an invalid value, a BLE time-out is both an invalid value and a BLE error) keep
// one std::exception base and `catch (const std::exception&)` still catches them.
class InvalidValue : public virtual std::exception {
 public:
  explicit InvalidValue(const std::string& message) : _message(std::make_shared<const std::string>(message)) {}
  explicit InvalidValue(const char* message) : InvalidValue(std::string(message)) {}
  const char* what() const noexcept override { return _message->c_str(); }

 private:
  std::shared_ptr<const std::string> _message;  // shared: copying an exception must not throw
};

// A lookup of something that is not there (a key, a characteristic, a route). Like the
// invalid-value error it is a virtual std::exception so that classes with two parents work.
class LookupError : public virtual std::exception {
 public:
  explicit LookupError(const std::string& message) : _message(std::make_shared<const std::string>(message)) {}
  const char* what() const noexcept override { return _message->c_str(); }

 private:
  std::shared_ptr<const std::string> _message;
};

// A wait for something outside the program's control (a user's answer, a peer) that ran out of
// time. The REST and BLE layers have time-out errors of their own that also place the failure in
// their trees; this one is for waits that belong to no protocol.
class WaitTimeout : public virtual std::exception {
 public:
  explicit WaitTimeout(const std::string& message) : _message(std::make_shared<const std::string>(message)) {}
  const char* what() const noexcept override { return _message->c_str(); }

 private:
  std::shared_ptr<const std::string> _message;
};

// The end of an event sequence reached by an operation that needed more of it.
class EndOfStream : public std::runtime_error {
 public:
  EndOfStream() : std::runtime_error("end of stream") {}
};

}  // namespace brivane_firmware_api
