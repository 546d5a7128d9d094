/*
 * Turns pushed packets into numbered frames on a byte stream and keeps each one until the peer
 * acknowledges it, its retries run out or the link closes. push() queues a callback; whichever
 * thread holds _tx_role pumps the queue, writes the buffers in batches and then runs the callbacks
 * that change the window, the in-flight records and the waiting packets. The receiver decodes the
 * stream, puts its answers and the acknowledgements it got on the same queue, and pumps it when
 * the role is free. Payloads and errors leave through _incoming, which an empty optional ends.
 * Shutdown runs once, after close() or a failure: it queues a stop marker and closes the stream.
 */
#include "brivane_firmware_api/link/transmission.hpp"

#include <algorithm>
#include <thread>

#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {

Logger& tx_log() { return get_logger("brivane.device.transmission"); }

constexpr const char* INVALID_SETTINGS = "invalid TransmissionSerial parameters. please check them!";
constexpr int MAX_PAYLOAD_LIMIT = static_cast<int>(FrameBytes::MAX_FRAME_PAYLOAD);
constexpr int FRAME_OVERHEAD = static_cast<int>(FrameBytes::FRAME_OVERHEAD);
constexpr double OVERLOAD_REPORT_INTERVAL_S = 30.0;
constexpr int OVERLOAD_PAUSE_STEPS = 5;
constexpr auto OVERLOAD_PAUSE = std::chrono::milliseconds(100);
constexpr auto PAUSE_STEP_MAX = std::chrono::milliseconds(10);
constexpr auto EMPTY_WRITE_SLEEP = std::chrono::milliseconds(5);

// The byte limit must hold one frame of full payload, or such a packet could wait forever. The
// sequence history must cover as many buffers as may be pending. A sync run has to be longer than
// the longest frame and at least as long as the threshold, which must itself exceed the longest
// frame.
void validate(const TransmissionSettings& s) {
  if (s.max_payload > MAX_PAYLOAD_LIMIT || s.max_pending_bytes.load() < s.max_payload + FRAME_OVERHEAD ||
      s.seq_num_history_length < s.max_pending_buffers.load() || s.sync_length <= s.max_payload + FRAME_OVERHEAD ||
      s.sync_length < s.sync_threshold || s.sync_threshold <= s.max_payload + FRAME_OVERHEAD) {
    throw InvalidValue(INVALID_SETTINGS);
  }
}

