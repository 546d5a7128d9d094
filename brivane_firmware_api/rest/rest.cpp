#include "brivane_firmware_api/rest/rest.hpp"

#include <cctype>

#include <fmt/format.h>

#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_firmware_api {

// ---- status codes ------------------------------------------------------------------------------

const std::map<int, std::string>& STATUS_CODE_MESSAGES() {
  static const std::map<int, std::string> table{
      {STATUS_CODE_OK, "200 Ok"},
      {STATUS_CODE_BADREQ, "400 Bad Request"},
      {STATUS_CODE_UNAUTH, "401 Unauthorized"},
      {STATUS_CODE_FORBIDDEN, "403 Forbidden"},
      {STATUS_CODE_NOTFOUND, "404 Not Found"},
      {STATUS_CODE_INTERR, "500 Internal Server Error"},
      {STATUS_CODE_NOTIMPL, "501 Not Implemented"},
      {STATUS_CODE_BADGATE, "502 Bad Gateway"},
      {STATUS_CODE_UNAVAILABLE, "503 Service Unavailable"},
      {STATUS_CODE_GATEWAYTO, "504 Gateway Timeout"},
  };
  return table;
}

// A code outside the table, such as 418, gives nullopt rather than an exception;
// ResponseDataSerializer turns that into an empty message.
std::optional<std::string> status_code_message(int status_code) {
  auto it = STATUS_CODE_MESSAGES().find(status_code);
  if (it == STATUS_CODE_MESSAGES().end()) return std::nullopt;
  return it->second;
}

// Only a time-out becomes 504; the other ends of a packet become 502 and differ in their text
// alone. A meta string that matches none of the three constants falls through to "Transmission
// error".
std::pair<int, std::string> transmission_error_status(std::string_view meta, std::string_view close_cause) {
  if (meta == Transmission::META_ERROR_TO) return {STATUS_CODE_GATEWAYTO, "Timeout"};
  if (meta == Transmission::META_ERROR_NACK) return {STATUS_CODE_BADGATE, "Nack"};
  if (meta == Transmission::META_ERROR_CLOSE) {
    // A link that failed names its failure ("Transmission is closed: Serial port ... failed: ...").
    if (close_cause.empty()) return {STATUS_CODE_BADGATE, TRANSMISSION_CLOSED_REASON};
    return {STATUS_CODE_BADGATE, fmt::format("{}: {}", TRANSMISSION_CLOSED_REASON, close_cause)};
  }
  return {STATUS_CODE_BADGATE, "Transmission error"};
}

// ---- methods -----------------------------------------------------------------------------------

std::string_view to_string(RequestMethod method) {
  switch (method) {
    case RequestMethod::GET: return "GET";
    case RequestMethod::PUT: return "PUT";
    case RequestMethod::POST: return "POST";
    case RequestMethod::DELETE: return "DELETE";
  }
  return "GET";
}

// Searches through to_string, so the names are spelled in one place only. The match is exact and
// case-sensitive: "GET" is found, "get" throws.
RequestMethod request_method_from_string(std::string_view text) {
  for (auto m : {RequestMethod::GET, RequestMethod::PUT, RequestMethod::POST, RequestMethod::DELETE}) {
    if (to_string(m) == text) return m;
  }
  throw InvalidValue(fmt::format("'{}' is not a valid RequestMethod", text));
}

RequestMethod from_method_char(char c) {
  // The cast is needed because std::toupper is undefined for negative values, which a plain char
  // may hold. Either case is accepted, so 'r' and 'R' both give GET, and the error message shows
  // the character as it was passed.
  switch (std::toupper(static_cast<unsigned char>(c))) {
    case 'C': return RequestMethod::POST;
    case 'R': return RequestMethod::GET;
    case 'U': return RequestMethod::PUT;
    case 'D': return RequestMethod::DELETE;
    default: throw InvalidValue(fmt::format("cannot map '{}' to RequestMethod", c));
  }
}

// ---- errors ------------------------------------------------------------------------------------

std::string_view error_class_name(int status_code) {
  switch (status_code) {
    case 400: return "BadRequestError";
    case 401:
    case 403: return "ClientError";
    case 404: return "NotFoundError";
    case 500:
    case 501: return "ServerError";
    case 502: return "BadGatewayError";
    case 503: return "UnavailableError";
    case 504: return "TimeoutError";
    default: return "RequestError";
  }
}

