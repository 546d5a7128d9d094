#include "brivane_firmware_api/link/transmission.hpp"

#include <algorithm>

#include "brivane_firmware_api/link/crc.hpp"
#include "brivane_firmware_api/core/errors.hpp"
#include "brivane_firmware_api/core/log.hpp"
#include "brivane_firmware_api/core/util.hpp"

namespace brivane_firmware_api {

namespace {

Logger& tx_log() { return get_logger("brivane.device.transmission"); }

constexpr const char* INVALID_SETTINGS = "invalid TransmissionSerial parameters. please check them!";
constexpr int MAX_PAYLOAD_LIMIT = 249;  // frame length (payload + 6) must fit in one byte
constexpr int FRAME_OVERHEAD = 6;
constexpr double OVERLOAD_REPORT_INTERVAL_S = 30.0;
constexpr int OVERLOAD_PAUSE_STEPS = 5;
constexpr auto OVERLOAD_PAUSE = std::chrono::milliseconds(100);
constexpr auto PAUSE_STEP_MAX = std::chrono::milliseconds(10);
constexpr auto EMPTY_WRITE_SLEEP = std::chrono::milliseconds(5);
constexpr std::size_t SEQ_SPACE = 256;

void validate(const TransmissionSettings& s) {
  if (s.max_payload > MAX_PAYLOAD_LIMIT || s.max_pending_bytes.load() < s.max_payload + FRAME_OVERHEAD ||
      s.seq_num_history_length < s.max_pending_buffers.load() || s.sync_length <= s.max_payload + FRAME_OVERHEAD ||
      s.sync_length < s.sync_threshold || s.sync_threshold <= s.max_payload + FRAME_OVERHEAD) {
    throw InvalidValue(INVALID_SETTINGS);
  }
}

bool is_head(std::uint8_t b) {
  return b == TransmissionSettings::TMS_HEAD_DATA || b == TransmissionSettings::TMS_HEAD_DATA_NOACK ||
         b == TransmissionSettings::TMS_HEAD_ACK;
}
bool is_sync(std::uint8_t b) {
  return b == TransmissionSettings::TMS_SYNC_RQ_VALUE || b == TransmissionSettings::TMS_SYNC_ANS_VALUE;
}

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
// Transmit queue

void TransmissionSerial::TxQueue::put(int priority, std::shared_ptr<const Bytes> buf, Callback callback) {
  {
    std::lock_guard lock(_mutex);
    TxItem item;
    item.priority = priority;
    item.number = ++_counter;
    item.buf = std::move(buf);
    item.callback = std::move(callback);
    _heap.push_back(std::move(item));
    // Max-heap on priority, then min on the transmit number.
    std::push_heap(_heap.begin(), _heap.end(), [](const TxItem& a, const TxItem& b) {
      return a.priority != b.priority ? a.priority < b.priority : a.number > b.number;
    });
  }
  _cv.notify_one();
}

void TransmissionSerial::TxQueue::put_kill() {
  {
    std::lock_guard lock(_mutex);
    _kill_pending = true;
  }
  _cv.notify_one();
}

std::optional<TransmissionSerial::TxItem> TransmissionSerial::TxQueue::_take_locked() {
  if (_kill_pending) {
    _kill_pending = false;
    TxItem pill;
    pill.priority = TX_PRIORITY_KILL;
    pill.kill = true;
    return pill;
  }
  if (_heap.empty()) return std::nullopt;
  std::pop_heap(_heap.begin(), _heap.end(), [](const TxItem& a, const TxItem& b) {
    return a.priority != b.priority ? a.priority < b.priority : a.number > b.number;
  });
  TxItem item = std::move(_heap.back());
  _heap.pop_back();
  return item;
}

std::optional<TransmissionSerial::TxItem> TransmissionSerial::TxQueue::try_take() {
  std::lock_guard lock(_mutex);
  return _take_locked();
}

TransmissionSerial::TxItem TransmissionSerial::TxQueue::take() {
  std::unique_lock lock(_mutex);
  _cv.wait(lock, [&] { return _kill_pending || !_heap.empty(); });
  return *_take_locked();
}

// ---------------------------------------------------------------------------------------------
// Frames

Bytes TransmissionSerial::encode_data_frame(std::uint8_t kind, std::uint8_t seq, ByteView payload) {
  if (payload.size() > static_cast<std::size_t>(MAX_PAYLOAD_LIMIT)) throw InvalidValue("maximum payload size exceeded!");
  std::size_t length = payload.size() + FRAME_OVERHEAD;
  Bytes frame(length);
  frame[0] = kind;
  frame[1] = static_cast<std::uint8_t>(length);
  frame[2] = seq;
  frame[3] = crc7_calc(frame, 0, 3);
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  std::uint16_t crc = crc16_calc(payload);
  frame[length - 2] = static_cast<std::uint8_t>(crc & 0xFFU);
  frame[length - 1] = static_cast<std::uint8_t>(crc >> 8);
  return frame;
}

Bytes TransmissionSerial::encode_answer_frame(std::uint8_t answer, std::uint8_t seq) {
  Bytes frame{Settings::TMS_HEAD_ACK, answer, seq, 0};
  frame[3] = crc7_calc(frame, 0, 3);
  return frame;
}

// ---------------------------------------------------------------------------------------------
// Life cycle

TransmissionSerial::TransmissionSerial(std::shared_ptr<ByteStream> stream, std::optional<Settings> settings)
    : _stream(std::move(stream)), _settings(settings.value_or(Settings())), _report_time(Clock::now()) {
  if (!_stream) throw InvalidValue("TransmissionSerial needs a byte stream");
  // The fields are public and may have been changed after the settings were built.
  validate(_settings);
}

TransmissionSerial::~TransmissionSerial() {
  close();
  if (_transmitter.joinable()) _transmitter.join();
  if (_receiver.joinable()) _receiver.join();
  _timer.join();
}

void TransmissionSerial::start() {
  if (_started.exchange(true)) return;
  try {
    _stream->start();
  } catch (...) {
    _shutdown();
    _incoming->push(std::nullopt);
    throw;
  }
  _timer.start();
  _transmitter = std::thread([this] {
    set_thread_name("tms-transmit");
    _transmitter_run();
  });
  _receiver = std::thread([this] {
    set_thread_name("tms-receive");
    _receiver_run();
  });
  try {
    for (int i = 0; i < _settings.seq_num_history_length; ++i) push(ByteView());
  } catch (...) {
    _shutdown();
    throw;
  }
}

void TransmissionSerial::close() {
  _shutdown();
  // Without a transmitter nobody would end the event sequence.
  if (!_started.exchange(true)) _incoming->push(std::nullopt);
}

void TransmissionSerial::_shutdown() {
  if (!_shutdown_once.acquire()) return;
  _timer.shutdown();
  _txq.put_kill();
  try {
    _stream->close();
  } catch (...) {
    log_exception(tx_log(), LogLevel::warning, "error while closing the byte stream");
  }
}

EventSequence TransmissionSerial::event_source() {
  return EventSequence([queue = _incoming]() -> std::optional<Event> {
    for (;;) {
      auto item = queue->pop();
      if (!item) return std::nullopt;
      if (!item->data.empty()) return item;
    }
  });
}

void TransmissionSerial::push(ByteView packet) {
  if (packet.size() > static_cast<std::size_t>(std::max(_settings.max_payload, 0))) {
    throw InvalidValue("maximum payload size exceeded!");
  }
  _txq.put(TX_PRIORITY_CB, nullptr,
           [this, p = Bytes(packet.begin(), packet.end())](bool shutting_down) mutable {
             _take_pushed(std::move(p), shutting_down);
           });
}

// ---------------------------------------------------------------------------------------------
// Transmitter thread

void TransmissionSerial::_transmitter_run() {
  Bytes batch;
  std::vector<Callback> callbacks;
  bool dying = false;
  try {
    for (;;) {
      auto item = _txq.try_take();
      if (!item) {
        _flush(batch, callbacks, dying);
        if (dying) break;
        item = _txq.take();
      }
      if (item->kill) {
        dying = true;
        continue;
      }
      if (item->buf && !dying) {
        ++_transmitted_buffers;
        batch.insert(batch.end(), item->buf->begin(), item->buf->end());
      }
      if (item->callback) callbacks.push_back(std::move(item->callback));
      if (batch.size() >= FLUSH_THRESHOLD) _flush(batch, callbacks, dying);
    }
  } catch (...) {
    log_exception(tx_log(), LogLevel::error, "transmitter failed");
    _shutdown();
  }
  _transmitter_finish();
}

void TransmissionSerial::_flush(Bytes& batch, std::vector<Callback>& callbacks, bool& dying) {
  if (!batch.empty() && !dying) {
    try {
      ByteView rest(batch);
      while (!rest.empty()) {
        std::size_t written = _stream->write(rest);
        if (written == 0) {
          std::this_thread::sleep_for(EMPTY_WRITE_SLEEP);
        } else {
          rest = rest.subspan(std::min(written, rest.size()));
        }
      }
    } catch (...) {
      tx_log().debug("write failed: {}", exception_to_oneliner(std::current_exception()));
      _shutdown();
      dying = true;
    }
  }
  batch.clear();
  // Callbacks may queue more work but never run a flush themselves, so the list is stable here.
  std::vector<Callback> current;
  current.swap(callbacks);
  for (auto& callback : current) {
    try {
      callback(dying);
    } catch (...) {
      log_exception(tx_log(), LogLevel::warning, "Exception in packet callback");
    }
  }
}

void TransmissionSerial::_transmitter_finish() {
  try {
    if (_overloads > 0) {
      tx_log().info("While transmitting packets {:.1f} % overloaded the device ({} / {})",
                    ratio_percent(_overloads, _transmitted_buffers), _overloads, _transmitted_buffers);
    }
    std::vector<Record*> records;
    for (auto& [seq, record] : _in_flight) records.push_back(&record);
    std::sort(records.begin(), records.end(), [](const Record* a, const Record* b) { return a->order > b->order; });
    for (Record* record : records) _emit_error(std::move(record->packet), META_ERROR_CLOSE);
    _in_flight.clear();
    _pending_bytes = 0;
    for (auto& packet : _waiting) _emit_error(std::move(packet), META_ERROR_CLOSE);
    _waiting.clear();
  } catch (...) {
    log_exception(tx_log(), LogLevel::error, "transmitter failed while shutting down");
  }
  _incoming->push(std::nullopt);
  tx_log().debug("transmitter shutting down!");
}

void TransmissionSerial::_emit_error(Bytes payload, const char* meta) {
  if (payload.empty()) return;
  _incoming->push(Event{std::move(payload), meta});
}

void TransmissionSerial::_take_pushed(Bytes packet, bool shutting_down) {
  if (shutting_down) {
    _emit_error(std::move(packet), META_ERROR_CLOSE);
  } else if (_fits(packet.size())) {
    _frame_and_send(std::move(packet));
  } else {
    _waiting.push_back(std::move(packet));
  }
}

bool TransmissionSerial::_fits(std::size_t payload_length) const {
  std::size_t max_bytes = static_cast<std::size_t>(std::max(_settings.max_pending_bytes.load(), 0));
  std::size_t max_buffers = static_cast<std::size_t>(std::max(_settings.max_pending_buffers.load(), 0));
  if (_pending_bytes + payload_length + FRAME_OVERHEAD >= max_bytes) return false;
  // A free sequence number must exist whatever the window is widened to.
  if (_in_flight.size() >= max_buffers || _in_flight.size() >= SEQ_SPACE) return false;
  // The far end drops a frame as a duplicate only while its number is among the last
  // `seq_num_history_length` numbers it took in. A packet whose acknowledgement got lost is re-sent
  // under its old number; had more new numbers reached the far end after it than that history
  // holds, the re-send would be delivered a second time. Numbers that may reach the far end after a
  // packet in flight: every packet framed after it, and older packets re-sent after it went out
  // (their earlier copies may have been lost). A new packet waits while that could exceed the
  // history for any packet in flight.
  const std::uint64_t history = static_cast<std::uint64_t>(std::max(_settings.seq_num_history_length, 1));
  for (const auto& [seq, record] : _in_flight) {
    if (_framed_counter - record.order + record.late_older >= history) return false;
  }
  return true;
}

void TransmissionSerial::_frame_and_send(Bytes packet) {
  std::uint8_t seq = _next_seq;
  Record record;
  record.seq = seq;
  record.buf = std::make_shared<const Bytes>(encode_data_frame(Settings::TMS_HEAD_DATA, seq, packet));
  record.packet = std::move(packet);
  record.order = _framed_counter++;
  _pending_bytes += record.buf->size();
  auto& stored = _in_flight.emplace(seq, std::move(record)).first->second;
  _queue_data(stored);
  for (std::size_t i = 0; i < SEQ_SPACE; ++i) {
    _next_seq = static_cast<std::uint8_t>(_next_seq + 1);
    if (!_in_flight.contains(_next_seq)) break;
  }
}

void TransmissionSerial::_queue_data(Record& record) {
  _txq.put(TX_PRIORITY_DATA, record.buf,
           [this, seq = record.seq, order = record.order](bool shutting_down) {
             _on_write_complete(seq, order, shutting_down);
           });
}

void TransmissionSerial::_remove(std::uint8_t seq) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) return;
  _disarm(it->second);
  _pending_bytes -= std::min(_pending_bytes, it->second.buf->size());
  _in_flight.erase(it);
}