// A whole of 0 counts as 1, so there is no division by zero: 0 of 0 gives 0 %, and 3 of 40 gives
// 7.5 %.
double ratio_percent(std::uint64_t part, std::uint64_t whole) {
  return 100.0 * static_cast<double>(part) / static_cast<double>(std::max<std::uint64_t>(whole, 1));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Settings

TransmissionSettings::TransmissionSettings(int max_payload_, int max_pending_buffers_, int max_pending_bytes_,
                                           int seq_num_history_length_, int max_transmit_retries_,
                                           double ack_timeout_, int sync_length_, int sync_threshold_,
                                           double sync_req_expiration_time_)
    : max_payload(max_payload_),
      max_pending_buffers(max_pending_buffers_),
      max_pending_bytes(max_pending_bytes_),
      seq_num_history_length(seq_num_history_length_),
      max_transmit_retries(max_transmit_retries_),
      ack_timeout(ack_timeout_),
      sync_length(sync_length_),
      sync_threshold(sync_threshold_),
      sync_req_expiration_time(sync_req_expiration_time_) {
  validate(*this);
}

// Written out because the atomic members delete the default copy. The fields are read one after
// another, so a copy taken during a concurrent change may mix old and new values. Nothing is
// validated here.
TransmissionSettings::TransmissionSettings(const TransmissionSettings& other)
    : max_payload(other.max_payload),
      max_pending_buffers(other.max_pending_buffers.load()),
      max_pending_bytes(other.max_pending_bytes.load()),
      seq_num_history_length(other.seq_num_history_length),
      max_transmit_retries(other.max_transmit_retries),
      ack_timeout(other.ack_timeout),
      sync_length(other.sync_length),
      sync_threshold(other.sync_threshold),
      sync_req_expiration_time(other.sync_req_expiration_time) {}

// Like the copy constructor, this moves the atomics by load and store and does not validate the
// result.
TransmissionSettings& TransmissionSettings::operator=(const TransmissionSettings& other) {
  max_payload = other.max_payload;
  max_pending_buffers.store(other.max_pending_buffers.load());
  max_pending_bytes.store(other.max_pending_bytes.load());
  seq_num_history_length = other.seq_num_history_length;
  max_transmit_retries = other.max_transmit_retries;
  ack_timeout = other.ack_timeout;
  sync_length = other.sync_length;
  sync_threshold = other.sync_threshold;
  sync_req_expiration_time = other.sync_req_expiration_time;
  return *this;
}

// ---------------------------------------------------------------------------------------------
// The link's state, shared by the object and its threads

class TransmissionSerial::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(std::shared_ptr<ByteStream> stream, Settings settings)
      : _stream(std::move(stream)), _settings(std::move(settings)), _report_time(Clock::now()) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void push(ByteView packet);

  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void(bool shutting_down)>;
  // The first three come from the peer's answer frames; timeout is set locally by _on_timer when
  // no answer came in time.
  enum class Answer { ack, nack, ol, timeout };
  // tx: first write not finished yet. done: written, waiting for an answer. handled: an answer was
  // acted on; a record that is sent again stays handled until the new write completes, so late
  // answers to the previous copy are ignored meanwhile.
  enum class TxState { tx, done, handled };

  // One unit of work: bytes to write, a callback to run after the write, or both. A null buf means
  // there is nothing to write.
  struct TxItem {
    int priority = 0;
    std::uint64_t number = 0;
    bool kill = false;
    std::shared_ptr<const Bytes> buf;
    Callback callback;
  };
  // Priority queue keeping insertion order within one priority; the stop marker comes first.
  class TxQueue {
   public:
    // `wake`: wake the transmitter thread. Work queued by the holder of the transmit role needs
    // none, since the holder drains the queue before it lets the role go.
    void put(int priority, std::shared_ptr<const Bytes> buf, Callback callback, bool wake = true);
    void put_kill();
    std::optional<TxItem> try_take();
    // Like try_take, but leaves the stop marker (and everything behind it) to the transmitter thread.
    std::optional<TxItem> try_take_before_kill();
    // Blocks until something is queued.
    void wait_ready();
    void wake();

   private:
    // The caller must hold _mutex.
    std::optional<TxItem> _take_locked();
    std::mutex _mutex;
    std::condition_variable _cv;
    // Kept in heap order by later(), so it must be changed through push_heap and pop_heap only.
    std::vector<TxItem> _heap;
    std::uint64_t _counter = 0;
    // A flag instead of a heap entry, so the marker passes all queued work whatever its nominal
    // priority, and repeated requests merge into one.
    bool _kill_pending = false;
  };

  // A framed packet whose outcome is open. It keeps both the encoded frame, for sending again, and
  // the pushed bytes, for a possible error event.
  struct Record {
    std::uint8_t seq = 0;
    Bytes packet;
    std::shared_ptr<const Bytes> buf;
    std::optional<Answer> ack;
    TxState txstate = TxState::tx;
    int tries = 0;
    // The expiry number a time-out must carry to count. _act replaces it, which makes a time-out
    // already sitting in the queue stale.
    std::optional<std::uint64_t> toseq;
    std::optional<TimeoutManager::TimerId> timer;  // the armed acknowledgement time-out
    std::uint64_t order = 0;  // framing order, unique per record
  };

  void _shutdown();
  void _shutdown_taken();  // the shutdown's steps, once _shutdown_once is taken
  // Shuts down for a failure that `cause` names; after close() it only shuts down.
  void _fail_link(const std::string& cause);
  void _transmitter_run();
  void _receiver_run();
  void _on_frame_event(FrameEvent& event, ResyncRequester& resync);

  // Transmit role: the caller holds _tx_role.
  bool _pump(bool transmitter_thread);
  void _flush();
  void _transmitter_finish();

  // Transmit-role state machine.
  void _take_pushed(Bytes packet, bool shutting_down);
  bool _fits(std::size_t payload_length) const;
  void _frame_and_send(Bytes packet);
  void _queue_data(Record& record);
  void _on_write_complete(std::uint8_t seq, std::uint64_t order, bool shutting_down);
  void _on_timer(std::uint8_t seq, std::uint64_t expiry, bool shutting_down);
  void _on_answer(std::uint8_t seq, Answer answer, bool shutting_down);
  void _act(Record& record, bool shutting_down);
  void _remove(std::uint8_t seq);
  void _disarm(Record& record);
  void _fail(std::uint8_t seq, const char* meta);
  void _admit_waiting(bool shutting_down);
  void _emit_error(Bytes payload, const char* meta);

  std::shared_ptr<ByteStream> _stream;
  Settings _settings;
  OneShotSemaphore _shutdown_once;
  // Also set by close(), so a start() after a close does nothing.
  std::atomic<bool> _started{false};
  mutable std::mutex _cause_mutex;
  std::string _close_cause;  // guarded by _cause_mutex
  TxQueue _txq;
  // Shared with the sequences handed out by event_source(), which can therefore outlive the link.
  std::shared_ptr<EventQueue> _incoming = std::make_shared<EventQueue>();
  TimeoutManager _timer;

  // Transmit-role state, guarded by _tx_role.
  std::mutex _tx_role;
  Bytes _batch;
  std::vector<Callback> _batch_callbacks;
  bool _dying = false;  // the stop marker was taken or a write failed: nothing is written any more
  SendWindow _window;
  // Keyed by sequence number. Map nodes do not move, so a Record reference stays valid until that
  // record is erased.
  std::map<std::uint8_t, Record> _in_flight;
  std::deque<Bytes> _waiting;
  // Counts packets still in _txq as callbacks plus those in _waiting. Atomic because push() raises
  // it without holding the role.
  std::atomic<std::size_t> _unframed{0};
  std::uint64_t _expiry_counter = 0;
  // Counts each buffer put into a batch, so answers, sync runs and repeated frames are included,
  // not just data packets.
  std::uint64_t _transmitted_buffers = 0;
  std::uint64_t _overloads = 0;
  std::uint64_t _report_transmitted = 0;
  std::uint64_t _report_overloads = 0;
  Clock::time_point _report_time;
};

