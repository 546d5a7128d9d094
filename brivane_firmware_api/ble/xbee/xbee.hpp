#pragma once
// The XBee transport: the local radio on a serial port (`XBeeDevice`, speaking API frames in
// escaped mode), the client that owns it and routes what remote radios send
// (`XBeeClient`), and the packet pipe to one remote radio (`TransmissionXBee`), in which each
// radio frame carries exactly one link packet, with no framing, acknowledgements or re-sends of
// its own: lost packets are the REST client's time-outs.
//
//   auto client = std::make_shared<XBeeClient>("/dev/ttyUSB0", 9600);
//   XBeeClient::Scope radio(*client);                                  // opens the local radio
//   auto tm = std::make_shared<TransmissionXBee>(client, "0013A20040A1B2C3");
//   tm->start();  tm->push(packet);  for (auto& e : tm->event_source()) ...;  tm->close();
//
// Threads: each open XBeeDevice has one I/O thread; it reads and writes the port, and runs the
// received-data callbacks (the client's only routes frames into a transmission's queue).
// Log lines go to "brivane.ble.bgapi".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brivane_firmware_api/ble/xbee/xbee_frames.hpp"
#include "brivane_firmware_api/core/events.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace brivane_firmware_api {

// A radio's 64-bit address.
class XBee64BitAddress {
 public:
  constexpr XBee64BitAddress() = default;
  constexpr explicit XBee64BitAddress(std::uint64_t value) : _value(value) {}
  // From 1 to 16 hex digits in either case ("0013A20040A1B2C3", "0x13a200..." too). Throws
  // InvalidValue("Invalid XBee 64-bit address: 'text'").
  static XBee64BitAddress from_hex_string(std::string_view text);

  std::uint64_t value() const { return _value; }
  // 16 upper-case hex digits.
  std::string str() const;
  bool operator==(const XBee64BitAddress&) const = default;

 private:
  std::uint64_t _value = 0;
};

// What a remote radio sent.
struct XBeeMessage {
  XBee64BitAddress remote;
  Bytes data;
  bool broadcast = false;
};

// How the local radio's serial line is set.
struct XBeeSerialSettings {
  enum class Parity { none, odd, even };
  enum class FlowControl { none, hardware, software };

  int data_bits = 8;
  int stop_bits = 1;
  Parity parity = Parity::none;
  FlowControl flow_control = FlowControl::none;
  // Seconds; how long a synchronous operation on the radio may take.
  double sync_ops_timeout = 4.0;
};

// The local radio on a serial port. Sending is asynchronous: frames are queued for the I/O thread
// and the radio's transmit status comes back later; a failed delivery is logged with its meaning,
// never raised (the transport reports no errors upward).
class XBeeDevice {
 public:
  using DataReceivedCallback = std::function<void(const XBeeMessage&)>;

  XBeeDevice(std::string port, int baudrate, XBeeSerialSettings settings = {});
  // Closes the radio.
  virtual ~XBeeDevice();
  XBeeDevice(const XBeeDevice&) = delete;
  XBeeDevice& operator=(const XBeeDevice&) = delete;

  // Opens the port and locks it for this program; starts the I/O thread. Throws IoError when the
  // port is missing, in use ("Port P is in use by another program") or cannot be set, and
  // InvalidValue when the radio is open already.
  void open();
  // Closes the port and ends the I/O thread; frames not yet written are dropped. Idempotent; an
  // opened radio may be opened again after it was closed.
  void close();
  bool is_open() const;

  // Called on the I/O thread for every receive packet. What a callback throws is logged.
  void add_data_received_callback(DataReceivedCallback callback);

  // Queues the data for the remote radio and returns at once. Throws IoError("XBee device on P is
  // not open") when it is not, and InvalidValue when the data cannot fit one frame.
  void send_data_async_64(XBee64BitAddress remote, ByteView data);

  const std::string& port() const { return _port; }
  int baudrate() const { return _baudrate; }
  const XBeeSerialSettings& serial_settings() const { return _settings; }

  // Line bytes the decoder skipped, frames that could not be read, and transmit statuses that
  // reported a failed delivery, since the device was made.
  std::size_t discarded_bytes() const;
  std::size_t malformed_frames() const;
  std::size_t failed_deliveries() const;