void TransmissionSerial::_fail(std::uint8_t seq, const char* meta) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) return;
  Bytes payload = std::move(it->second.packet);
  _remove(seq);
  _emit_error(std::move(payload), meta);
}

void TransmissionSerial::_on_write_complete(std::uint8_t seq, std::uint64_t order, bool shutting_down) {
  auto it = _in_flight.find(seq);
  // The order check keeps a stale completion from acting on a later packet that reuses the number.
  if (it == _in_flight.end() || it->second.order != order) return;
  Record& record = it->second;
  if (shutting_down) {
    _fail(seq, META_ERROR_CLOSE);
    return;
  }
  record.txstate = TxState::done;
  if (record.ack) {
    _act(record, shutting_down);
    return;
  }
  std::uint64_t expiry = ++_expiry_counter;
  record.toseq = expiry;
  record.timer = _timer.add(_settings.ack_timeout, [this, seq, expiry] {
    _txq.put(TX_PRIORITY_CB, nullptr,
             [this, seq, expiry](bool dying) { _on_timer(seq, expiry, dying); });
  });
}

void TransmissionSerial::_disarm(Record& record) {
  // A timer that fired already has queued its callback; the expiry number makes _on_timer ignore it.
  if (record.timer) _timer.cancel(*record.timer);
  record.timer.reset();
}

