/*
 * Takes the exported device through a chain of events: debounce, port reset, a first descriptor
 * read, the address, the full descriptors, then kReady. Each step starts the next from its
 * completion callback, and a failure goes to attempt_failed(), which starts over until the
 * attempts are used up. Restarts bump generation_, so callbacks that captured an older value do
 * nothing. One timer, event_, serves the waits between steps, so a new wait replaces the one
 * before. reset() and disconnect() use the same means for a client's attach and detach.
 */
#include "sim/usbip/device_port.h"

#include "sim/usb_host/usb_types.h"

namespace sim::usbip {

const char* name(DevicePort::State s) {
  switch (s) {
    case DevicePort::State::kAbsent: return "absent";
    case DevicePort::State::kEnumerating: return "enumerating";
    case DevicePort::State::kReady: return "ready";
    case DevicePort::State::kFailed: return "failed";
  }
  return "?";
}

DevicePort::DevicePort(Machine& m, usb::Device& device, Report report)
    : m_(m), report_(std::move(report)), hc_(std::make_unique<usb::HostController>(m, device)) {
  hc_->on_connect_change([this](bool c) { connect_changed(c); });
  // A client keeps many reads queued on a NAKing endpoint; polling it once
  // a frame keeps a slow board's frames for the data that moves.
  hc_->set_bulk_nak_retry(kMilli);
  // Covers a device that was connected before the listener was set.
  if (hc_->connected()) connect_changed(true);
}

DevicePort::~DevicePort() {
  // The timer and the listener both capture `this`, so both are taken away before the members go.
  if (event_) m_.cancel(event_);
  hc_->on_connect_change(nullptr);
}

std::string DevicePort::busid() const { return std::to_string(kBusNumber) + "-1"; }

void DevicePort::after(Nanos delay, std::function<void()> fn) {
  if (event_) m_.cancel(event_);
  uint64_t g = generation_;
  std::weak_ptr<int> life = life_;
  event_ = m_.schedule_in(delay, [this, g, life, fn = std::move(fn)] {
    if (life.expired()) return;
    // Cleared before fn() runs, because fn() may start a new wait whose id must not be
    // overwritten.
    event_ = 0;
    if (g == generation_) fn();
  });
}

void DevicePort::set_state(State s) {
  if (s == state_) return;
  state_ = s;
  if (state_listener_) state_listener_(s);
}

void DevicePort::connect_changed(bool connected) {
  // Makes the callbacks of an enumeration or reset under way stale, on a connect as well as on a
  // disconnect.
  ++generation_;
  if (event_) m_.cancel(event_);
  event_ = 0;
  active_config_ = 0;
  if (!connected) {
    set_state(State::kAbsent);
    return;
  }
  // A connect must be stable before the port is reset, as a hub debounces it.
  attempt_ = 0;
  set_state(State::kEnumerating);
  after(kDebounce, [this] { enumerate(); });
}

void DevicePort::control(const usb::SetupPacket& setup, uint8_t address,
                         std::function<void(const usb::TransferResult&)> next) {
  uint64_t g = generation_;
  std::weak_ptr<int> life = life_;
  // Passes no OUT data, so it fits only IN requests and those without a data stage. `next` is
  // dropped when the port has restarted meanwhile.
  hc_->control(address, ep0_maxp_, setup, {}, kControlTimeout,
               [this, g, life, next = std::move(next)](const usb::TransferResult& r) {
                 if (life.expired() || g != generation_) return;
                 next(r);
               });
}

void DevicePort::attempt_failed(const std::string& why) {
  // Bumped before after() captures it: the failed attempt's callbacks become stale, but the retry
  // is valid.
  ++generation_;
  // With kAttempts at 3, the first and second failures each lead to a retry after kRecovery; the
  // third reports and gives up.
  if (++attempt_ < kAttempts) {
    after(kRecovery, [this] { enumerate(); });
    return;
  }
  report_("enumeration failed: " + why);
  set_state(State::kFailed);
}

void DevicePort::enumerate() {
  set_state(State::kEnumerating);
  ep0_maxp_ = 8;  // the smallest control packet size, until the device tells its own
  uint64_t g = generation_;
  std::weak_ptr<int> life = life_;
  hc_->port_reset(kResetTime, [this, g, life](bool ok) {
    if (life.expired() || g != generation_) return;
    if (!ok) return attempt_failed("the device went away during the port reset");
    after(kRecovery, [this] {
      using namespace usb;
      // Eight bytes are enough to reach bMaxPacketSize0 at offset 7, and they fit in one packet of
      // the smallest size, so this works before the real size is known.
      control({usb::kDirIn, kGetDescriptor, uint16_t(kDescDevice << 8), 0, 8}, 0, [this](const TransferResult& r) {
        if (r.status != Status::kOk || r.data.size() < 8 || r.data[1] != kDescDevice)
          return attempt_failed(std::string("GET_DESCRIPTOR(DEVICE) at address 0: ") + name(r.status));
        uint8_t maxp = r.data[7];
        if (maxp != 8 && maxp != 16 && maxp != 32 && maxp != 64)
          return attempt_failed("bMaxPacketSize0 " + std::to_string(maxp) + " is not a full-speed size");
        ep0_maxp_ = maxp;
        // Still sent to address 0, where the device answers until this request is complete.
        control({0, kSetAddress, kAddress, 0, 0}, 0, [this](const TransferResult& a) {
          if (a.status != Status::kOk) return attempt_failed(std::string("SET_ADDRESS: ") + name(a.status));
          // The address takes effect after the status stage: give it a few frames.
          after(kRecovery, [this] { read_descriptors(); });
        });
      });
    });
  });
}

void DevicePort::read_descriptors() {
  using namespace usb;
  control({usb::kDirIn, kGetDescriptor, uint16_t(kDescDevice << 8), 0, 18}, kAddress, [this](const TransferResult& r) {
    std::string why;
    auto d = r.status == Status::kOk ? parse_device_descriptor(r.data, &why) : std::nullopt;
    // `why` is filled only by the parser; if it is empty, the transfer's own status is named
    // instead.
    if (!d) return attempt_failed("GET_DESCRIPTOR(DEVICE): " + (why.empty() ? std::string(name(r.status)) : why));
    device_ = *d;
    // The first 9 bytes hold wTotalLength, low byte first: 0x43 0x00 means 67 bytes, which the
    // next request then asks for.
    control({usb::kDirIn, kGetDescriptor, uint16_t(kDescConfig << 8), 0, 9}, kAddress, [this](const TransferResult& c) {
      if (c.status != Status::kOk || c.data.size() < 9 || c.data[1] != kDescConfig)
        return attempt_failed(std::string("GET_DESCRIPTOR(CONFIG) 9 bytes: ") + name(c.status));
      uint16_t total = uint16_t(c.data[2] | c.data[3] << 8);
      if (total < 9) return attempt_failed("wTotalLength " + std::to_string(total) + " is too short");
      control({usb::kDirIn, kGetDescriptor, uint16_t(kDescConfig << 8), 0, total}, kAddress,
              [this](const TransferResult& all) {
                if (all.status != Status::kOk)
                  return attempt_failed(std::string("GET_DESCRIPTOR(CONFIG): ") + name(all.status));
                finish_enumeration(all.data);
              });
    });
  });
}

void DevicePort::finish_enumeration(std::vector<uint8_t> bytes) {
  std::string why;
  auto c = usb::parse_configuration(bytes, &why);
  if (!c) return attempt_failed("configuration descriptor: " + why);
  config_ = *c;
  // Starts from an empty record because the interfaces are appended below; those of an earlier
  // enumeration would otherwise pile up.
  exported_ = ExportedDevice{};
  exported_.path = "/sys/devices/platform/board/usb" + std::to_string(kBusNumber) + "/" + busid();
  exported_.busid = busid();
  exported_.busnum = kBusNumber;
  exported_.devnum = kAddress;
  exported_.speed = kSpeedFull;
  exported_.idVendor = device_.idVendor;
  exported_.idProduct = device_.idProduct;
  exported_.bcdDevice = device_.bcdDevice;
  exported_.bDeviceClass = device_.bDeviceClass;
  exported_.bDeviceSubClass = device_.bDeviceSubClass;
  exported_.bDeviceProtocol = device_.bDeviceProtocol;
  exported_.bConfigurationValue = config_.bConfigurationValue;
  exported_.bNumConfigurations = device_.bNumConfigurations;
  // Taking only alternate setting 0 lists an interface once, however many settings it has.
  for (const auto& i : config_.interfaces)
    if (i.bAlternateSetting == 0)
      exported_.interfaces.push_back({i.bInterfaceClass, i.bInterfaceSubClass, i.bInterfaceProtocol});
  // No configuration has been selected on the device yet, so endpoint() returns null until
  // configuration_set() is called.
  active_config_ = 0;
  // Comes last, because the listener may read exported() at once.
  set_state(State::kReady);
}

const usb::EndpointDescriptor* DevicePort::endpoint(uint8_t ep_address) const {
  if (state_ != State::kReady || active_config_ == 0 || active_config_ != config_.bConfigurationValue)
    return nullptr;
  for (const auto& i : config_.interfaces)
    for (const auto& e : i.endpoints)
      if (e.bEndpointAddress == ep_address) return &e;
  return nullptr;
}

void DevicePort::configuration_set(uint8_t value) {
  active_config_ = value;
  // A new configuration starts every endpoint at DATA0.
  for (const auto& i : config_.interfaces)
    for (const auto& e : i.endpoints) hc_->reset_endpoint(kAddress, e.bEndpointAddress);
}

// Covers the endpoints of every alternate setting of the interface, not just the one selected.
void DevicePort::interface_set(uint8_t interface) {
  for (const auto& i : config_.interfaces)
    if (i.bInterfaceNumber == interface)
      for (const auto& e : i.endpoints) hc_->reset_endpoint(kAddress, e.bEndpointAddress);
}

void DevicePort::halt_cleared(uint8_t ep_address) { hc_->reset_endpoint(kAddress, ep_address); }

// The state stays kReady throughout a successful reset and the descriptors are kept; only the
// active configuration is lost, so the client has to set it again.
void DevicePort::reset(std::function<void(bool)> done) {
  if (state_ != State::kReady) {
    // Even this refusal comes from an event, so the caller is not called back from inside reset().
    m_.schedule_in(0, [done] { done(false); });
    return;
  }
  ++generation_;
  attempt_ = 0;
  active_config_ = 0;
  uint64_t g = generation_;
  std::weak_ptr<int> life = life_;
  auto fail = [this, g, life, done] {
    if (life.expired()) return;
    done(false);
    // The device no longer answers at its address: enumerate it again.
    if (g == generation_) attempt_failed("the device was lost in a reset");
  };
  hc_->port_reset(kResetTime, [this, g, life, done, fail](bool ok) {
    // A restart of the port in the meantime ends the chain here, without a call to `done`.
    if (life.expired() || g != generation_) return;
    if (!ok) return fail();
    after(kRecovery, [this, done, fail] {
      control({0, usb::kSetAddress, kAddress, 0, 0}, 0, [this, done, fail](const usb::TransferResult& a) {
        if (a.status != usb::Status::kOk) return fail();
        after(kRecovery, [done] { done(true); });
      });
    });
  });
}

void DevicePort::disconnect() {
  ++generation_;
  active_config_ = 0;
  hc_->plug(false);  // connect_changed(false) follows if the device was there
  // Needed when nothing was connected and no change was reported; otherwise the state is already
  // kAbsent and the listener is not called twice.
  set_state(State::kAbsent);
  // Must follow plug(false): connect_changed() cancels event_ and bumps generation_, and would
  // drop a wait started earlier.
  after(kDetachUnplug, [this] { hc_->plug(true); });
}

}  // namespace sim::usbip