  // Scoped use: opens the radio, closes it at the end.
  class Scope {
   public:
    explicit Scope(XBeeDevice& device) : _device(device) { _device.open(); }
    ~Scope() { _device.close(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    XBeeDevice& device() { return _device; }

   private:
    XBeeDevice& _device;
  };

 private:
  struct Shared;
  struct Io;

  std::string _port;
  int _baudrate;
  XBeeSerialSettings _settings;
  std::shared_ptr<Shared> _shared;  // callbacks and counters: outlive one opening
  mutable std::mutex _mutex;         // open/close
  std::shared_ptr<Io> _io;           // while open; shared with the I/O thread
  WorkerThread _thread;
};

// A programmable XBee module: before anything else uses it, its boot loader is told to run the
// radio's firmware (CR LF, a pause, CR LF, a pause, "B"), on the port opened just for that.
class ProgrammableXBeeDevice : public XBeeDevice {
 public:
  using Sleep = std::function<void(std::chrono::duration<double>)>;
  static constexpr std::chrono::duration<double> BOOT_PAUSE{0.1};

  // Throws IoError when the port cannot be opened or written. `sleep` stands in for the pauses in
  // tests.
  ProgrammableXBeeDevice(std::string port, int baudrate, XBeeSerialSettings settings = {}, Sleep sleep = nullptr);
};

// A remote radio as seen from the local one.
struct RemoteXBeeDevice {
  std::shared_ptr<XBeeDevice> local;
  XBee64BitAddress address;
};

class TransmissionXBee;

// Owns the local radio and hands each received frame to the transmission of the remote radio
// that sent it.
class XBeeClient {
 public:
  using DeviceFactory = std::function<std::shared_ptr<XBeeDevice>(const std::string& port, int baudrate)>;

  // Stores only. `factory` makes the local radio when the client is entered (default: a plain
  // XBeeDevice).
  XBeeClient(std::string port, int baudrate, DeviceFactory factory = nullptr);
  // Leaves the client.
  ~XBeeClient();
  XBeeClient(const XBeeClient&) = delete;
  XBeeClient& operator=(const XBeeClient&) = delete;

  // Entering: makes the radio, opens it and registers the routing callback. Errors of opening
  // propagate, and the client stays left. Throws InvalidValue("Local XBee is already open.") when
  // entered already.
  void enter();
  // Leaving: closes the radio, forgets every open transmission and drops the radio. Idempotent.
  void leave();

  class Scope {
   public:
    explicit Scope(XBeeClient& client) : _client(client) { _client.enter(); }
    ~Scope() { _client.leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    XBeeClient& _client;
  };

  // Sends through the radio's asynchronous send; does not wait for a delivery report.
  void push(const RemoteXBeeDevice& remote, ByteView packet);
  // Registers an open transmission. Throws InvalidValue("Local XBee is closed.") when the client
  // is not entered, and InvalidValue("XBee is already connnected to ADDR") when an open
  // transmission has the same address.
  RemoteXBeeDevice connect(TransmissionXBee& tm);
  // Unregisters it; one that is not registered is ignored.
  void disconnect(TransmissionXBee& tm);

  const std::string& port() const { return _port; }
  int baudrate() const { return _baudrate; }
  // The local radio while entered, else null.
  std::shared_ptr<XBeeDevice> device() const;

 private:
  struct Routes;

  std::string _port;
  int _baudrate;
  DeviceFactory _factory;
  mutable std::mutex _mutex;  // enter/leave and the radio
  std::shared_ptr<XBeeDevice> _device;
  std::shared_ptr<Routes> _routes;  // shared with the radio's callback
};

// The packet pipe to one remote radio. Events: (packet, "incoming") for each frame it sent with
// data; never "error:" events. Held by shared_ptr (the client routes to it through a weak one).
class TransmissionXBee : public Transmission, public std::enable_shared_from_this<TransmissionXBee> {
 public:
  // `remote_xbee_addr`: the remote radio's 64-bit address as hexadecimal text (InvalidValue when
  // it is none).
  TransmissionXBee(std::shared_ptr<XBeeClient> xbee_client, std::string_view remote_xbee_addr);
  ~TransmissionXBee() override;

  XBee64BitAddress xbee_64bit_addr() const { return _address; }

  // Throws InvalidValue("XBee transmission for ADDR is already open.") when open, and the
  // client's errors of connect(); after a failed start the transmission stays closed.
  void start() override;
  // Ends the event sequence and unregisters. Idempotent.
  void close() override;
  // Throws InvalidValue("Connection to remote device ADDR is not open") when not open.
  void push(ByteView packet) override;
  // The events of the current opening, ending with its close; empty frames are skipped.
  EventSequence event_source() override;
  // Queues a received frame's data (the client's routing calls it).
  void rx_data(const XBeeMessage& message);

  bool is_open() const;

 private:
  std::shared_ptr<XBeeClient> _client;
  XBee64BitAddress _address;
  mutable std::mutex _mutex;
  std::optional<RemoteXBeeDevice> _remote;
  std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
  bool _closed = true;
  bool _ended = false;  // the queue holds its end marker: the next start takes a fresh one
};

}  // namespace brivane_firmware_api