void TransmissionSerial::_on_timer(std::uint8_t seq, std::uint64_t expiry, bool shutting_down) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) return;
  Record& record = it->second;
  if (shutting_down) {
    _fail(seq, META_ERROR_CLOSE);
    return;
  }
  if (!record.toseq || *record.toseq != expiry || record.txstate == TxState::handled) return;
  record.ack = Answer::timeout;
  tx_log().warning("timeout for packet ({})!", seq);
  if (record.txstate == TxState::done) _act(record, shutting_down);
}

void TransmissionSerial::_on_answer(std::uint8_t seq, Answer answer, bool shutting_down) {
  auto it = _in_flight.find(seq);
  if (it == _in_flight.end()) {
    tx_log().info("received unmatched ACK! ({})", seq);
    return;
  }
  Record& record = it->second;
  if (record.txstate == TxState::handled) return;
  record.ack = answer;
  if (record.txstate == TxState::done) _act(record, shutting_down);
}

void TransmissionSerial::_act(Record& record, bool shutting_down) {
  record.toseq = ++_expiry_counter;
  _disarm(record);
  record.txstate = TxState::handled;
  std::uint8_t seq = record.seq;
  Answer answer = record.ack.value_or(Answer::timeout);
  bool resend = false;
  switch (answer) {
    case Answer::ack:
      _remove(seq);
      break;
    case Answer::nack:
    case Answer::timeout:
      if (record.tries >= _settings.max_transmit_retries || shutting_down) {
        _fail(seq, answer == Answer::nack ? META_ERROR_NACK : META_ERROR_TO);
      } else {
        ++record.tries;
        resend = true;
      }
      break;
    case Answer::ol: {
      ++_overloads;
      auto now = Clock::now();
      double elapsed = std::chrono::duration<double>(now - _report_time).count();
      if (elapsed > OVERLOAD_REPORT_INTERVAL_S) {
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
          _txq.put(TX_PRIORITY_PAUSE, nullptr, [deadline](bool) {
            auto left = deadline - Clock::now();
            if (left > Clock::duration::zero()) {
              std::this_thread::sleep_for(std::min<Clock::duration>(left, PAUSE_STEP_MAX));
            }
          });
        }
        resend = true;
      }
      break;
    }
  }
  if (resend) {
    record.ack.reset();
    for (auto& [other_seq, other] : _in_flight) {
      if (other.order > record.order) ++other.late_older;
    }
    _queue_data(record);
  } else {
    _admit_waiting(shutting_down);
  }
}