// ---------------------------------------------------------------------------------------------
// Transmit queue

namespace {
// Max-heap on priority, then min on the transmit number.
template <typename Item>
bool later(const Item& a, const Item& b) {
  // True when a must run after b. A callback (10) beats data (0); of two data items numbered 4 and
  // 7, number 4 goes first.
  return a.priority != b.priority ? a.priority < b.priority : a.number > b.number;
}
}  // namespace

void TransmissionSerial::Core::TxQueue::put(int priority, std::shared_ptr<const Bytes> buf, Callback callback, bool wake) {
  {
    std::lock_guard lock(_mutex);
    TxItem item;
    item.priority = priority;
    item.number = ++_counter;
    item.buf = std::move(buf);
    item.callback = std::move(callback);
    _heap.push_back(std::move(item));
    std::push_heap(_heap.begin(), _heap.end(), later<TxItem>);
  }
  if (wake) _cv.notify_one();
}

void TransmissionSerial::Core::TxQueue::put_kill() {
  {
    std::lock_guard lock(_mutex);
    _kill_pending = true;
  }
  _cv.notify_one();
}

void TransmissionSerial::Core::TxQueue::wake() { _cv.notify_one(); }

std::optional<TransmissionSerial::Core::TxItem> TransmissionSerial::Core::TxQueue::_take_locked() {
  // The marker is handed out ahead of the heap, whose items stay queued and are drained afterwards
  // so that their callbacks can report the shutdown.
  if (_kill_pending) {
    _kill_pending = false;
    TxItem pill;
    pill.priority = TX_PRIORITY_KILL;
    pill.kill = true;
    return pill;
  }
  if (_heap.empty()) return std::nullopt;
  std::pop_heap(_heap.begin(), _heap.end(), later<TxItem>);
  TxItem item = std::move(_heap.back());
  _heap.pop_back();
  return item;
}

std::optional<TransmissionSerial::Core::TxItem> TransmissionSerial::Core::TxQueue::try_take() {
  std::lock_guard lock(_mutex);
  return _take_locked();
}

std::optional<TransmissionSerial::Core::TxItem> TransmissionSerial::Core::TxQueue::try_take_before_kill() {
  std::lock_guard lock(_mutex);
  // Work queued before the marker is held back too; it is left for the transmitter thread, which
  // ends the link.
  if (_kill_pending) return std::nullopt;
  return _take_locked();
}

void TransmissionSerial::Core::TxQueue::wait_ready() {
  std::unique_lock lock(_mutex);
  // The predicate is checked under the mutex, so a wake() with an empty queue simply leads back to
  // waiting.
  _cv.wait(lock, [&] { return _kill_pending || !_heap.empty(); });
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TransmissionSerial::TransmissionSerial(std::shared_ptr<ByteStream> stream, std::optional<Settings> settings,
                                       std::chrono::milliseconds stop_timeout)
    : _stop_timeout(stop_timeout) {
  // Checked before the core exists, because start and shutdown use the stream without a null test.
  if (!stream) throw InvalidValue("TransmissionSerial needs a byte stream");
  _core = std::make_shared<Core>(std::move(stream), settings.value_or(Settings()));
  // The fields are public and may have been changed after the settings were built.
  validate(_core->_settings);
}

TransmissionSerial::~TransmissionSerial() {
  close();
  // Closing ends both threads: the transmitter takes the stop marker, the receiver sees the closed
  // stream's sequence end. One that still runs after the bound is left with the state it holds.
  const auto deadline = std::chrono::steady_clock::now() + _stop_timeout;
  // Both threads share one deadline: with 5000 ms, a transmitter that needs 1200 ms leaves 3800 ms
  // for the receiver.
  for (WorkerThread* thread : {&_transmitter, &_receiver}) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    thread->stop(std::max(left, std::chrono::milliseconds(0)));
  }
}