// Does not return. A missing status code counts as 0 and so ends in the default branch as a plain
// RequestError, like any code without a class of its own.
void throw_request_error(RequestErrorInfo info) {
  switch (info.status_code.value_or(0)) {
    case 400: throw BadRequestError(std::move(info));
    case 401:
    case 403: throw ClientError(std::move(info));
    case 404: throw NotFoundError(std::move(info));
    case 500:
    case 501: throw ServerError(std::move(info));
    case 502: throw BadGatewayError(std::move(info));
    case 503: throw UnavailableError(std::move(info));
    case 504: throw TimeoutError(std::move(info));
    default: throw RequestError(std::move(info));
  }
}

// ---- data encodings ----------------------------------------------------------------------------

namespace {

// With a schema the loader does the parsing too and its error list decides the outcome; without
// one the text is parsed directly. Parser exceptions are turned into InvalidValue, so callers have
// one type to catch for both paths.
Json parse_json_text(const std::string& text, const SchemaLoader& schema) {
  if (schema) {
    auto [data, errors] = schema(text);
    if (!errors.empty()) throw InvalidValue("deserializing failed: " + dump_wire_json(errors));
    return data;
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    throw InvalidValue(e.what());
  }
}

// The wire form is JSON text, held as a string or as binary. On the way out, strings and binary
// count as already encoded: the object {"a":1} is dumped to text, while a string holding that same
// text passes unchanged and gets no extra quotes.
class JsonEncoding : public DataEncoding {
 public:
  explicit JsonEncoding(SerializerOptions options) : _options(std::move(options)) {}

  Json to_wire(const Json& data) const override {
    // A request without a value still sends a valid JSON document, the empty object.
    if (data.is_null()) return "{}";
    if (data.is_string() || data.is_binary()) return data;
    return dump_wire_json(data);
  }

  Json to_data(const Json& wire) const override {
    // Null stands for a body that was not decoded, as deserialize_response leaves it for an error
    // answer. It must not reach the parser, so it stays null.
    if (wire.is_null()) return nullptr;
    std::string text;
    if (wire.is_binary()) {
      const auto& bytes = wire.get_binary();
      // Drops zero bytes at the end only, since the JSON parser would reject them: {"a":1}
      // followed by two zero bytes is cut from 9 bytes to 7. A body of nothing but zeros becomes
      // empty text, which still goes to the parser.
      std::size_t end = bytes.size();
      while (end > 0 && bytes[end - 1] == 0) --end;
      text.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
      // Checked before parsing so that broken UTF-8 is reported with the same "deserializing
      // failed" prefix as a schema failure. Text that arrives as a string skips this check.
      try {
        check_utf8(text);
      } catch (const InvalidValue& e) {
        throw InvalidValue(fmt::format("deserializing failed: {}", e.what()));
      }
    } else if (wire.is_string()) {
      text = wire.get<std::string>();
    } else {
      return wire;  // already data
    }
    return parse_json_text(text, _options.schema);
  }

 private:
  SerializerOptions _options;
};

// Leaves bodies uninterpreted: data goes out as given, and a string coming in is rewrapped as
// binary so that readers get bytes for either form. A null body becomes the two bytes of an empty
// JSON object, matching what JsonEncoding sends.
class RawEncoding : public DataEncoding {
 public:
  Json to_wire(const Json& data) const override {
    if (data.is_null()) return Json::binary({'{', '}'});
    return data;
  }
  Json to_data(const Json& wire) const override {
    if (wire.is_string()) {
      const auto& text = wire.get_ref<const std::string&>();
      return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
    }
    return wire;
  }
};

}  // namespace

// ---- data serializers --------------------------------------------------------------------------

RequestDataSerializer::RequestDataSerializer(std::string uri, RequestMethod method, WireOrData body,
                                             std::unique_ptr<DataEncoding> encoding)
    : _uri(std::move(uri)), _method(method), _encoding(std::move(encoding)) {
  // Exactly one of the two forms is filled here. body() and raw_body() rely on that: whichever is
  // missing is derived from the other without a further check.
  if (body.is_wire) {
    _raw_body = std::move(body.value);
  } else {
    _body = std::move(body.value);
  }
}

const Json& RequestDataSerializer::body() const {
  // Converted once and then kept. If the encoding throws, nothing is stored, so the next call
  // tries again and throws again.
  if (!_body) _body = _encoding->to_data(*_raw_body);
  return *_body;
}

const Json& RequestDataSerializer::raw_body() const {
  // A serializer built from wire data returns that data untouched; encoding happens only when it
  // was built from caller data.
  if (!_raw_body) _raw_body = _encoding->to_wire(*_body);
  return *_raw_body;
}