void TransmissionSerial::_admit_waiting(bool shutting_down) {
  if (shutting_down) {
    while (!_waiting.empty()) {
      Bytes packet = std::move(_waiting.front());
      _waiting.pop_front();
      _emit_error(std::move(packet), META_ERROR_CLOSE);
    }
    return;
  }
  while (!_waiting.empty() && _fits(_waiting.front().size())) {
    Bytes packet = std::move(_waiting.front());
    _waiting.pop_front();
    _frame_and_send(std::move(packet));
  }
}

// ---------------------------------------------------------------------------------------------
// Receiver thread

void TransmissionSerial::_receiver_run() {
  try {
    EventSequence sequence = _stream->event_source();
    ByteStreamAccumulator acc(sequence);
    std::uint8_t sync_byte = Settings::TMS_SYNC_ANS_VALUE;
    int sync_count = 0;
    bool framing_error = false;
    // Time of our outstanding resync request (a plain pair rather than an optional: GCC's
    // optimiser reports a false "maybe uninitialized" for the optional).
    bool request_pending = false;
    Clock::time_point request_time{};
    const auto expiration = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(_settings.sync_req_expiration_time));
    const std::size_t sync_length = static_cast<std::size_t>(std::max(_settings.sync_length, 0));
    auto sync_run = [&](std::uint8_t value) { return std::make_shared<const Bytes>(sync_length, value); };
    auto queue_answer = [&](std::uint8_t seq, Answer answer) {
      _txq.put(TX_PRIORITY_CB, nullptr,
               [this, seq, answer](bool shutting_down) { _on_answer(seq, answer, shutting_down); });
    };
    auto queue_ack_frame = [&](std::uint8_t answer, std::uint8_t seq) {
      _txq.put(TX_PRIORITY_ACK, std::make_shared<const Bytes>(encode_answer_frame(answer, seq)), nullptr);
    };
    std::deque<std::uint8_t> history;

    for (;;) {
      if (framing_error) {
        if (request_pending && Clock::now() - request_time > expiration) request_pending = false;
        if (!request_pending) {
          _txq.put(TX_PRIORITY_SYNC, sync_run(Settings::TMS_SYNC_RQ_VALUE), nullptr);
          request_pending = true;
          request_time = Clock::now();
          tx_log().info("sent resync rq");
        }
        framing_error = false;
      }
      acc.wait(4);
      std::uint8_t head = acc[0];

      if (!is_head(head)) {
        if (is_sync(head)) {
          if (head != sync_byte) {
            sync_byte = head;
            sync_count = 0;
          }
          std::size_t run = 1;
          while (run < acc.size() && acc[run] == head) ++run;
          sync_count += static_cast<int>(run);
          acc.discard(run);
          if (sync_count >= _settings.sync_threshold) {
            if (head == Settings::TMS_SYNC_RQ_VALUE) {
              tx_log().info("received resync req");
              if (!request_pending) {
                _txq.put(TX_PRIORITY_SYNC, sync_run(Settings::TMS_SYNC_ANS_VALUE), nullptr);
                tx_log().info("sent resync ans");
              }
            } else {
              tx_log().info("received resync ans");
              request_pending = false;
            }
            sync_count = 0;
          }
        } else {
          sync_count = 0;
          std::size_t skip = 1;
          while (skip < acc.size() && !is_head(acc[skip]) && !is_sync(acc[skip])) ++skip;
          tx_log().info("discarding {} bytes! [1]", skip);
          acc.discard(skip);
          framing_error = true;
        }
        continue;
      }

      sync_count = 0;
      if (acc[3] != crc7_calc(acc.slice(0, 3))) {
        acc.discard(1);
        tx_log().info("discarding {} bytes! [2]", 1);
        framing_error = true;
        continue;
      }

      if (head == Settings::TMS_HEAD_DATA || head == Settings::TMS_HEAD_DATA_NOACK) {
        std::size_t length = acc[1];
        std::uint8_t seq = acc[2];
        if (length < static_cast<std::size_t>(FRAME_OVERHEAD)) {
          std::size_t count = std::max<std::size_t>(length, 1);
          acc.discard(count);
          tx_log().info("discarding {} bytes! [3]", count);
          framing_error = true;
          continue;
        }
        acc.wait(length);
        ByteView payload = acc.slice(4, length - 2);
        std::uint16_t received_crc = static_cast<std::uint16_t>(acc[length - 2] | (acc[length - 1] << 8));
        if (received_crc == crc16_calc(payload)) {
          if (head == Settings::TMS_HEAD_DATA) queue_ack_frame(Settings::TMS_ACK, seq);
          if (std::find(history.begin(), history.end(), seq) == history.end()) {
            while (!history.empty() && history.size() >= static_cast<std::size_t>(
                                                             std::max(_settings.seq_num_history_length, 0))) {
              history.pop_front();
            }
            history.push_back(seq);
            if (!payload.empty()) _incoming->push(Event{Bytes(payload.begin(), payload.end()), META_INCOMING});
          }
        } else {
          if (head == Settings::TMS_HEAD_DATA) queue_ack_frame(Settings::TMS_NACK, seq);
          tx_log().warning("data CRC fail ({})", seq);
        }
        acc.discard(length);
        continue;
      }

      // Answer frame.
      std::optional<Answer> answer;
      switch (acc[1]) {
        case Settings::TMS_ACK:
          answer = Answer::ack;
          break;
        case Settings::TMS_NACK:
          answer = Answer::nack;
          break;
        case Settings::TMS_NACK_OL:
          answer = Answer::ol;
          break;
        default:
          break;
      }
      if (!answer) {
        acc.discard(4);
        tx_log().info("discarding {} bytes! [4]", 4);
        framing_error = true;
        continue;
      }
      queue_answer(acc[2], *answer);
      acc.discard(4);
    }
  } catch (const EndOfStream&) {
    // The byte stream ended: the normal way out.
  } catch (...) {
    log_exception(tx_log(), LogLevel::error, "receiver failed");
  }
  _shutdown();
  tx_log().debug("receiver shutting down!");
}

}  // namespace brivane_firmware_api