void TransmissionSerial::start() {
  Core& core = *_core;
  // The exchange lets one caller through, even when several threads start at once.
  if (core._started.exchange(true)) return;
  try {
    core._stream->start();
  } catch (...) {
    core._shutdown();
    // No transmitter thread exists yet to end the event sequence, so it is ended here.
    core._incoming->push(std::nullopt);
    throw;
  }
  // Each body catches what it throws and ends the link itself.
  const WorkerOptions options{.logger = &tx_log(), .stop_timeout = _stop_timeout};
  try {
    // The timer comes first because the transmitter arms a time-out after each completed data
    // write.
    core._timer.start();
    // The lambda holds its own shared pointer to the core, which keeps the state alive for a
    // thread that outlasts this object.
    _transmitter.start("tms-transmit", [core = _core](const std::stop_token&) { core->_transmitter_run(); }, options);
  } catch (...) {
    // Without a transmitter thread its last steps run here: every packet pushed so far ends in
    // "error:close", then the event sequence ends.
    core._shutdown();
    // Does not block: the shutdown has queued the stop marker, so the loop drains the queue on
    // this thread and returns.
    core._transmitter_run();
    throw;
  }
  try {
    _receiver.start("tms-receive", [core = _core](const std::stop_token&) { core->_receiver_run(); }, options);
    // Empty packets take the normal path with sequence numbers and retries, but yield no event if
    // they fail. With the default history length, 8 of them are sent.
    for (int i = 0; i < core._settings.seq_num_history_length; ++i) core.push(ByteView());
  } catch (...) {
    core._shutdown();  // the transmitter reports what was pushed and ends the sequence
    throw;
  }
}

void TransmissionSerial::close() {
  // May be called repeatedly; the exchange below makes sure that a link which was never started
  // gets its end marker just once.
  _core->_shutdown();
  // Without a transmitter nobody would end the event sequence.
  if (!_core->_started.exchange(true)) _core->_incoming->push(std::nullopt);
}

// Points into the shared state and is valid while that state lives. Changes are not validated
// again. New window limits apply at the next _fits() check, so packets already waiting benefit
// when another record finishes.
TransmissionSettings* TransmissionSerial::settings() { return &_core->_settings; }

std::size_t TransmissionSerial::unframed_packets() const { return _core->_unframed.load(); }

std::size_t TransmissionSerial::unfinished_packets() const {
  // The transmit role moves a packet from the queue into the window, so under it the two counts
  // add up.
  std::lock_guard role(_core->_tx_role);
  return _core->_unframed.load() + _core->_in_flight.size();
}

void TransmissionSerial::Core::_fail_link(const std::string& cause) {
  {
    // The mutex covers both taking the semaphore and storing the cause. A second thread that fails
    // at the same moment therefore finds the cause stored when it gets past this lock.
    std::lock_guard lock(_cause_mutex);
    // A failure after close() is a consequence of the close, not a cause.
    if (!_shutdown_once.acquire()) return;
    _close_cause = cause;
  }
  // Runs after the mutex is released, so a slow stream close does not hold up close_cause().
  _shutdown_taken();
}

std::string TransmissionSerial::close_cause() const {
  std::lock_guard lock(_core->_cause_mutex);
  return _core->_close_cause;
}

void TransmissionSerial::Core::_shutdown() {
  if (!_shutdown_once.acquire()) return;
  _shutdown_taken();
}

// The marker is queued before the stream is closed, so the transmitter learns of the shutdown even
// if close() blocks or throws.
void TransmissionSerial::Core::_shutdown_taken() {
  _timer.shutdown();
  _txq.put_kill();
  try {
    _stream->close();
  } catch (...) {
    log_exception(tx_log(), LogLevel::warning, "error while closing the byte stream");
  }
}

EventSequence TransmissionSerial::event_source() {
  // Captures the queue alone, not this object. Sequences from several calls draw on the same
  // queue.
  return EventSequence([queue = _core->_incoming]() -> std::optional<Event> {
    for (;;) {
      auto item = queue->pop();
      if (!item) return std::nullopt;
      if (!item->data.empty()) return item;
    }
  });
}

void TransmissionSerial::push(ByteView packet) { _core->push(packet); }

void TransmissionSerial::Core::push(ByteView packet) {
  // The clamp keeps a negative max_payload from turning into a huge unsigned limit: -1 acts as 0,
  // so only empty packets pass.
  if (packet.size() > static_cast<std::size_t>(std::max(_settings.max_payload, 0))) {
    throw InvalidValue("maximum payload size exceeded!");
  }
  // Raised before the packet is queued; otherwise the transmitter could take it and count down
  // first, wrapping the unsigned counter below 0.
  ++_unframed;
  // The bytes are copied into the callback, so the caller's buffer may go away on return. The raw
  // this is fine since the callback sits in a queue the core owns.
  _txq.put(TX_PRIORITY_CB, nullptr,
           [this, p = Bytes(packet.begin(), packet.end())](bool shutting_down) mutable {
             _take_pushed(std::move(p), shutting_down);
           });
}

