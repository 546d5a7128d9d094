// REST vocabulary: status and error-class tables, methods, data and packet serializers, and the
// request a caller holds.

#include <gtest/gtest.h>

#include <typeinfo>

#include "brivane_firmware_api/rest/rest.hpp"
#include "brivane_firmware_api/core/util.hpp"

using namespace brivane_firmware_api;

namespace {

// The length comes from the view, so embedded zeros survive if the caller passes a std::string
// built with an explicit length. A bare literal would be cut at its first zero.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A future that is already fulfilled.
class ReadyFuture : public Request::Future {
 public:
  explicit ReadyFuture(RequestResult result) : _result(std::move(result)) {}
  // Returns a copy and keeps the result, so it can be asked more than once.
  RequestResult wait() override { return _result; }
  // Completes without suspending, as the value is there from the start.
  asio::awaitable<RequestResult> async_wait() override { co_return _result; }

 private:
  RequestResult _result;
};

// Builds a request whose outcome is already settled, so the tests below need no client or link.
// The class given decides how the body is read: JsonRequest parses it, RawRequest hands it out as
// bytes.
template <typename RequestClass = JsonRequest>
std::shared_ptr<Request> answered(int status, std::string message, Json response = nullptr) {
  auto request = std::make_shared<RequestClass>(RequestMethod::GET, "/x");
  request->set_future(std::make_shared<ReadyFuture>(RequestResult{status, std::move(message), std::move(response)}));
  return request;
}

}  // namespace

TEST(RestMessages, StatusCodeMessages) {
  const std::pair<int, const char*> table[] = {
      {200, "200 Ok"},           {400, "400 Bad Request"},          {401, "401 Unauthorized"},
      {403, "403 Forbidden"},    {404, "404 Not Found"},            {500, "500 Internal Server Error"},
      {501, "501 Not Implemented"}, {502, "502 Bad Gateway"},       {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
  };
  for (auto [code, message] : table) EXPECT_EQ(status_code_message(code), message);
  // Together with the ten rows checked above, the size proves that the table has no further
  // entries. An unknown code such as 302 yields no message instead of an error.
  EXPECT_EQ(STATUS_CODE_MESSAGES().size(), 10u);
  EXPECT_EQ(status_code_message(302), std::nullopt);
}

TEST(RestMessages, ErrorClassPerStatusAndOneRoot) {
  // 401 and 403 have no class of their own and use the general client error. 418 has no entry
  // either, yet it becomes the root class RequestError and not ClientError: the class does not
  // follow from the first digit of the code.
  const std::pair<int, const char*> table[] = {
      {400, "BadRequestError"}, {401, "ClientError"},     {403, "ClientError"},      {404, "NotFoundError"},
      {500, "ServerError"},     {501, "ServerError"},     {502, "BadGatewayError"},  {503, "UnavailableError"},
      {504, "TimeoutError"},    {418, "RequestError"},
  };
  for (auto [code, name] : table) {
    EXPECT_EQ(error_class_name(code), name);
    RequestErrorInfo info{"boom", RequestMethod::GET, "/x", code, "msg"};
    try {
      throw_request_error(info);
    } catch (const std::exception& e) {  // one std::exception base for the whole tree
      // typeid on a reference to a polymorphic object gives the type that was thrown, not the type
      // of the handler. That works only because the exception is caught by reference; caught by
      // value it would be cut down to its base.
      EXPECT_EQ(type_name(typeid(e)), name) << code;
      EXPECT_STREQ(e.what(), "boom");
      EXPECT_NE(dynamic_cast<const InvalidValue*>(&e), nullptr);  // a kind of invalid value
      const auto* request_error = dynamic_cast<const RequestError*>(&e);
      ASSERT_NE(request_error, nullptr);
      EXPECT_EQ(request_error->status_code(), code);
      EXPECT_EQ(request_error->uri(), "/x");
    }
  }
  // These three lines check the tree from above: a handler for ClientError also gets 404, one for
  // ServerError also gets 504, and one for InvalidValue gets a request error as well.
  EXPECT_THROW(throw_request_error({"x", {}, {}, 404, {}}), ClientError);
  EXPECT_THROW(throw_request_error({"x", {}, {}, 504, {}}), ServerError);
  EXPECT_THROW(throw_request_error({"x", {}, {}, 503, {}}), InvalidValue);
  EXPECT_EQ(exception_to_oneliner(BadGatewayError("502 Nack")), "BadGatewayError: 502 Nack");
}

TEST(RestMessages, Methods) {
  EXPECT_TRUE(RequestMethod::GET == "GET");
  EXPECT_FALSE(RequestMethod::PUT == "GET");
  EXPECT_EQ(to_string(RequestMethod::DELETE), "DELETE");
  EXPECT_EQ(request_method_from_string("POST"), RequestMethod::POST);
  // The letters are those of create, read, update and delete, accepted in both cases. Create maps
  // to POST and update to PUT.
  const std::pair<char, RequestMethod> letters[] = {{'c', RequestMethod::POST}, {'C', RequestMethod::POST},
                                                    {'r', RequestMethod::GET},  {'U', RequestMethod::PUT},
                                                    {'d', RequestMethod::DELETE}};
  for (auto [c, m] : letters) EXPECT_EQ(from_method_char(c), m);
  try {
    from_method_char('x');
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "cannot map 'x' to RequestMethod");
  }
  EXPECT_THROW(request_method_from_string("PATCH"), InvalidValue);
}

