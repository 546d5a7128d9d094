/*
 * Carries the scanning, linking and timing of the osble seam over to Qt Bluetooth. The central
 * makes scanners and links whose Qt objects are children of one context object; Qt signals come
 * back as calls of the event functions given at construction, with Qt types turned into peers,
 * handles, bytes and error enums. A link works in a fixed order: connect, discover the services,
 * then discover the details of each one. That last step fills the table of characteristics on
 * which handles, reads, writes and notifications rest. Since events run inside Qt's signals, Qt
 * objects are silenced at once but deleted later by the event loop.
 */
#include "brivane_firmware_api/ble/osble/osble_qt.hpp"

#include <QBluetoothAddress>
#include <QBluetoothDeviceInfo>
#include <QBluetoothLocalDevice>
#include <QBluetoothUuid>
#include <QLowEnergyCharacteristic>
#include <QLowEnergyDescriptor>
#include <QObject>
#include <QTimer>
#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#endif

#include <chrono>
#include <map>
#include <vector>

namespace brivane_firmware_api::osble {

// Qt codes without a case, NoError among them, come out as unknown, so the caller gets a defined
// value for a code added by a newer Qt.
ScanError scan_error_from_qt(QBluetoothDeviceDiscoveryAgent::Error error) {
  using E = QBluetoothDeviceDiscoveryAgent;
  switch (error) {
    case E::PoweredOffError: return ScanError::powered_off;
    case E::InvalidBluetoothAdapterError: return ScanError::invalid_adapter;
    case E::InputOutputError: return ScanError::input_output;
    case E::UnsupportedPlatformError: return ScanError::unsupported_platform;
    case E::UnsupportedDiscoveryMethod: return ScanError::unsupported_method;
    case E::LocationServiceTurnedOffError: return ScanError::location_off;
    case E::MissingPermissionsError: return ScanError::missing_permissions;
    default: return ScanError::unknown;
  }
}

LinkError link_error_from_qt(QLowEnergyController::Error error) {
  using E = QLowEnergyController;
  switch (error) {
    case E::UnknownRemoteDeviceError: return LinkError::unknown_remote_device;
    case E::NetworkError: return LinkError::network;
    case E::InvalidBluetoothAdapterError: return LinkError::invalid_adapter;
    case E::ConnectionError: return LinkError::connection;
    case E::RemoteHostClosedError: return LinkError::remote_host_closed;
    case E::AuthorizationError: return LinkError::authorization;
    case E::MissingPermissionsError: return LinkError::missing_permissions;
    default: return LinkError::unknown;
  }
}

// DescriptorReadError has no case and is reported as unknown. A link uses this mapping only for
// errors after a service's details are known; earlier ones count as failed discovery.
GattError gatt_error_from_qt(QLowEnergyService::ServiceError error) {
  using E = QLowEnergyService;
  switch (error) {
    case E::OperationError: return GattError::operation;
    case E::CharacteristicReadError: return GattError::characteristic_read;
    case E::CharacteristicWriteError: return GattError::characteristic_write;
    case E::DescriptorWriteError: return GattError::descriptor_write;
    default: return GattError::unknown;
  }
}

namespace {

// Gives the full 128-bit form in upper case, so the short UUID 180D reads
// 0000180D-0000-1000-8000-00805F9B34FB. discover_details parses the same text back into a Qt UUID.
std::string uuid_text(const QBluetoothUuid& uuid) { return uuid.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

Bytes bytes_of(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

// Makes a deep copy with an explicit size, so zero bytes inside the value survive and the caller's
// buffer may go away afterwards.
QByteArray qbytes(const Bytes& data) {
  return QByteArray(reinterpret_cast<const char*>(data.data()), static_cast<qsizetype>(data.size()));
}

// Turns one scan result into a peer that no longer depends on the discovery agent: text and bytes
// are converted and the Qt record itself is copied.
Peer peer_of(const QBluetoothDeviceInfo& info) {
  Peer peer;
  // Where the platform hides addresses (macOS) the device's identifier stands for it.
  peer.address = info.address().isNull() ? info.deviceUuid().toString(QUuid::WithoutBraces).toStdString()
                                         : info.address().toString().toStdString();
  // An empty name means none was received, so both the peer's name and the advertised local name
  // stay absent instead of becoming empty strings.
  if (!info.name().isEmpty()) peer.name = info.name().toStdString();
  Advertisement adv;
  adv.local_name = peer.name;
  for (const auto& uuid : info.serviceUuids()) adv.service_uuids.insert(ble_uuid_shorten(uuid_text(uuid)));
  const auto data = info.manufacturerData();
  // Qt may hold several entries under one manufacturer key; the assignment keeps the one visited
  // last.
  for (auto it = data.cbegin(); it != data.cend(); ++it) adv.manufacturer_data[it.key()] = bytes_of(it.value());
  // Qt reports 0 when it has no signal strength, so 0 is left out instead of being passed on as a
  // very strong signal.
  if (info.rssi() != 0) adv.rssi = info.rssi();
  peer.advertisement = std::move(adv);
  // QtLink connects from this copy. It matters most where the address is hidden, because the
  // identifier put into peer.address cannot be used as a Bluetooth address.
  peer.platform = std::make_shared<QBluetoothDeviceInfo>(info);
  return peer;
}

// Disconnecting comes first because the connected lambdas hold a pointer to an owner that may be
// gone before the event loop deletes the object. Deferred deletion also allows a call from within
// one of the object's own signals.
void forget(QObject* object) {
  QObject::disconnect(object, nullptr, nullptr, nullptr);
  object->deleteLater();
}

class QtScanner : public Scanner {
 public:
  QtScanner(QObject* context, Events events) : _events(std::move(events)), _agent(new QBluetoothDeviceDiscoveryAgent(context)) {
    // Shared by the discovered and updated signals, so one device can be reported many times in a
    // scan. The bit test drops classic-only devices and lets dual-mode ones through.
    auto report = [this](const QBluetoothDeviceInfo& info) {
      if (!(info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration)) return;
      if (_events.detected) _events.detected(peer_of(info));
    };
    QObject::connect(_agent, &QBluetoothDeviceDiscoveryAgent::deviceDiscovered, _agent, report);
    QObject::connect(_agent, &QBluetoothDeviceDiscoveryAgent::deviceUpdated, _agent,
                     [report](const QBluetoothDeviceInfo& info, QBluetoothDeviceInfo::Fields) { report(info); });
    QObject::connect(_agent, &QBluetoothDeviceDiscoveryAgent::errorOccurred, _agent,
                     [this](QBluetoothDeviceDiscoveryAgent::Error error) {
                       if (_events.failed) _events.failed(scan_error_from_qt(error));
                     });
  }
  ~QtScanner() override {
    // Stops the discovery right away, since the agent itself lives on until the event loop deletes
    // it.
    if (_agent->isActive()) _agent->stop();
    forget(_agent);
  }
  void start(double seconds) override {
    // The fraction of a millisecond is cut off: 0.1 s gives 100 ms. Anything under 1 ms gives 0,
    // which Qt takes as no limit, so the scan then runs until stop().
    _agent->setLowEnergyDiscoveryTimeout(static_cast<int>(seconds * 1000));
    _agent->start(QBluetoothDeviceDiscoveryAgent::LowEnergyMethod);
  }
  void stop() override {
    if (_agent->isActive()) _agent->stop();
  }
  // Converts the agent's current list anew on each call, with the same low-energy filter as the
  // events.
  std::vector<Peer> discovered() const override {
    std::vector<Peer> peers;
    for (const auto& info : _agent->discoveredDevices()) {
      if (info.coreConfigurations() & QBluetoothDeviceInfo::LowEnergyCoreConfiguration) peers.push_back(peer_of(info));
    }
    return peers;
  }

 private:
  Events _events;
  // Owned by the context as its Qt parent, hence a raw pointer; the scanner has to be destroyed
  // before the context.
  QBluetoothDeviceDiscoveryAgent* _agent;
};

class QtLink : public Link {
 public:
  QtLink(QObject* context, const Peer& peer, Events events) : _events(std::move(events)) {
    // The cast is unchecked, so a set platform pointer must come from peer_of. A peer from
    // peer_from_address has none and takes the other branch.
    if (auto scanned = std::static_pointer_cast<const QBluetoothDeviceInfo>(peer.platform)) {
      _controller = QLowEnergyController::createCentral(*scanned, context);
    } else {
      QBluetoothDeviceInfo info(QBluetoothAddress(QString::fromStdString(peer.address)), QString(), 0);
      // No scan has told Qt what kind of device this is, so the record has no name, class 0 and
      // the low-energy mark set by hand.
      info.setCoreConfigurations(QBluetoothDeviceInfo::LowEnergyCoreConfiguration);
      _controller = QLowEnergyController::createCentral(info, context);
    }
    QObject::connect(_controller, &QLowEnergyController::connected, _controller, [this] { emit_(_events.connected); });
    QObject::connect(_controller, &QLowEnergyController::disconnected, _controller,
                     [this] { emit_(_events.disconnected); });
    QObject::connect(_controller, &QLowEnergyController::discoveryFinished, _controller,
                     [this] { emit_(_events.services_discovered); });
    QObject::connect(_controller, &QLowEnergyController::errorOccurred, _controller,
                     [this](QLowEnergyController::Error error) {
                       if (_events.failed) _events.failed(link_error_from_qt(error));
                     });
  }
  // Signals are cut before the connection is closed, so the disconnect started here does not call
  // back into an owner that is dropping the link.
  ~QtLink() override {
    for (auto* service : _services) QObject::disconnect(service, nullptr, nullptr, nullptr);
    QObject::disconnect(_controller, nullptr, nullptr, nullptr);
    // Tests for anything but unconnected, not is_connected(), so that an attempt still in progress
    // is given up too.
    if (_controller->state() != QLowEnergyController::UnconnectedState) _controller->disconnectFromDevice();
    _controller->deleteLater();  // its services are its children
  }

  void connect_to_device() override { _controller->connectToDevice(); }
  void disconnect_from_device() override { _controller->disconnectFromDevice(); }
  // The link counts as up during and after service discovery; while connecting or closing it does
  // not.
  bool is_connected() const override {
    auto state = _controller->state();
    return state == QLowEnergyController::ConnectedState || state == QLowEnergyController::DiscoveringState ||
           state == QLowEnergyController::DiscoveredState;
  }
  void discover_services() override { _controller->discoverServices(); }
  std::vector<std::string> services() const override {
    std::vector<std::string> uuids;
    for (const auto& uuid : _controller->services()) uuids.push_back(uuid_text(uuid));
    return uuids;
  }
  // Needs a finished discover_services(). The outcome arrives as details_discovered, with false
  // when Qt cannot make the service object or the discovery fails; in the first case the event
  // fires before this method returns.
  void discover_details(const std::string& service_uuid) override {
    QLowEnergyService* service =
        _controller->createServiceObject(QBluetoothUuid(QString::fromStdString(service_uuid)), _controller);
    if (!service) {
      if (_events.details_discovered) _events.details_discovered(service_uuid, false);
      return;
    }
    _services.push_back(service);
    QObject::connect(service, &QLowEnergyService::stateChanged, service,
                     [this, service, service_uuid](QLowEnergyService::ServiceState state) {
                       if (state != QLowEnergyService::RemoteServiceDiscovered) return;
                       // Entries are added before the event, so a listener can use the new handles
                       // at once. Numbers follow the order in which services finish: if the first
                       // has three characteristics they get 1 to 3, and a second with two gets 4
                       // and 5.
                       for (const auto& c : service->characteristics()) _chars.push_back({service, c});
                       if (_events.details_discovered) _events.details_discovered(service_uuid, true);
                     });
    QObject::connect(service, &QLowEnergyService::errorOccurred, service,
                     [this, service, service_uuid](QLowEnergyService::ServiceError error) {
                       // In these two states the details are not complete, so the error ends this
                       // service's discovery; in other states it belongs to a read or write.
                       if (service->state() == QLowEnergyService::RemoteServiceDiscovering ||
                           service->state() == QLowEnergyService::RemoteService) {
                         if (_events.details_discovered) _events.details_discovered(service_uuid, false);
                       } else if (_events.gatt_failed) {
                         _events.gatt_failed(gatt_error_from_qt(error));
                       }
                     });
    QObject::connect(service, &QLowEnergyService::characteristicChanged, service,
                     [this](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                       // A characteristic missing from the table has no handle to report, so its
                       // value is dropped.
                       if (auto h = handle_of(c); h && _events.notified) _events.notified(*h, bytes_of(value));
                     });
    QObject::connect(service, &QLowEnergyService::characteristicRead, service,
                     [this](const QLowEnergyCharacteristic& c, const QByteArray& value) {
                       if (auto h = handle_of(c); h && _events.read_done) _events.read_done(*h, bytes_of(value));
                     });
    QObject::connect(service, &QLowEnergyService::characteristicWritten, service,
                     [this](const QLowEnergyCharacteristic& c, const QByteArray&) {
                       // Qt signals this for writes with response only; a write without response
                       // brings no written event.
                       if (auto h = handle_of(c); h && _events.written) _events.written(*h);
                     });
    QObject::connect(service, &QLowEnergyService::descriptorWritten, service,
                     [this](const QLowEnergyDescriptor& d, const QByteArray&) {
                       // Descriptor writes run one at a time (the client queues them).
                       if (d.type() == QBluetoothUuid::DescriptorType::ClientCharacteristicConfiguration &&
                           _cccd_pending && _events.cccd_written) {
                         // The handle is taken out and cleared before the event, because the
                         // listener may start the next descriptor write from inside it. Clearing
                         // afterwards would wipe the handle that write had just stored.
                         auto handle = *_cccd_pending;
                         _cccd_pending.reset();
                         _events.cccd_written(handle);
                       }
                     });
    // Started after all signals are connected, so no state change or error is missed.
    service->discoverDetails(QLowEnergyService::FullDiscovery);
  }
  std::vector<Characteristic> characteristics() const override {
    std::vector<Characteristic> result;
    for (std::size_t i = 0; i < _chars.size(); ++i) {
      const auto& [service, c] = _chars[i];
      Characteristic ch;
      // Handles are table positions plus one, not the attribute handles of the remote device, so 0
      // is not a valid handle.
      ch.handle = static_cast<BleHandle>(i + 1);
      ch.uuid = uuid_text(c.uuid());
      ch.service_uuid = uuid_text(service->serviceUuid());
      ch.notify = c.properties() & QLowEnergyCharacteristic::Notify;
      ch.indicate = c.properties() & QLowEnergyCharacteristic::Indicate;
      ch.has_cccd = c.clientCharacteristicConfiguration().isValid();
      result.push_back(std::move(ch));
    }
    return result;
  }
  // Qt gives -1 when the MTU is not known; the value is passed on as it is, with no lower limit
  // applied here.
  int mtu() const override { return _controller->mtu(); }
  // Returns at once; the value arrives as read_done and a failure as gatt_failed. A bad handle
  // throws here, before anything is sent.
  void read(BleHandle handle) override {
    const auto& [service, c] = entry(handle);
    service->readCharacteristic(c);
  }
  void write(BleHandle handle, const Bytes& value, bool with_response) override {
    const auto& [service, c] = entry(handle);
    service->writeCharacteristic(c, qbytes(value),
                                 with_response ? QLowEnergyService::WriteWithResponse
                                               : QLowEnergyService::WriteWithoutResponse);
  }
  void write_cccd(BleHandle handle, const Bytes& value) override {
    const auto& [service, c] = entry(handle);
    QLowEnergyDescriptor cccd = c.clientCharacteristicConfiguration();
    if (!cccd.isValid()) throw NotSupportedError("characteristic " + uuid_text(c.uuid()) + " does not notify");
    // Qt's descriptorWritten does not say which characteristic the descriptor belongs to, so the
    // handle is noted before the write starts. There is room for one, hence one such write at a
    // time.
    _cccd_pending = handle;
    service->writeDescriptor(cccd, qbytes(value));
  }

 private:
  static void emit_(const std::function<void()>& event) {
    if (event) event();
  }
  // With five entries, handles 1 to 5 pass while 0 and 6 throw. The reference points into the
  // vector and holds only until details of another service are added.
  const std::pair<QLowEnergyService*, QLowEnergyCharacteristic>& entry(BleHandle handle) const {
    if (handle < 1 || static_cast<std::size_t>(handle) > _chars.size()) {
      throw BleError("no characteristic with handle " + std::to_string(handle));
    }
    return _chars[static_cast<std::size_t>(handle - 1)];
  }
  // Searches by Qt's equality, which means the same characteristic on the device, not merely the
  // same UUID, so two with equal UUIDs keep separate handles.
  std::optional<BleHandle> handle_of(const QLowEnergyCharacteristic& c) const {
    for (std::size_t i = 0; i < _chars.size(); ++i) {
      if (_chars[i].second == c) return static_cast<BleHandle>(i + 1);
    }
    return std::nullopt;
  }

  Events _events;
  QLowEnergyController* _controller = nullptr;
  std::vector<QLowEnergyService*> _services;
  // Position plus one is the handle. Entries are only appended, so a handle keeps its meaning for
  // the life of the link.
  std::vector<std::pair<QLowEnergyService*, QLowEnergyCharacteristic>> _chars;
  std::optional<BleHandle> _cccd_pending;
};

class QtCentral : public Central {
 public:
  explicit QtCentral(QObject* context) : _context(context) {}

  // Checks go from the general to the particular and the first failure decides the answer, so
  // missing system support is not mistaken for a missing adapter.
  AdapterCheck check_adapter() override {
#if defined(Q_OS_LINUX)
    // Qt reaches BlueZ over the system bus; without either there is no stack to ask.
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return {AdapterStatus::support_missing, "no D-Bus system bus"};
    QDBusConnectionInterface* bus_interface = bus.interface();
    const QString bluez = QStringLiteral("org.bluez");
    bool registered = bus_interface && bus_interface->isServiceRegistered(bluez).value();
    // A service that is not running yet but can be started on demand is enough, so either test
    // passing lets the check go on.
    bool activatable = bus_interface && bus_interface->activatableServiceNames().value().contains(bluez);
    if (!registered && !activatable) {
      return {AdapterStatus::support_missing, "no Bluetooth service (org.bluez) on the system bus"};
    }
#endif
    if (QBluetoothLocalDevice::allDevices().isEmpty()) return {AdapterStatus::no_adapter, {}};
    QBluetoothLocalDevice local;
    if (!local.isValid()) return {AdapterStatus::no_adapter, {}};
    if (local.hostMode() == QBluetoothLocalDevice::HostPoweredOff) return {AdapterStatus::powered_off, {}};
    return {AdapterStatus::usable, {}};
  }

  std::unique_ptr<Scanner> make_scanner(Scanner::Events events) override {
    return std::make_unique<QtScanner>(_context, std::move(events));
  }
  std::unique_ptr<Link> make_link(const Peer& peer, Link::Events events) override {
    return std::make_unique<QtLink>(_context, peer, std::move(events));
  }
  // The text is taken unchecked. With no platform record, name or advertisement, the peer makes
  // QtLink connect by address alone.
  Peer peer_from_address(const std::string& address) override {
    Peer peer;
    peer.address = address;
    return peer;
  }

  // A steady clock, untouched by changes of the system time; only differences between two values
  // mean anything.
  double now() override {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }
  // The returned token owns the timer: dropping its last copy before the time is up cancels the
  // callback, so a caller that ignores the result gets no call. A delay of 0.25 s becomes 250 ms.
  std::shared_ptr<void> call_after(double seconds, std::function<void()> callback) override {
    auto* timer = new QTimer(_context);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, timer, std::move(callback));
    timer->start(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
    // Dropping the token may happen inside the timer's own signal: stop it now, delete it later.
    return std::shared_ptr<void>(timer, [](void* p) {
      auto* t = static_cast<QTimer*>(p);
      t->stop();
      forget(t);
    });
  }

 private:
  // Parent of the agents, controllers and timers made here. Qt wants children created on their
  // parent's thread, so the methods that make them must run on the context's thread.
  QObject* _context;
};

}  // namespace

// The context is not owned and must outlive the central and everything made through it.
std::unique_ptr<Central> make_qt_central(QObject* context) { return std::make_unique<QtCentral>(context); }

}  // namespace brivane_firmware_api::osble