// ---------------------------------------------------------------------------------------------
// Transmitter thread

void TransmissionSerial::Core::_transmitter_run() {
  // The role is taken after the wait and given back before the next one, so the receiver can pump
  // while this thread sleeps.
  std::unique_lock role(_tx_role, std::defer_lock);
  try {
    for (;;) {
      _txq.wait_ready();
      role.lock();
      if (_pump(true)) break;
      role.unlock();
    }
  } catch (...) {
    log_exception(tx_log(), LogLevel::error, "transmitter failed");
    _shutdown();
  }
  // After a break or an exception inside _pump the role is still held; after an exception in the
  // wait it is not. The final steps need it either way.
  if (!role.owns_lock()) role.lock();
  _transmitter_finish();
}

// Takes queued items and writes their buffers in batches: a batch is written once the queue is
// momentarily empty or it holds FLUSH_THRESHOLD bytes, and the callbacks collected with it run
// after that write. Stops once the queue is empty; the transmitter thread goes on after the stop
// marker until everything is drained, and then returns true, while the receiver leaves the stop
// marker and all that follows it to the transmitter thread.
bool TransmissionSerial::Core::_pump(bool transmitter_thread) {
  // Once the link is dying, the transmitter thread alone drains the queue and reports the end.
  if (!transmitter_thread && _dying) return false;
  auto take = [&] { return transmitter_thread ? _txq.try_take() : _txq.try_take_before_kill(); };
  for (;;) {
    auto item = take();
    if (!item) {
      // The flush runs callbacks, and these may queue new work such as a frame for a packet just
      // pushed. Hence the second take below before the role is given up.
      _flush();
      // If the receiver hit the write failure, it returns false here and leaves the stop marker,
      // queued by _fail_link, to the transmitter thread.
      if (_dying) return transmitter_thread;
      item = take();
      if (!item) return false;
    }
    if (item->kill) {
      // Bytes batched before the marker but not yet written are dropped by the next flush; their
      // callbacks still run and see the shutdown.
      _dying = true;
      continue;
    }
    if (item->buf && !_dying) {
      ++_transmitted_buffers;
      _batch.insert(_batch.end(), item->buf->begin(), item->buf->end());
    }
    if (item->callback) _batch_callbacks.push_back(std::move(item->callback));
    // A batch may exceed the threshold, since items are added whole: 250 bytes plus a 20-byte
    // frame are written as 270.
    if (_batch.size() >= FLUSH_THRESHOLD) _flush();
  }
}

void TransmissionSerial::Core::_flush() {
  if (!_batch.empty() && !_dying) {
    try {
      ByteView rest(_batch);
      // The stream may take part of the data: of 270 bytes it might accept 200, and the next pass
      // offers the other 70. A write of 0 bytes is retried after a short sleep, so the loop ends
      // by progress or by an exception.
      while (!rest.empty()) {
        std::size_t written = _stream->write(rest);
        if (written == 0) {
          std::this_thread::sleep_for(EMPTY_WRITE_SLEEP);
        } else {
          rest = rest.subspan(std::min(written, rest.size()));
        }
      }
    } catch (const std::exception& error) {
      tx_log().error("write failed: {}", error.what());
      // The cause is stored before _dying is set, because the callbacks below then emit
      // "error:close" events whose handlers may ask for it.
      _fail_link(error.what());
      _dying = true;
    } catch (...) {
      log_exception(tx_log(), LogLevel::error, "write failed");
      _fail_link(exception_to_oneliner(std::current_exception()));
      _dying = true;
    }
  }
  _batch.clear();
  // Callbacks may queue more work but never run a flush themselves, so the list is stable here.
  std::vector<Callback> current;
  current.swap(_batch_callbacks);
  for (auto& callback : current) {
    try {
      // Runs after the write, so a failed write reaches the callbacks of its own batch as a
      // shutdown. The try is per callback; one that throws does not stop the rest.
      callback(_dying);
    } catch (...) {
      log_exception(tx_log(), LogLevel::warning, "Exception in packet callback");
    }
  }
}

