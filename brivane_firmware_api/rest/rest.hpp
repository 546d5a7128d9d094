#pragma once
// REST vocabulary shared by the client and the server.
//
// API in short:
//   STATUS_CODE_*, status_code_message(code), STATUS_CODE_MESSAGES(), DEFAULT_REQUEST_TIMEOUT,
//   SHUTDOWN_TIMEOUT.
//   RequestError (an InvalidValue) <- ClientError <- BadRequestError, NotFoundError;
//                                  <- ServerError <- TimeoutError, UnavailableError, BadGatewayError.
//     Each carries RequestErrorInfo{message, method, uri, status_code, status_message}.
//     throw_request_error(info) raises the class that ERROR_CLASS_MAPPING gives for its status.
//   RequestMethod {GET, PUT, POST, DELETE}; to_string(m); request_method_from_string("GET");
//     from_method_char('r'); `m == "GET"` compares with the text value.
//   Data serializers hold a body in wire form (Json string = text, Json binary = bytes) and
//   data form (Json; null = absent) and convert lazily:
//     JsonRequestDataSerializer / RawRequestDataSerializer(uri, method, WireOrData)
//     JsonResponseDataSerializer / RawResponseDataSerializer(uri, status, message, WireOrData)
//   Request (JsonRequest, RawRequest): what a caller holds; wait(), status_code(),
//     status_message(), response(), raise_request_error(), async_wait().
//   PacketSerializer (= RequestSerializer): serialize_request/response, deserialize_request/
//     response; PacketJsonTransferRequestSerializer, PacketRawTransferRequestSerializer.
//
// JSON values: a Json string given as a body is text and goes on the wire unchanged; any other
// value is encoded with dump_wire_json (packet.hpp).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/link/packet.hpp"

namespace brivane_firmware_api {

// ---- status codes ------------------------------------------------------------------------------

inline constexpr int STATUS_CODE_OK = 200;
inline constexpr int STATUS_CODE_BADREQ = 400;
inline constexpr int STATUS_CODE_UNAUTH = 401;
inline constexpr int STATUS_CODE_FORBIDDEN = 403;
inline constexpr int STATUS_CODE_NOTFOUND = 404;
inline constexpr int STATUS_CODE_INTERR = 500;
inline constexpr int STATUS_CODE_NOTIMPL = 501;
inline constexpr int STATUS_CODE_BADGATE = 502;
inline constexpr int STATUS_CODE_UNAVAILABLE = 503;
inline constexpr int STATUS_CODE_GATEWAYTO = 504;

inline constexpr double DEFAULT_REQUEST_TIMEOUT = 3;  // seconds
inline constexpr double SHUTDOWN_TIMEOUT = 20;        // seconds

// Code -> "200 Ok", "404 Not Found", ...
const std::map<int, std::string>& STATUS_CODE_MESSAGES();
// The standard message of a code, or nullopt.
std::optional<std::string> status_code_message(int status_code);

// The reason of a request that ended because its link shut down.
inline constexpr const char* TRANSMISSION_CLOSED_REASON = "Transmission is closed";
// The status code and reason of a request whose packet the framing reports as failed, by the
// event's meta: "error:timeout" 504 "Timeout", "error:nack" 502 "Nack", "error:close" 502
// "Transmission is closed", any other error 502 "Transmission error".
// A closed link with a recorded failure adds it: "Transmission is closed: <cause>".
std::pair<int, std::string> transmission_error_status(std::string_view meta, std::string_view close_cause = {});

// ---- methods -----------------------------------------------------------------------------------

enum class RequestMethod { GET, PUT, POST, DELETE };

std::string_view to_string(RequestMethod method);
// "GET" -> GET; throws InvalidValue for any other text.
RequestMethod request_method_from_string(std::string_view text);
// CRUD letters in either case: C POST, R GET, U PUT, D DELETE; else
// InvalidValue("cannot map 'x' to RequestMethod").
RequestMethod from_method_char(char c);
inline bool operator==(RequestMethod method, std::string_view text) { return to_string(method) == text; }

// ---- errors ------------------------------------------------------------------------------------

struct RequestErrorInfo {
  std::string message;
  std::optional<RequestMethod> method;
  std::optional<std::string> uri;
  std::optional<int> status_code;
  std::optional<std::string> status_message;
};

// A failed request. Also an invalid value, so a handler for those catches it too.
class RequestError : public virtual InvalidValue {
 public:
  explicit RequestError(RequestErrorInfo info) : InvalidValue(info.message), _info(std::move(info)) {}
  explicit RequestError(const std::string& message) : RequestError(RequestErrorInfo{message, {}, {}, {}, {}}) {}