// A status message that came with the answer wins over the table; without one the standard text is
// used, so 404 gives "404 Not Found", and an unknown code gives an empty message.
ResponseDataSerializer::ResponseDataSerializer(std::string uri, int status_code,
                                               std::optional<std::string> status_message, WireOrData response,
                                               std::unique_ptr<DataEncoding> encoding)
    : _uri(std::move(uri)),
      _status_code(status_code),
      _status_message(status_message ? std::move(*status_message) : status_code_message(status_code).value_or("")),
      _encoding(std::move(encoding)) {
  if (response.is_wire) {
    _raw_response = std::move(response.value);
  } else {
    _response = std::move(response.value);
  }
}

const Json& ResponseDataSerializer::response() const {
  // A body that cannot be decoded throws here, on first access; the status code and message stay
  // readable regardless.
  if (!_response) _response = _encoding->to_data(*_raw_response);
  return *_response;
}

const Json& ResponseDataSerializer::raw_response() const {
  if (!_raw_response) _raw_response = _encoding->to_wire(*_response);
  return *_raw_response;
}

JsonRequestDataSerializer::JsonRequestDataSerializer(std::string uri, RequestMethod method, WireOrData body,
                                                     SerializerOptions options)
    : RequestDataSerializer(std::move(uri), method, std::move(body), std::make_unique<JsonEncoding>(std::move(options))) {}

JsonResponseDataSerializer::JsonResponseDataSerializer(std::string uri, int status_code,
                                                       std::optional<std::string> status_message, WireOrData response,
                                                       SerializerOptions options)
    : ResponseDataSerializer(std::move(uri), status_code, std::move(status_message), std::move(response),
                             std::make_unique<JsonEncoding>(std::move(options))) {}

// The options parameter is unnamed because raw bodies are not parsed. It keeps the signature equal
// to the JSON serializer's, and a schema passed in it has no effect.
RawRequestDataSerializer::RawRequestDataSerializer(std::string uri, RequestMethod method, WireOrData body,
                                                   SerializerOptions)
    : RequestDataSerializer(std::move(uri), method, std::move(body), std::make_unique<RawEncoding>()) {}

RawResponseDataSerializer::RawResponseDataSerializer(std::string uri, int status_code,
                                                     std::optional<std::string> status_message, WireOrData response,
                                                     SerializerOptions)
    : ResponseDataSerializer(std::move(uri), status_code, std::move(status_message), std::move(response),
                             std::make_unique<RawEncoding>()) {}

// ---- requests ----------------------------------------------------------------------------------

Request::Request(RequestMethod method, std::string uri, Json value, SerializerOptions request_options,
                 SerializerOptions response_options)
    : _method(method), _uri(std::move(uri)), _response_options(std::move(response_options)) {
  // The base class keeps the JSON encoding; subclasses replace it in their own constructors.
  _request_serializer =
      std::make_shared<JsonRequestDataSerializer>(_uri, _method, WireOrData::data(std::move(value)), request_options);
}

// The name is resolved before the other constructor runs, so an unknown method throws InvalidValue
// and no request comes into being.
Request::Request(std::string_view method, std::string uri, Json value, SerializerOptions request_options,
                 SerializerOptions response_options)
    : Request(request_method_from_string(method), std::move(uri), std::move(value), std::move(request_options),
              std::move(response_options)) {}

// Meant to be called from a subclass constructor's body. By then the object already counts as that
// subclass, so _make_request_serializer reaches its override; a call from the Request constructor
// would get the JSON version for every subclass.
void Request::_init_serializer(Json value, const SerializerOptions& request_options) {
  _request_serializer = _make_request_serializer(WireOrData::data(std::move(value)), request_options);
}

std::shared_ptr<RequestDataSerializer> Request::_make_request_serializer(WireOrData body,
                                                                         const SerializerOptions& options) const {
  return std::make_shared<JsonRequestDataSerializer>(_uri, _method, std::move(body), options);
}

// The response is handed over as wire data, so nothing is parsed yet; a bad body does not disturb
// a caller who only asks for the status.
std::unique_ptr<ResponseDataSerializer> Request::_make_response_serializer(const RequestResult& result) const {
  return std::make_unique<JsonResponseDataSerializer>(_uri, result.status_code, result.status_message,
                                                      WireOrData::wire(result.response), _response_options);
}

// Refused only while an earlier future is still pending; a finished request can be sent again. The
// old response serializer is destroyed here, so references obtained from response() or
// status_message() must not be kept beyond this call.
void Request::set_future(std::shared_ptr<Future> future) {
  if (_future && !_done) throw RequestError("cannot set future twice");
  _future = std::move(future);
  _done = false;
  _response_serializer.reset();
}