void TransmissionSerial::Core::_transmitter_finish() {
  _dying = true;
  try {
    if (_overloads > 0) {
      tx_log().info("While transmitting packets {:.1f} % overloaded the device ({} / {})",
                    ratio_percent(_overloads, _transmitted_buffers), _overloads, _transmitted_buffers);
    }
    std::vector<Record*> records;
    for (auto& [seq, record] : _in_flight) records.push_back(&record);
    // Newest first: framing orders 5, 6, 7 are reported as 7, 6, 5. The waiting packets follow,
    // oldest first.
    std::sort(records.begin(), records.end(), [](const Record* a, const Record* b) { return a->order > b->order; });
    for (Record* record : records) _emit_error(std::move(record->packet), META_ERROR_CLOSE);
    _in_flight.clear();
    _window.clear();
    for (auto& packet : _waiting) _emit_error(std::move(packet), META_ERROR_CLOSE);
    _unframed -= _waiting.size();
    _waiting.clear();
  } catch (...) {
    log_exception(tx_log(), LogLevel::error, "transmitter failed while shutting down");
  }
  // Outside the try block, so readers get their end even if the reporting above failed, and after
  // the errors, so none is cut off.
  _incoming->push(std::nullopt);
  tx_log().debug("transmitter shutting down!");
}

void TransmissionSerial::Core::_emit_error(Bytes payload, const char* meta) {
  // Empty packets, such as those start() sends, fail without an event.
  if (payload.empty()) return;
  _incoming->push(Event{std::move(payload), meta});
}

void TransmissionSerial::Core::_take_pushed(Bytes packet, bool shutting_down) {
  if (shutting_down) {
    --_unframed;
    _emit_error(std::move(packet), META_ERROR_CLOSE);
  } else if (_fits(packet.size())) {
    --_unframed;
    _frame_and_send(std::move(packet));
  } else {
    _waiting.push_back(std::move(packet));
  }
}

bool TransmissionSerial::Core::_fits(std::size_t payload_length) const {
  // The limits are read anew on each check, which is how a live change takes effect. Negative
  // settings count as 0 rather than wrapping to huge sizes.
  return _window.fits(payload_length,
                      SendWindow::Limits{
                          .max_pending_bytes = static_cast<std::size_t>(std::max(_settings.max_pending_bytes.load(), 0)),
                          .max_pending_buffers = static_cast<std::size_t>(std::max(_settings.max_pending_buffers.load(), 0)),
                          .seq_num_history_length = static_cast<std::size_t>(std::max(_settings.seq_num_history_length, 0)),
                      });
}

void TransmissionSerial::Core::_frame_and_send(Bytes packet) {
  // The frame is encoded with next_seq() before open() takes that number. Nothing may open another
  // slot in between, or the number in the frame would differ from the record's.
  auto buf = std::make_shared<const Bytes>(encode_data_frame(Settings::TMS_HEAD_DATA, _window.next_seq(), packet));
  const SendWindow::Opened opened = _window.open(buf->size());
  Record record;
  record.seq = opened.seq;
  record.order = opened.order;
  record.buf = std::move(buf);
  // Moved after the encoding above has read it.
  record.packet = std::move(packet);
  auto& stored = _in_flight.insert_or_assign(opened.seq, std::move(record)).first->second;
  _queue_data(stored);
}

void TransmissionSerial::Core::_queue_data(Record& record) {
  // Queued by the holder of the transmit role, which writes it before letting the role go.
  _txq.put(
      TX_PRIORITY_DATA, record.buf,
      [this, seq = record.seq, order = record.order](bool shutting_down) {
        // The callback carries the number and order rather than a reference, because the record
        // may be erased before the write completes.
        _on_write_complete(seq, order, shutting_down);
      },
      false);
}

void TransmissionSerial::Core::_remove(std::uint8_t seq) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) return;
  _disarm(it->second);
  // Gives the window slot back. Waiting packets are not admitted here; _act does that after the
  // removal.
  _window.close(seq);
  _in_flight.erase(it);
}

void TransmissionSerial::Core::_fail(std::uint8_t seq, const char* meta) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) return;
  // Taken out first, since _remove destroys the record that holds it.
  Bytes payload = std::move(it->second.packet);
  _remove(seq);
  _emit_error(std::move(payload), meta);
}

void TransmissionSerial::Core::_on_write_complete(std::uint8_t seq, std::uint64_t order, bool shutting_down) {
  auto it = _in_flight.find(seq);
  // The order check keeps a stale completion from acting on a later packet that reuses the number.
  if (it == _in_flight.end() || it->second.order != order) return;
  Record& record = it->second;
  if (shutting_down) {
    _fail(seq, META_ERROR_CLOSE);
    return;
  }
  record.txstate = TxState::done;
  // The answer was processed before this completion and could only be stored then. It is acted on
  // now and no time-out is armed.
  if (record.ack) {
    _act(record, shutting_down);
    return;
  }
  // The acknowledgement time starts here, after the write, so time spent in the queue does not
  // count against it.
  std::uint64_t expiry = ++_expiry_counter;
  record.toseq = expiry;
  // The timer's thread may outlive this state; a time-out that fires after it is gone has nobody
  // left to tell.
  record.timer = _timer.add(_settings.ack_timeout, [weak = weak_from_this(), seq, expiry] {
    auto self = weak.lock();
    if (!self) return;
    // The timer's thread only queues the event; the record itself is touched later by the holder
    // of the transmit role.
    self->_txq.put(TX_PRIORITY_CB, nullptr,
                   [core = self.get(), seq, expiry](bool dying) { core->_on_timer(seq, expiry, dying); });
  });
}