  const RequestErrorInfo& info() const { return _info; }
  const std::optional<RequestMethod>& method() const { return _info.method; }
  const std::optional<std::string>& uri() const { return _info.uri; }
  const std::optional<int>& status_code() const { return _info.status_code; }
  const std::optional<std::string>& status_message() const { return _info.status_message; }

 private:
  RequestErrorInfo _info;
};

// Every class below the root takes the same information; the virtual bases are initialised by
// the most derived class.
#define BRIVANE_REQUEST_ERROR_CLASS(Name, Parent)                                              \
  class Name : public virtual Parent {                                                         \
   public:                                                                                      \
    explicit Name(RequestErrorInfo info) : InvalidValue(info.message), RequestError(info), Parent(info) {} \
    explicit Name(const std::string& message) : Name(RequestErrorInfo{message, {}, {}, {}, {}}) {} \
  };

class ClientError : public virtual RequestError {
 public:
  explicit ClientError(RequestErrorInfo info) : InvalidValue(info.message), RequestError(std::move(info)) {}
  explicit ClientError(const std::string& message) : ClientError(RequestErrorInfo{message, {}, {}, {}, {}}) {}
};
class ServerError : public virtual RequestError {
 public:
  explicit ServerError(RequestErrorInfo info) : InvalidValue(info.message), RequestError(std::move(info)) {}
  explicit ServerError(const std::string& message) : ServerError(RequestErrorInfo{message, {}, {}, {}, {}}) {}
};
BRIVANE_REQUEST_ERROR_CLASS(BadRequestError, ClientError)
BRIVANE_REQUEST_ERROR_CLASS(NotFoundError, ClientError)
BRIVANE_REQUEST_ERROR_CLASS(TimeoutError, ServerError)
BRIVANE_REQUEST_ERROR_CLASS(UnavailableError, ServerError)
BRIVANE_REQUEST_ERROR_CLASS(BadGatewayError, ServerError)
#undef BRIVANE_REQUEST_ERROR_CLASS

// The error class name for a status (ERROR_CLASS_MAPPING; "RequestError" for unmapped codes).
std::string_view error_class_name(int status_code);
// Raises the class mapped from `info.status_code` (RequestError when absent or unmapped).
[[noreturn]] void throw_request_error(RequestErrorInfo info);

// ---- data serializers --------------------------------------------------------------------------

// Decodes a wire text with a schema: returns the data and the list of errors (empty = valid).
using SchemaLoader = std::function<std::pair<Json, Json>(const std::string& wire_text)>;

struct SerializerOptions {
  SchemaLoader schema;  // JSON encoding only; the tool never sets one
};

// One of the two forms of a body, the other one being computed on first use.
struct WireOrData {
  static WireOrData wire(Json value) { return {std::move(value), true}; }
  static WireOrData data(Json value) { return {std::move(value), false}; }
  Json value;
  bool is_wire = false;
};

// The body encodings. Not thread-safe: a serializer belongs to one request.
class DataEncoding {
 public:
  virtual ~DataEncoding() = default;
  virtual Json to_wire(const Json& data) const = 0;
  virtual Json to_data(const Json& wire) const = 0;
};

class RequestDataSerializer {
 public:
  virtual ~RequestDataSerializer() = default;
  const std::string& uri() const { return _uri; }
  RequestMethod method() const { return _method; }
  const Json& body() const;
  const Json& raw_body() const;