// The serializer is built first: if that throws, the future is still set and the request still
// counts as pending. Once _done is true the future is no longer needed, and later reads use the
// serializer alone.
void Request::_finish(RequestResult result) {
  _response_serializer = _make_response_serializer(result);
  _future.reset();
  _done = true;
}

// Blocks on the first call only; later calls reuse the stored result. With raise_error false, a
// failing status is left for the caller to inspect, but a request that has no future still throws.
Request& Request::wait(bool raise_error) {
  if (!_done) {
    if (!_future) throw RequestError("Request not started");
    _finish(_future->wait());
  }
  if (raise_error && _response_serializer->status_code() != STATUS_CODE_OK) raise_request_error();
  return *this;
}

// Unlike wait(), this has no way to suppress the exception for a status other than 200. The
// request has to outlive the coroutine, which goes on using its members after the suspension.
asio::awaitable<void> Request::async_wait() {
  if (!_done) {
    if (!_future) throw RequestError("Request not started");
    // Kept in separate statements: g++ 12 mishandles co_await inside call arguments.
    std::shared_ptr<Future> future = _future;
    // The local pointer also keeps the future alive across the suspension, even if _future is
    // reset in the meantime.
    RequestResult result = co_await future->async_wait();
    _finish(std::move(result));
  }
  if (_response_serializer->status_code() != STATUS_CODE_OK) raise_request_error();
}

// Waits without raising, so the status of a failed request can be read instead of caught.
int Request::status_code() { return wait(false)._response_serializer->status_code(); }

const std::string& Request::status_message() { return wait(false)._response_serializer->status_message(); }

// The body is decoded for status 200 only; for any other status the typed exception comes first.
// Success codes such as METHOD_AN_CREATED are already mapped to 200, so the single comparison
// covers them.
const Json& Request::response() {
  wait(false);
  if (_response_serializer->status_code() != STATUS_CODE_OK) raise_request_error();
  return _response_serializer->response();
}

// A code listed in allow returns normally: with {404}, a 404 passes and a 500 throws ServerError.
// Status 200 is not exempt by itself and would throw a plain RequestError, which is why the
// callers here compare the status first.
Request& Request::raise_request_error(const std::set<int>& allow) {
  wait(false);
  int code = _response_serializer->status_code();
  if (allow.contains(code)) return *this;
  const std::string& message = _response_serializer->status_message();
  throw_request_error(RequestErrorInfo{fmt::format("request error: {} {} -> {}", to_string(_method), _uri, message),
                                       _method, _uri, code, message});
}

// Does not wait, so it can be used for logging at any time. A request whose answer has arrived
// still prints as pending until something waits on it, because only _finish sets _done.
std::string Request::str() const {
  if (_done && _response_serializer) {
    return fmt::format("{} {} -> {}", to_string(_method), _uri, _response_serializer->status_message());
  }
  return fmt::format("{} {} .. pending", to_string(_method), _uri);
}

// The base gets a null value and empty options because the serializer it builds is replaced in the
// body below. The lambda merges the two sources of a response schema: the separate schema
// argument, if given, overrides the one inside response_options.
JsonRequest::JsonRequest(RequestMethod method, std::string uri, Json value, SerializerOptions request_options,
                         SerializerOptions response_options, SchemaLoader schema)
    : Request(method, std::move(uri), nullptr, {}, [&] {
        SerializerOptions merged = std::move(response_options);
        if (schema) merged.schema = std::move(schema);
        return merged;
      }()) {
  _init_serializer(std::move(value), request_options);
}

std::shared_ptr<RequestDataSerializer> JsonRequest::_make_request_serializer(WireOrData body,
                                                                             const SerializerOptions& options) const {
  return std::make_shared<JsonRequestDataSerializer>(uri(), method(), std::move(body), options);
}

std::unique_ptr<ResponseDataSerializer> JsonRequest::_make_response_serializer(const RequestResult& result) const {
  return std::make_unique<JsonResponseDataSerializer>(uri(), result.status_code, result.status_message,
                                                      WireOrData::wire(result.response), response_options());
}

RawRequest::RawRequest(RequestMethod method, std::string uri, Json value, SerializerOptions request_options,
                       SerializerOptions response_options)
    : Request(method, std::move(uri), nullptr, {}, std::move(response_options)) {
  // Replaces the base's JSON serializer, so the value goes through RawEncoding and is not dumped
  // as JSON text.
  _init_serializer(std::move(value), request_options);
}