void TransmissionSerial::Core::_disarm(Record& record) {
  // A timer that fired already has queued its callback; the expiry number makes _on_timer ignore it.
  if (record.timer) _timer.cancel(*record.timer);
  record.timer.reset();
}

void TransmissionSerial::Core::_on_timer(std::uint8_t seq, std::uint64_t expiry, bool shutting_down) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) return;
  Record& record = it->second;
  if (shutting_down) {
    _fail(seq, META_ERROR_CLOSE);
    return;
  }
  // For example, a time-out armed with number 12 is queued while an answer is handled; _act sets
  // toseq to 13, and the late 12 is ignored here.
  if (!record.toseq || *record.toseq != expiry || record.txstate == TxState::handled) return;
  record.ack = Answer::timeout;
  tx_log().warning("timeout for packet ({})!", seq);
  if (record.txstate == TxState::done) _act(record, shutting_down);
}

void TransmissionSerial::Core::_on_answer(std::uint8_t seq, Answer answer, bool shutting_down) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) {
    tx_log().info("received unmatched ACK! ({})", seq);
    return;
  }
  Record& record = it->second;
  // A repeated frame is queued but not yet written, so this answer belongs to the earlier copy.
  if (record.txstate == TxState::handled) return;
  record.ack = answer;
  // Before the first write completes the answer is just stored, and _on_write_complete acts on it.
  if (record.txstate == TxState::done) _act(record, shutting_down);
}

void TransmissionSerial::Core::_act(Record& record, bool shutting_down) {
  record.toseq = ++_expiry_counter;
  _disarm(record);
  record.txstate = TxState::handled;
  // Copied because _remove and _fail erase the record. After either, record dangles, and only the
  // resend branch may still use it.
  std::uint8_t seq = record.seq;
  Answer answer = record.ack.value_or(Answer::timeout);
  bool resend = false;
  switch (answer) {
    case Answer::ack:
      _remove(seq);
      break;
    case Answer::nack:
    case Answer::timeout:
      // With 2 retries a packet goes out at most 3 times on nacks or time-outs: tries runs 0, 1,
      // 2, and the next failure ends it. The error names the last answer, not the earlier ones.
      if (record.tries >= _settings.max_transmit_retries || shutting_down) {
        _fail(seq, answer == Answer::nack ? META_ERROR_NACK : META_ERROR_TO);
      } else {
        ++record.tries;
        resend = true;
      }
      break;
    case Answer::ol: {
      // An overload leaves tries unchanged, so it does not use up a retry.
      ++_overloads;
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - _report_time).count();
      if (elapsed > OVERLOAD_REPORT_INTERVAL_S) {
        // Differences since the last report, so the message covers the recent interval, while
        // _transmitter_finish logs the totals.
        std::uint64_t overloads = _overloads - _report_overloads;
        std::uint64_t transmitted = _transmitted_buffers - _report_transmitted;
        tx_log().info("device is overloaded for {:.1f} % ({} / {}) of transmitted packets in the last {:.1f} s",
                      ratio_percent(overloads, transmitted), overloads, transmitted, elapsed);
        _report_overloads = _overloads;
        _report_transmitted = _transmitted_buffers;
        _report_time = now;
      }
      if (shutting_down) {
        _fail(seq, META_ERROR_CLOSE);
      } else {
        auto deadline = Clock::now() + OVERLOAD_PAUSE;
        for (int i = 0; i < OVERLOAD_PAUSE_STEPS; ++i) {
          _txq.put(
              TX_PRIORITY_PAUSE, nullptr,
              [deadline](bool) {
                // The steps share one deadline. Each asks for at most 10 ms and none starts a
                // sleep after it, so five steps request at most 50 ms.
                auto left = deadline - Clock::now();
                if (left > Clock::duration::zero()) {
                  std::this_thread::sleep_for(std::min<Clock::duration>(left, PAUSE_STEP_MAX));
                }
              },
              false);
        }
        resend = true;
      }
      break;
    }
  }
  if (resend) {
    // Without this the next write completion would find the old answer and act on it again.
    record.ack.reset();
    _window.resent(seq);
    _queue_data(record);
  } else {
    // The packet is settled and its slot is free, so queued packets may now fit.
    _admit_waiting(shutting_down);
  }
}