TEST(RestMessages, JsonDataSerializer) {
  struct Case {
    Json data;
    Json wire;
  };
  // Absent data becomes an empty object, and a string is taken as finished wire text, without
  // added quotes. Everything else is written with a space after each comma and colon and with
  // non-ASCII characters escaped.
  const Case cases[] = {
      {nullptr, "{}"},
      {"as it is", "as it is"},
      {Json{{"a", 1}, {"b", "é"}}, R"({"a": 1, "b": "\u00e9"})"},
      {Json::array({1, 2.5, false}), "[1, 2.5, false]"},
  };
  for (const auto& c : cases) {
    JsonRequestDataSerializer s("/x", RequestMethod::PUT, WireOrData::data(c.data));
    EXPECT_EQ(s.raw_body(), c.wire);
    EXPECT_EQ(s.body(), c.data);
  }
  // Wire bytes: all trailing zeros go, then the text is parsed.
  JsonResponseDataSerializer r("/x", 200, std::nullopt, WireOrData::wire(Json::binary(bytes_of(std::string("{\"a\": 1}\0\0", 10)))));
  EXPECT_EQ(r.response(), (Json{{"a", 1}}));
  // No message was given to this serializer, so it is looked up from the code.
  EXPECT_EQ(r.status_message(), "200 Ok");
  // The byte 0xFF cannot occur in UTF-8. Construction succeeds all the same, because decoding
  // takes place only when response() is called.
  JsonResponseDataSerializer bad_utf8("/x", 200, "ok", WireOrData::wire(Json::binary({'"', 0xFF, '"'})));
  try {
    (void)bad_utf8.response();
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_EQ(std::string(e.what()).rfind("deserializing failed: 'utf-8' codec can't decode byte 0xff", 0), 0u);
  }
  JsonResponseDataSerializer not_json("/x", 200, {}, WireOrData::wire("{oops"));
  EXPECT_THROW((void)not_json.response(), InvalidValue);
  // A schema loader decides; its errors are reported as JSON text in their order.
  SerializerOptions with_schema{[](const std::string&) {
    // The loader returns the data and the errors as a pair, and errors that are present win. "z"
    // stands before "a" on purpose: sorted keys would give a different message below.
    return std::pair<Json, Json>{nullptr, Json{{"z", "required"}, {"a", "bad"}}};
  }};
  JsonResponseDataSerializer rejected("/x", 200, {}, WireOrData::wire("{}"), with_schema);
  try {
    (void)rejected.response();
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), R"(deserializing failed: {"z": "required", "a": "bad"})");
  }
}

TEST(RestMessages, RawDataSerializer) {
  RawRequestDataSerializer absent("/x", RequestMethod::GET, WireOrData::data(nullptr));
  EXPECT_EQ(absent.raw_body(), Json::binary({'{', '}'}));  // no terminator
  RawRequestDataSerializer bytes("/x", RequestMethod::PUT, WireOrData::data(Json::binary({1, 0})));
  // Bytes pass through as they are: the trailing zero is neither removed nor doubled.
  EXPECT_EQ(bytes.raw_body(), Json::binary({1, 0}));
  RawResponseDataSerializer text("/x", 200, {}, WireOrData::wire("ab"));
  EXPECT_EQ(text.response(), Json::binary({'a', 'b'}));
  RawResponseDataSerializer odd("/x", 299, {}, WireOrData::wire(Json::binary({})));
  // The raw serializer, too, looks up a message that was not given; for a code outside the table
  // the result is an empty string.
  EXPECT_EQ(odd.status_message(), "");
}