 protected:
  RequestDataSerializer(std::string uri, RequestMethod method, WireOrData body,
                        std::unique_ptr<DataEncoding> encoding);

 private:
  std::string _uri;
  RequestMethod _method;
  std::unique_ptr<DataEncoding> _encoding;
  mutable std::optional<Json> _body;
  mutable std::optional<Json> _raw_body;
};

class ResponseDataSerializer {
 public:
  virtual ~ResponseDataSerializer() = default;
  const std::string& uri() const { return _uri; }
  int status_code() const { return _status_code; }
  const std::string& status_message() const { return _status_message; }
  const Json& response() const;
  const Json& raw_response() const;

 protected:
  // `status_message` absent: the standard message of the code (empty when it has none).
  ResponseDataSerializer(std::string uri, int status_code, std::optional<std::string> status_message,
                         WireOrData response, std::unique_ptr<DataEncoding> encoding);

 private:
  std::string _uri;
  int _status_code;
  std::string _status_message;
  std::unique_ptr<DataEncoding> _encoding;
  mutable std::optional<Json> _response;
  mutable std::optional<Json> _raw_response;
};

// wire -> data: bytes lose all trailing 0x00 and are decoded as UTF-8 ("deserializing failed: %s"),
// then the text is parsed as JSON. data -> wire: null -> "{}", text unchanged, else JSON text.
class JsonRequestDataSerializer : public RequestDataSerializer {
 public:
  JsonRequestDataSerializer(std::string uri, RequestMethod method, WireOrData body, SerializerOptions options = {});
};
class JsonResponseDataSerializer : public ResponseDataSerializer {
 public:
  JsonResponseDataSerializer(std::string uri, int status_code, std::optional<std::string> status_message,
                             WireOrData response, SerializerOptions options = {});
};
// wire -> data: bytes stay bytes, text becomes its UTF-8 bytes. data -> wire: null -> the bytes
// "{}", anything else unchanged.
class RawRequestDataSerializer : public RequestDataSerializer {
 public:
  RawRequestDataSerializer(std::string uri, RequestMethod method, WireOrData body, SerializerOptions options = {});
};
class RawResponseDataSerializer : public ResponseDataSerializer {
 public:
  RawResponseDataSerializer(std::string uri, int status_code, std::optional<std::string> status_message,
                            WireOrData response, SerializerOptions options = {});
};

// ---- requests ----------------------------------------------------------------------------------

struct RequestResult {
  int status_code = 0;
  std::string status_message;
  Json response;  // wire form; null = absent
};

class Request {
 public:
  // What a request waits on; the client's RequestFuture implements it.
  class Future {
   public:
    virtual ~Future() = default;
    // Blocks until the request has been fulfilled.
    virtual RequestResult wait() = 0;
    // The same from a coroutine, without blocking its event loop.
    virtual asio::awaitable<RequestResult> async_wait() = 0;
  };

  Request(RequestMethod method, std::string uri, Json value = nullptr, SerializerOptions request_options = {},
          SerializerOptions response_options = {});
  Request(std::string_view method, std::string uri, Json value = nullptr, SerializerOptions request_options = {},
          SerializerOptions response_options = {});
  virtual ~Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  RequestMethod method() const { return _method; }
  const std::string& uri() const { return _uri; }
  const std::shared_ptr<RequestDataSerializer>& request_serializer() const { return _request_serializer; }
  const SerializerOptions& response_options() const { return _response_options; }
  bool done() const { return _done; }

  // Set by the client when the request is queued. "cannot set future twice" unless done.
  void set_future(std::shared_ptr<Future> future);

  // Waits for the answer ("Request not started" when never queued); with `raise_error`, raises
  // the mapped request error for a status other than 200.
  Request& wait(bool raise_error = true);
  int status_code();
  const std::string& status_message();
  // The response in data form; raises the request error for a status other than 200, and the
  // decoding error on a body that cannot be decoded.
  const Json& response();
  // Raises the class mapped from the status ("request error: GET /x -> 404 Not Found") unless
  // the status is in `allow`.
  Request& raise_request_error(const std::set<int>& allow = {STATUS_CODE_OK});
  // Awaiting from a coroutine: waits without blocking the loop; raises as wait() does.
  asio::awaitable<void> async_wait();

