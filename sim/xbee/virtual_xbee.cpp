/*
 * Simulates the radio on the host's serial port together with the remote radios behind it, each
 * with its own REST server. A reader thread decodes API frames from the stream, answers transmit
 * requests with a status and queues the data on the links of the addressed remotes. The servers,
 * which share one event loop, push their replies through the link, which wraps them in receive
 * packets and writes them to the same stream. Remotes are added first, then start runs, then
 * close; the list of remotes is read without a lock and relies on that order.
 */
#include "sim/xbee/virtual_xbee.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"
#include "brivane_firmware_api/link/transmission.hpp"

namespace sim {

using namespace brivane_firmware_api;

namespace {

Logger& sim_log() { return get_logger("sim.xbee"); }

// Remotes added without an address count up from here by their position, so the third one gets
// 0x0013A20041000003.
constexpr std::uint64_t FIRST_ADDRESS = 0x0013A20041000001ULL;

std::uint64_t parse_address(const std::string& text) {
  std::string_view digits = text;
  // The prefix goes only when something follows it; a bare "0x" keeps its x and fails the digit
  // test below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits.remove_prefix(2);
  // At most 16 hex digits fit 64 bits, so stoull cannot overflow. The cast to unsigned char is
  // needed because isxdigit is undefined for negative values.
  if (digits.empty() || digits.size() > 16 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); })) {
    throw InvalidValue("Invalid XBee 64-bit address: '" + text + "'");
  }
  return std::stoull(std::string(digits), nullptr, 16);
}

}  // namespace

// The remote radio's side of the radio link, as the sensor's REST server sees it: packets from
// the host come in one per frame, packets pushed go back as receive packets.
class SimRadioLink : public Transmission {
 public:
  // Holds a plain reference, so the remote has to outlive any push or deliver on this link.
  explicit SimRadioLink(SimXBeeRemote& remote) : _remote(remote) {}

  void start() override {}
  // Nothing goes either way any more; the close that follows ends the sequence.
  void mark_closing() { _closing.store(true); }
  void close() override {
    // The empty entry marks the end of the event sequence; the guard is there so that repeated
    // calls queue it once.
    if (_close_once.acquire()) _queue->push(std::nullopt);
  }
  EventSequence event_source() override {
    return EventSequence::from_queue(_queue);
  }
  void push(ByteView packet) override {
    if (_closing.load()) return;
    _remote._to_host++;
    // A pushed packet counts as the answer to one delivered earlier; at zero nothing is taken off,
    // as the packet then answers nothing that is waiting.
    if (_remote._at_once.load() > 0) _remote._at_once--;
    _remote._radios._send_to_host(ReceivePacket{.source = _remote._address, .data = Bytes(packet.begin(), packet.end())});
  }

  // The reader thread.
  void deliver(Bytes data) {
    if (data.empty() || _closing.load()) return;
    _remote._from_host++;
    // Counted before the event is queued, because the server may answer from its loop as soon as
    // it sees the event.
    std::size_t now = ++_remote._at_once;
    std::size_t most = _remote._most_at_once.load();
    // Raises the maximum without a lock. A failed exchange reloads most, so the loop ends either
    // when now is stored or when another thread has stored a value at least as high.
    while (now > most && !_remote._most_at_once.compare_exchange_weak(most, now)) {
    }
    _queue->push(Event{std::move(data), META_INCOMING});
  }

 private:
  SimXBeeRemote& _remote;
  std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
  OneShotSemaphore _close_once;
  std::atomic<bool> _closing{false};
};

// The link has to exist before the server that is built on it. The server runs on the loop of the
// radios, which therefore has to keep running until the server is stopped.
SimXBeeRemote::SimXBeeRemote(VirtualXBee& radios, std::uint64_t address, SensorIdentity identity)
    : _radios(radios), _address(address), _sensor(std::move(identity)) {
  _link = std::make_shared<SimRadioLink>(*this);
  _server = std::make_unique<JsonRestServer>(_link, nullptr, &radios._loop.loop());
  _server->register_module(_sensor.module());
  // The streamed readout needs the framing's pacing, which a radio link has not: the storage
  // answers a stream request with "no link" and the host reads bucket by bucket.
  _server->register_module(_sensor.storage().module());
  _server->register_module(_sensor.bootloader().module());
}

SimXBeeRemote::~SimXBeeRemote() = default;

VirtualXBee::VirtualXBee() : _stream(std::make_shared<PtyDeviceStream>()) {}

VirtualXBee::~VirtualXBee() { close(); }

// Refused after start, because the reader thread walks the list unlocked and start launches only
// the servers it finds. The returned reference stays valid when more remotes are added, since the
// vector holds pointers. An assigned address is checked for duplicates just like a given one.
SimXBeeRemote& VirtualXBee::add_remote(SimXBeeRemoteOptions options) {
  if (_started) throw InvalidValue("remote radios are added before the radios start");
  std::uint64_t address = options.address.empty() ? FIRST_ADDRESS + _remotes.size() : parse_address(options.address);
  for (auto& remote : _remotes) {
    if (remote->_address == address) throw InvalidValue("XBee address taken: " + options.address);
  }
  _remotes.push_back(std::unique_ptr<SimXBeeRemote>(new SimXBeeRemote(*this, address, std::move(options.identity))));
  return *_remotes.back();
}