TEST(RestMessages, PacketSerializersRoundTrip) {
  PacketJsonTransferRequestSerializer pjt;
  PacketRawTransferRequestSerializer prt;
  JsonRequestDataSerializer get("/version", RequestMethod::GET, WireOrData::data(nullptr));
  Bytes golden = pjt.serialize_request(get);
  // Seven header bytes, eight for "/version", two for "{}" and a zero after each of the two texts:
  // 7 + 8 + 1 + 2 + 1 = 19.
  EXPECT_EQ(golden.size(), 19u);
  EXPECT_EQ(golden, prt.serialize_request(get));

  DecodedRequest request = pjt.deserialize_request(golden);
  EXPECT_EQ(request.uri, "/version");
  EXPECT_EQ(request.method, RequestMethod::GET);
  EXPECT_EQ(request.body, "{}");
  // The same bytes read by the two serializers differ in the body: the JSON one returns the text
  // without its terminator, the raw one keeps the zero.
  EXPECT_EQ(prt.deserialize_request(golden).body, Json::binary({'{', '}', 0}));

  // Body on the wire, by client kind.
  RawRequestDataSerializer raw_absent("/x", RequestMethod::GET, WireOrData::data(nullptr));
  // Absent raw body: "{}" without a terminator (a packet that a strict parser refuses).
  Bytes absent_packet = prt.serialize_request(raw_absent);
  // The payload starts at offset 10: seven header bytes, two for "/x" and its zero.
  EXPECT_EQ(Bytes(absent_packet.begin() + 10, absent_packet.end()), bytes_of("{}"));
  EXPECT_THROW(PacketRawTransfer::parse(absent_packet), InvalidValue);
  RawRequestDataSerializer raw_text("/x", RequestMethod::PUT, WireOrData::data("ab"));
  // A text body gets the terminating zero that the absent body above lacks, so the strict parser
  // accepts this packet.
  EXPECT_EQ(PacketRawTransfer::parse(prt.serialize_request(raw_text)).raw_payload, (Bytes{'a', 'b', 0}));
  JsonRequestDataSerializer json_value("/x", RequestMethod::POST, WireOrData::data(Json{{"a", 1}}));
  EXPECT_EQ(PacketRawTransfer::parse(prt.serialize_request(json_value)).raw_payload, bytes_of(std::string("{\"a\": 1}\0", 9)));

  // Responses: 21 counts as 200; an error answer's body is never looked at.
  JsonResponseDataSerializer created("/x", 201, {}, WireOrData::data(Json{{"id", 7}}));
  Bytes packet = pjt.serialize_response(created);
  EXPECT_EQ(packet[3], METHOD_AN_CREATED);
  DecodedResponse decoded = pjt.deserialize_response(packet);
  // The wire keeps "created" as a code of its own, but decoding folds it into 200, so a 201 does
  // not survive the round trip.
  EXPECT_EQ(decoded.status_code, 200);
  EXPECT_EQ(decoded.response, R"({"id": 7})");
  EXPECT_EQ(prt.deserialize_response(packet).response, Json::binary(bytes_of(std::string("{\"id\": 7}\0", 10))));
  Bytes not_found = PacketJsonTransfer::response("/x", 404, Json{{"detail", "gone"}}).buffer;
  EXPECT_EQ(pjt.deserialize_response(not_found).status_code, 404);
  // The packet does carry a body, {"detail": "gone"}. For an error status it is dropped, and the
  // caller sees only the code and its message.
  EXPECT_TRUE(pjt.deserialize_response(not_found).response.is_null());

  try {
    pjt.deserialize_response(golden);  // a request is no answer
    FAIL();
  } catch (const InvalidValue& e) {
    EXPECT_STREQ(e.what(), "invalid response result code!");
  }
  EXPECT_THROW(pjt.deserialize_request(not_found), InvalidValue);
  // 504 cannot be expressed as an answer code, so serializing it is refused. 502 below is sent as
  // an internal error, which means the receiver cannot tell it from a 500.
  JsonResponseDataSerializer gateway_timeout("/x", 504, {}, WireOrData::data(nullptr));
  EXPECT_THROW(pjt.serialize_response(gateway_timeout), InvalidValue);
  JsonResponseDataSerializer bad_gateway("/x", 502, {}, WireOrData::data(nullptr));
  EXPECT_EQ(pjt.serialize_response(bad_gateway)[3], METHOD_AN_INTERR);
}