  // "GET /x -> 200 Ok" or "GET /x .. pending".
  std::string str() const;

 protected:
  virtual std::shared_ptr<RequestDataSerializer> _make_request_serializer(WireOrData body,
                                                                           const SerializerOptions& options) const;
  virtual std::unique_ptr<ResponseDataSerializer> _make_response_serializer(const RequestResult& result) const;
  // Derived constructors call this (the serializer classes are their choice).
  void _init_serializer(Json value, const SerializerOptions& request_options);

 private:
  void _finish(RequestResult result);

  RequestMethod _method;
  std::string _uri;
  std::shared_ptr<RequestDataSerializer> _request_serializer;
  SerializerOptions _response_options;
  std::unique_ptr<ResponseDataSerializer> _response_serializer;
  std::shared_ptr<Future> _future;
  bool _done = false;
};

class JsonRequest : public Request {
 public:
  JsonRequest(RequestMethod method, std::string uri, Json value = nullptr, SerializerOptions request_options = {},
              SerializerOptions response_options = {}, SchemaLoader schema = nullptr);

 protected:
  std::shared_ptr<RequestDataSerializer> _make_request_serializer(WireOrData body,
                                                                   const SerializerOptions& options) const override;
  std::unique_ptr<ResponseDataSerializer> _make_response_serializer(const RequestResult& result) const override;
};

class RawRequest : public Request {
 public:
  RawRequest(RequestMethod method, std::string uri, Json value = nullptr, SerializerOptions request_options = {},
             SerializerOptions response_options = {});

 protected:
  std::shared_ptr<RequestDataSerializer> _make_request_serializer(WireOrData body,
                                                                   const SerializerOptions& options) const override;
  std::unique_ptr<ResponseDataSerializer> _make_response_serializer(const RequestResult& result) const override;
};

// ---- packet serializers ------------------------------------------------------------------------

struct DecodedResponse {
  std::string uri;
  int status_code = 0;
  Json response;  // wire form (text for the JSON kind, bytes for the raw kind); null = absent
};

struct DecodedRequest {
  std::string uri;
  RequestMethod method = RequestMethod::GET;
  Json body;  // wire form
};

// Puts requests and responses into packets and takes them out again; every operation raises
// InvalidValue when the bytes or the message cannot be converted.
class PacketSerializer {
 public:
  virtual ~PacketSerializer() = default;
  virtual Bytes serialize_request(const RequestDataSerializer& request) const = 0;
  virtual Bytes serialize_response(const ResponseDataSerializer& response) const = 0;
  virtual DecodedResponse deserialize_response(ByteView data) const = 0;
  virtual DecodedRequest deserialize_request(ByteView data) const = 0;
};
using RequestSerializer = PacketSerializer;

// Answer code -> status code: 20, 21, 22 -> 200, 40 -> 400, ... 53 -> 503.
const std::map<int, int>& PACKET_METHOD_MAPPING();

template <typename PacketClass>
class PacketTransferRequestSerializer : public PacketSerializer {
 public:
  Bytes serialize_request(const RequestDataSerializer& request) const override;
  Bytes serialize_response(const ResponseDataSerializer& response) const override;
  DecodedResponse deserialize_response(ByteView data) const override;
  DecodedRequest deserialize_request(ByteView data) const override;
};

using PacketJsonTransferRequestSerializer = PacketTransferRequestSerializer<PacketJsonTransfer>;
using PacketRawTransferRequestSerializer = PacketTransferRequestSerializer<PacketRawTransfer>;
extern template class PacketTransferRequestSerializer<PacketJsonTransfer>;
extern template class PacketTransferRequestSerializer<PacketRawTransfer>;

}  // namespace brivane_firmware_api