std::vector<SimXBeeRemote*> VirtualXBee::remotes() {
  std::vector<SimXBeeRemote*> out;
  for (auto& remote : _remotes) out.push_back(remote.get());
  return out;
}

// The servers start before the stream and the reader, so the first packet from the host already
// finds a running server. A second call does nothing.
void VirtualXBee::start() {
  if (_started) return;
  _started = true;
  for (auto& remote : _remotes) remote->_server->start();
  _stream->start();
  // The stop token is ignored: the reader ends when the stream's event sequence ends.
  _reader.start("sim-xbee-rx", [this](std::stop_token) { _run_reader(); }, {.logger = &sim_log()});
}

// The order matters. Each link first stops passing packets, then its server stops, then its queue
// is ended. Closing the stream ends the reader's loop, so it must come before the join. The loop
// stops last, because the servers run on it. Later calls return at once.
void VirtualXBee::close() {
  if (_closed) return;
  _closed = true;
  for (auto& remote : _remotes) {
    remote->_link->mark_closing();
    if (remote->_server->running() || remote->_server->accepting()) remote->_server->stop();
    remote->_link->close();
  }
  _stream->close();
  _reader.join();
  _loop.stop();
}

void VirtualXBee::_run_reader() {
  // Lives across chunks, since a frame may be split between two reads.
  XBeeFrameDecoder decoder;
  bool seen_frame = false;
  try {
    auto chunks = _stream->event_source();
    while (auto chunk = chunks.next()) {
      for (auto& event : decoder.feed(chunk->data)) {
        if (event.kind == XBeeFrameEvent::Kind::discarded) {
          // What comes before the first frame is the boot loader's business, not the radio's.
          if (seen_frame || event.reason != XBeeFrameEvent::Discard::garbage) {
            sim_log().warning("simulated XBee skipped {} bytes ({})", event.count, discard_reason_text(event.reason));
          }
          continue;
        }
        seen_frame = true;
        // An invalid frame costs only itself; an exception of another type leaves the loop and
        // ends reading for good.
        try {
          auto frame = parse_api_frame(event.frame_data);
          if (auto* request = std::get_if<TransmitRequest>(&frame)) {
            _handle_request(*request);
          } else {
            sim_log().debug("simulated XBee ignores frame type 0x{:02X}", event.frame_data[0]);
          }
        } catch (const InvalidValue& e) {
          sim_log().warning("simulated XBee skipped a frame: {}", e.what());
        }
      }
    }
  } catch (...) {
    log_exception(sim_log(), LogLevel::error, "simulated XBee stopped reading");
  }
}

// Runs on the reader thread. A broadcast selects all remotes but yields a single status, so with
// two remotes the host gets one success and both servers get the data. Without a match, which
// includes a broadcast when there are no remotes, the request counts as unknown.
void VirtualXBee::_handle_request(TransmitRequest& request) {
  ++_requests;
  std::vector<SimXBeeRemote*> targets;
  for (auto& remote : _remotes) {
    if (request.destination == XBeeFrameBytes::BROADCAST_64BIT_ADDRESS || remote->_address == request.destination) {
      targets.push_back(remote.get());
    }
  }
  if (targets.empty()) ++_unknown;
  // Frame id 0 means the host wants no status. The status is written before the data is delivered,
  // so it reaches the host ahead of any reply the data causes.
  if (request.frame_id != 0) {
    _send_to_host(TransmitStatus{.frame_id = request.frame_id,
                                 .delivery_status = targets.empty() ? XBeeFrameBytes::DELIVERY_ADDRESS_NOT_FOUND
                                                                    : XBeeFrameBytes::DELIVERY_SUCCESS});
  }
  for (auto* remote : targets) remote->_link->deliver(request.data);
}

// Called from the reader thread for statuses and through push for replies. A frame that cannot be
// encoded is logged and dropped; the caller is not told.
void VirtualXBee::_send_to_host(const XBeeApiFrame& frame) {
  Bytes line;
  try {
    line = encode_api_frame(frame);
  } catch (const InvalidValue& e) {
    sim_log().warning("simulated XBee cannot send: {}", e.what());
    return;
  }
  write_raw(line);
}

void VirtualXBee::write_raw(ByteView bytes) {
  // Held until the whole frame is written, so that a status and a reply from different threads
  // cannot mix their bytes. A host that does not read therefore holds up the other writers too.
  std::lock_guard lock(_write_mutex);
  try {
    while (!bytes.empty()) {
      // The stream may take only part: of 100 bytes with 60 taken, the next round offers the
      // remaining 40.
      std::size_t taken = _stream->write(bytes);
      bytes = bytes.subspan(taken);
      // The host is not reading: its input buffer is full.
      if (taken == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  } catch (const IoError& e) {
    sim_log().debug("simulated XBee lost bytes toward the host: {}", e.what());
  }
}

}  // namespace sim