TEST(RestRequest, WaitResponseAndRaise) {
  auto ok = answered(200, "200 Ok", R"({"level": 87})");
  // The future is already fulfilled, yet the request counts as pending until somebody asks for the
  // result. The response() call below fetches it and thereby changes the text.
  EXPECT_EQ(ok->str(), "GET /x .. pending");
  EXPECT_EQ(ok->response(), (Json{{"level", 87}}));
  EXPECT_EQ(ok->status_code(), 200);
  EXPECT_EQ(ok->str(), "GET /x -> 200 Ok");

  // The wire text {"a": 1} followed by two zero bytes decodes to that object.
  auto padded = answered(200, "200 Ok", Json::binary(bytes_of(std::string("{\"a\": 1}\0\0", 10))));
  EXPECT_EQ(padded->response(), (Json{{"a", 1}}));

  auto unavailable = answered(503, "503 Service Unavailable");
  EXPECT_EQ(unavailable->status_message(), "503 Service Unavailable");  // reading never raises
  try {
    unavailable->wait();
    FAIL();
  } catch (const UnavailableError& e) {
    EXPECT_STREQ(e.what(), "request error: GET /x -> 503 Service Unavailable");
    EXPECT_EQ(e.status_code(), 503);
    EXPECT_EQ(e.status_message(), "503 Service Unavailable");
    EXPECT_EQ(e.method(), RequestMethod::GET);
  }

  auto unauthorized = answered(401, "401 Unauthorized");
  try {
    (void)unauthorized->response();
    FAIL();
  } catch (const ClientError& e) {
    // The handler would also catch NotFoundError or BadRequestError, so the exact type is checked
    // separately.
    EXPECT_EQ(type_name(typeid(e)), "ClientError");  // the class itself, not a subclass
  }

  auto not_found = answered(404, "404 Not Found");
  // The argument lists the codes that count as acceptable. Without it, the same 404 raises on the
  // next line.
  EXPECT_NO_THROW(not_found->raise_request_error({200, 404}));
  EXPECT_THROW(not_found->raise_request_error(), NotFoundError);
  // With false, wait() only waits and leaves judging the status to the caller.
  EXPECT_NO_THROW(not_found->wait(false));

  auto undecodable = answered(200, "200 Ok", "{broken");
  // The status is 200, so the failure lies in the body alone and appears only when the body is
  // asked for.
  EXPECT_THROW((void)undecodable->response(), InvalidValue);

  auto raw = answered<RawRequest>(200, "200 Ok", Json::binary({'h', 'i', 0}));
  EXPECT_EQ(raw->response(), Json::binary({'h', 'i', 0}));
}

TEST(RestRequest, LifecycleErrors) {
  // No future was ever attached, so there is nothing to wait for. The call has to raise at once
  // instead of blocking.
  JsonRequest never_queued(RequestMethod::GET, "/x");
  try {
    never_queued.wait();
    FAIL();
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "Request not started");
  }
  auto twice = std::make_shared<JsonRequest>(RequestMethod::GET, "/x");
  twice->set_future(std::make_shared<ReadyFuture>(RequestResult{200, "200 Ok", "{}"}));
  try {
    // The first result is ready but nobody has collected it, so the request still counts as
    // running. Replacing the future now would lose that result.
    twice->set_future(std::make_shared<ReadyFuture>(RequestResult{200, "200 Ok", "{}"}));
    FAIL();
  } catch (const RequestError& e) {
    EXPECT_STREQ(e.what(), "cannot set future twice");
  }
  twice->wait();  // once done, it may be queued again
  EXPECT_NO_THROW(twice->set_future(std::make_shared<ReadyFuture>(RequestResult{404, "404 Not Found", nullptr})));
  // The second result replaces the first: 404 is reported, not the 200 remembered from the earlier
  // run.
  EXPECT_EQ(twice->status_code(), 404);

  Request by_text("DELETE", "/y");
  EXPECT_EQ(by_text.method(), RequestMethod::DELETE);
  // An unknown method name is refused by the constructor, so a request with an invalid method
  // never comes into being.
  EXPECT_THROW(Request("FETCH", "/y"), InvalidValue);
}