void TransmissionSerial::Core::_admit_waiting(bool shutting_down) {
  if (shutting_down) {
    while (!_waiting.empty()) {
      Bytes packet = std::move(_waiting.front());
      _waiting.pop_front();
      --_unframed;
      _emit_error(std::move(packet), META_ERROR_CLOSE);
    }
    return;
  }
  // Only the front is tested, so waiting packets keep their order among themselves. It loops
  // because one large finished frame can make room for several small ones.
  while (!_waiting.empty() && _fits(_waiting.front().size())) {
    Bytes packet = std::move(_waiting.front());
    _waiting.pop_front();
    --_unframed;
    _frame_and_send(std::move(packet));
  }
}

// ---------------------------------------------------------------------------------------------
// Receiver thread

void TransmissionSerial::Core::_receiver_run() {
  try {
    EventSequence sequence = _stream->event_source();
    FrameDecoder decoder(_settings.seq_num_history_length, _settings.sync_threshold);
    ResyncRequester resync(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(_settings.sync_req_expiration_time)));
    std::vector<FrameEvent> events;
    while (auto chunk = sequence.next()) {
      events.clear();
      decoder.feed(chunk->data, events);
      // A chunk may hold just part of a frame; the decoder keeps its state for the next one.
      if (events.empty()) continue;
      for (auto& event : events) _on_frame_event(event, resync);
      // The answers and acknowledgements just queued go out from here when the transmit role is
      // free; otherwise its holder drains them, and the transmitter thread is woken in case the
      // holder is just letting the role go.
      std::unique_lock role(_tx_role, std::try_to_lock);
      if (role.owns_lock()) {
        _pump(false);
      } else {
        _txq.wake();
      }
    }
  } catch (const std::exception& error) {
    tx_log().error("receiver failed: {}", error.what());
    _fail_link(error.what());
  } catch (...) {
    log_exception(tx_log(), LogLevel::error, "receiver failed");
    _fail_link(exception_to_oneliner(std::current_exception()));
  }
  // Covers the normal end of the stream, for which no cause is recorded. After a failure it has no
  // further effect.
  _shutdown();
  tx_log().debug("receiver shutting down!");
}

void TransmissionSerial::Core::_on_frame_event(FrameEvent& event, ResyncRequester& resync) {
  const std::size_t sync_length = static_cast<std::size_t>(std::max(_settings.sync_length, 0));
  // A run is sync_length copies of one byte, 245 by default. Nothing queued in this method wakes
  // the transmitter, as the receive loop pumps or wakes after the whole group of events.
  auto queue_sync_run = [&](std::uint8_t value) {
    _txq.put(TX_PRIORITY_SYNC, std::make_shared<const Bytes>(sync_length, value), nullptr, false);
  };
  auto queue_answer_frame = [&](std::uint8_t answer) {
    _txq.put(TX_PRIORITY_ACK, std::make_shared<const Bytes>(encode_answer_frame(answer, event.seq)), nullptr, false);
  };
  switch (event.kind) {
    case FrameEvent::Kind::data:
      // A repeated frame is acknowledged again, since the peer may have missed the first answer,
      // but only a fresh one is delivered.
      if (event.head == Settings::TMS_HEAD_DATA) queue_answer_frame(Settings::TMS_ACK);
      if (event.fresh && !event.payload.empty()) _incoming->push(Event{std::move(event.payload), META_INCOMING});
      break;
    case FrameEvent::Kind::crc_fail:
      if (event.head == Settings::TMS_HEAD_DATA) queue_answer_frame(Settings::TMS_NACK);
      tx_log().warning("data CRC fail ({})", event.seq);
      break;
    case FrameEvent::Kind::answer: {
      // An answer value that is neither of the two known ones is treated as ol.
      Answer answer = event.answer == Settings::TMS_ACK    ? Answer::ack
                      : event.answer == Settings::TMS_NACK ? Answer::nack
                                                           : Answer::ol;
      // The record belongs to the transmit role, which this thread may not hold here, so the
      // answer travels through the queue.
      _txq.put(
          TX_PRIORITY_CB, nullptr,
          [this, seq = event.seq, answer](bool shutting_down) { _on_answer(seq, answer, shutting_down); }, false);
      break;
    }
    case FrameEvent::Kind::discarded:
      tx_log().info("discarding {} bytes! [{}]", event.count, static_cast<int>(event.reason));
      // The requester gets the current time and decides whether this error leads to a new request,
      // so a burst of discarded bytes need not send one each time.
      if (resync.on_framing_error(Clock::now())) {
        queue_sync_run(Settings::TMS_SYNC_RQ_VALUE);
        tx_log().info("sent resync rq");
      }
      break;
    case FrameEvent::Kind::resync_request:
      tx_log().info("received resync req");
      if (resync.may_answer()) {
        queue_sync_run(Settings::TMS_SYNC_ANS_VALUE);
        tx_log().info("sent resync ans");
      }
      break;
    case FrameEvent::Kind::resync_answer:
      tx_log().info("received resync ans");
      resync.on_answer();
      break;
  }
}

}  // namespace brivane_firmware_api