std::shared_ptr<RequestDataSerializer> RawRequest::_make_request_serializer(WireOrData body,
                                                                            const SerializerOptions& options) const {
  return std::make_shared<RawRequestDataSerializer>(uri(), method(), std::move(body), options);
}

std::unique_ptr<ResponseDataSerializer> RawRequest::_make_response_serializer(const RequestResult& result) const {
  return std::make_unique<RawResponseDataSerializer>(uri(), result.status_code, result.status_message,
                                                     WireOrData::wire(result.response), response_options());
}

// ---- packet serializers ------------------------------------------------------------------------

const std::map<int, int>& PACKET_METHOD_MAPPING() {
  // All three success codes collapse to 200, so the rest of the code can test for STATUS_CODE_OK
  // alone. A code that is absent here makes deserialize_response throw, so a new answer code needs
  // an entry.
  static const std::map<int, int> table{
      {METHOD_AN_OK, 200},     {METHOD_AN_CREATED, 200}, {METHOD_AN_ACCEPTED, 200}, {METHOD_AN_BADREQ, 400},
      {METHOD_AN_UNAUTH, 401}, {METHOD_AN_FORBIDDEN, 403}, {METHOD_AN_NOTFOUND, 404}, {METHOD_AN_INTERR, 500},
      {METHOD_AN_NOTIMPL, 501}, {METHOD_AN_NOTREADY, 503},
  };
  return table;
}

namespace {
// The branch is chosen at compile time, so a packet class needs only the member its own branch
// names. Payloads of the raw kind are wrapped as binary, which both encodings accept in to_data.
template <typename PacketClass>
Json packet_payload(const PacketClass& packet) {
  if constexpr (std::is_same_v<PacketClass, PacketJsonTransfer>) {
    return packet.payload;
  } else {
    return Json::binary(packet.raw_payload);
  }
}
}  // namespace

template <typename PacketClass>
Bytes PacketTransferRequestSerializer<PacketClass>::serialize_request(const RequestDataSerializer& request) const {
  std::uint8_t code = 0;
  switch (request.method()) {
    case RequestMethod::GET: code = METHOD_RQ_GET; break;
    case RequestMethod::PUT: code = METHOD_RQ_PUT; break;
    case RequestMethod::POST: code = METHOD_RQ_POST; break;
    case RequestMethod::DELETE: code = METHOD_RQ_DELETE; break;
    default: throw InvalidValue("Invalid method");
  }
  // raw_body() may run the encoding at this point, so its errors come out of this call.
  return PacketClass::make(code, request.uri(), request.raw_body(), 0).buffer;
}

template <typename PacketClass>
Bytes PacketTransferRequestSerializer<PacketClass>::serialize_response(const ResponseDataSerializer& response) const {
  return PacketClass::response(response.uri(), response.status_code(), response.raw_response(), 0).buffer;
}

template <typename PacketClass>
DecodedResponse PacketTransferRequestSerializer<PacketClass>::deserialize_response(ByteView data) const {
  PacketClass packet = PacketClass::parse(data);
  // The packet's method field holds the answer code. One that the table does not know is refused
  // rather than passed on as some default status.
  auto it = PACKET_METHOD_MAPPING().find(packet.method);
  if (it == PACKET_METHOD_MAPPING().end()) throw InvalidValue("invalid response result code!");
  DecodedResponse out{packet.uri, it->second, nullptr};
  // An error answer's body is never looked at.
  if (out.status_code == STATUS_CODE_OK) out.response = packet_payload(packet);
  return out;
}

template <typename PacketClass>
DecodedRequest PacketTransferRequestSerializer<PacketClass>::deserialize_request(ByteView data) const {
  PacketClass packet = PacketClass::parse(data);
  // Relies on the four request codes forming one run with GET lowest and DELETE highest; a code
  // added outside that range would be refused.
  if (packet.method < METHOD_RQ_GET || packet.method > METHOD_RQ_DELETE) {
    throw InvalidValue(fmt::format("'{}' is not a valid RequestMethod", packet.method_to_str()));
  }
  // Goes through the method's name, so method_to_str() has to spell it exactly as to_string does,
  // or the lookup throws.
  return DecodedRequest{packet.uri, request_method_from_string(packet.method_to_str()), packet_payload(packet)};
}

// The member templates are defined in this source file, so other sources can link only against the
// instantiations listed here. A further packet class needs its own line, or its users fail to
// link.
template class PacketTransferRequestSerializer<PacketJsonTransfer>;
template class PacketTransferRequestSerializer<PacketRawTransfer>;

}  // namespace brivane_firmware_api
