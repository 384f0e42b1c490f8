#include "sim/usb_host/usb_core.h"

#include <cstdio>

namespace sim::usb {

namespace {
SetupPacket get_descriptor(uint8_t type, uint8_t index, uint16_t lang, uint16_t length) {
  return SetupPacket{kDirIn | kTypeStandard | kRecipDevice, kGetDescriptor, uint16_t(type << 8 | index), lang,
                     length};
}
std::string outcome(const TransferResult& r) {
  char buf[48];
  if (r.status == Status::kOk) std::snprintf(buf, sizeof buf, "%zu bytes", r.data.size());
  else std::snprintf(buf, sizeof buf, "%s", name(r.status));
  return buf;
}
}  // namespace

UsbCore::UsbCore(HostController& hc) : hc_(hc) {
  hc_.on_connect_change([this](bool c) { connect_changed(c); });
  if (hc_.connected()) connect_changed(true);
}

UsbCore::~UsbCore() {
  if (debounce_event_) machine().cancel(debounce_event_);
  hc_.on_connect_change(nullptr);
  ++generation_;
}

const char* UsbCore::state_name() const {
  switch (state_) {
    case State::kDetached: return "detached";
    case State::kDebouncing: return "debouncing";
    case State::kEnumerating: return "enumerating";
    case State::kConfigured: return "configured";
    case State::kSuspended: return "suspended";
    case State::kFailed: return "failed";
  }
  return "?";
}

void UsbCore::note(std::string line) { log_.push_back(std::move(line)); }

void UsbCore::control(const SetupPacket& setup, std::vector<uint8_t> out, TransferDone done, Nanos timeout) {
  hc_.control(address_, ep0_maxp_, setup, std::move(out), timeout, std::move(done));
}

// ------------------------------------------------------- attach/detach ----
void UsbCore::connect_changed(bool connected) {
  ++generation_;
  if (debounce_event_) machine().cancel(debounce_event_);
  debounce_event_ = 0;
  if (!connected) {
    if (state_ != State::kDetached) note("disconnect");
    unbind();
    state_ = State::kDetached;
    address_ = 0;
    return;
  }
  if (state_ == State::kDebouncing) return;
  note("connect");
  state_ = State::kDebouncing;
  uint64_t gen = generation_;
  // The hub driver waits for the connection to stay stable.
  debounce_event_ = machine().schedule_in(kDebounce, [this, gen] {
    debounce_event_ = 0;
    if (gen != generation_ || !hc_.connected()) return;
    attempt_ = 0;
    start_enumeration();
  });
}

void UsbCore::start_enumeration() {
  ++attempt_;
  state_ = State::kEnumerating;
  address_ = 0;
  ep0_maxp_ = 64;  // a full-speed device's ep0 is read as 64 until its descriptor says otherwise
  raw_device_.clear();
  raw_config_.clear();
  strings_.clear();
  raw_strings_.clear();
  reset_then([this] { get_device64(); });
}

void UsbCore::reset_then(std::function<void()> next) {
  note("port reset");
  uint64_t gen = generation_;
  hc_.port_reset(kResetTime, [this, gen, next](bool ok) {
    if (gen != generation_) return;
    if (!ok) {
      enum_fail("port reset failed");
      return;
    }
    machine().schedule_in(kResetRecovery, life_.guard([this, gen, next] {
      if (gen == generation_) next();
    }));
  });
}

void UsbCore::enum_fail(const std::string& why) {
  note("enumeration failed: " + why);
  if (attempt_ < kEnumerationAttempts && hc_.connected()) {
    ++generation_;
    start_enumeration();
    return;
  }
  state_ = State::kFailed;
  note("unable to enumerate USB device");
}

// -------------------------------------------------------- enumeration ----
// Each step checks first that the device is still the one it started with.
void UsbCore::get_device64() {
  uint64_t gen = generation_;
  SetupPacket s = get_descriptor(kDescDevice, 0, 0, 64);
  control(s, {}, [this, gen, s](const TransferResult& r) {
    if (gen != generation_) return;
    note(s.describe() + " -> " + outcome(r));
    if (r.status != Status::kOk || r.data.size() < 8) {
      enum_fail("device descriptor read/64");
      return;
    }
    uint8_t maxp = r.data[7];
    if (maxp != 8 && maxp != 16 && maxp != 32 && maxp != 64) {
      enum_fail("invalid bMaxPacketSize0");
      return;
    }
    ep0_maxp_ = maxp;
    reset_then([this] { set_address(); });
  });
}

void UsbCore::set_address() {
  uint64_t gen = generation_;
  uint8_t addr = next_address_;
  next_address_ = next_address_ >= kMaxAddress ? 2 : uint8_t(next_address_ + 1);
  SetupPacket s{kTypeStandard | kRecipDevice, kSetAddress, addr, 0, 0};
  control(s, {}, [this, gen, s, addr](const TransferResult& r) {
    if (gen != generation_) return;
    note(s.describe() + " -> " + outcome(r));
    if (r.status != Status::kOk) {
      enum_fail("device not accepting address");
      return;
    }
    hc_.forget_address(0);
    address_ = addr;
    machine().schedule_in(kSetAddressSettle, life_.guard([this, gen] {
      if (gen != generation_) return;
      get_device18();
    }));
  });
}

void UsbCore::get_device18() {
  uint64_t gen = generation_;
  SetupPacket s = get_descriptor(kDescDevice, 0, 0, 18);
  control(s, {}, [this, gen, s](const TransferResult& r) {
    if (gen != generation_) return;
    note(s.describe() + " -> " + outcome(r));
    std::string error;
    auto d = r.status == Status::kOk ? parse_device_descriptor(r.data, &error) : std::nullopt;
    if (!d) {
      enum_fail("device descriptor read/all");
      return;
    }
    raw_device_ = r.data;
    device_ = *d;
    get_config9();
  });
}

void UsbCore::get_config9() {
  uint64_t gen = generation_;
  SetupPacket s = get_descriptor(kDescConfig, 0, 0, 9);
  control(s, {}, [this, gen, s](const TransferResult& r) {
    if (gen != generation_) return;
    note(s.describe() + " -> " + outcome(r));
    if (r.status != Status::kOk || r.data.size() < 9 || r.data[1] != kDescConfig) {
      enum_fail("unable to read config index 0 descriptor/start");
      return;
    }
    uint16_t total = uint16_t(r.data[2] | r.data[3] << 8);
    if (total < 9) {
      enum_fail("config descriptor has an invalid wTotalLength");
      return;
    }
    get_config_all(total);
  });
}

void UsbCore::get_config_all(uint16_t total) {
  uint64_t gen = generation_;
  SetupPacket s = get_descriptor(kDescConfig, 0, 0, total);
  control(s, {}, [this, gen, s](const TransferResult& r) {
    if (gen != generation_) return;
    note(s.describe() + " -> " + outcome(r));
    std::string error;
    auto c = r.status == Status::kOk ? parse_configuration(r.data, &error) : std::nullopt;
    if (!c) {
      enum_fail("unable to read config index 0 descriptor/all" + (error.empty() ? "" : ": " + error));
      return;
    }
    raw_config_ = r.data;
    config_ = *c;
    // The language list first; then product, manufacturer, serial number.
    std::vector<uint8_t> idx;
    for (uint8_t i : {device_.iProduct, device_.iManufacturer, device_.iSerialNumber})
      if (i) idx.push_back(i);
    read_strings({0}, [this, gen, idx] {
      if (gen != generation_) return;
      read_strings(idx, [this, gen] {
        if (gen != generation_) return;
        std::vector<uint8_t> cfg;
        if (config_.iConfiguration) cfg.push_back(config_.iConfiguration);
        read_strings(cfg, [this, gen] {
          if (gen != generation_) return;
          set_configuration();
        });
      });
    });
  });
}

void UsbCore::read_strings(std::vector<uint8_t> indexes, std::function<void()> next) {
  if (indexes.empty()) {
    next();
    return;
  }
  uint64_t gen = generation_;
  uint8_t index = indexes.front();
  indexes.erase(indexes.begin());
  SetupPacket s = get_descriptor(kDescString, index, index == 0 ? 0 : langid_, 255);
  control(s, {}, [this, gen, index, indexes, next](const TransferResult& r) {
    if (gen != generation_) return;
    char what[64];
    std::snprintf(what, sizeof what, "GET_DESCRIPTOR(STRING %u) wLength=255 -> ", index);
    note(what + outcome(r));
    // A string that cannot be read is left out; enumeration goes on.
    if (r.status == Status::kOk) {
      raw_strings_[index] = r.data;
      if (index == 0) {
        auto ids = parse_language_ids(r.data);
        if (!ids.empty()) langid_ = ids.front();
      } else if (auto text = parse_string_descriptor(r.data)) {
        strings_[index] = *text;
      }
    }
    read_strings(indexes, next);
  });
}

void UsbCore::set_configuration() {
  uint64_t gen = generation_;
  SetupPacket s{kTypeStandard | kRecipDevice, kSetConfiguration, config_.bConfigurationValue, 0, 0};
  control(s, {}, [this, gen, s](const TransferResult& r) {
    if (gen != generation_) return;
    note(s.describe() + " -> " + outcome(r));
    if (r.status != Status::kOk) {
      enum_fail("can't set config");
      return;
    }
    state_ = State::kConfigured;
    ++enumerations_;
    std::vector<uint8_t> idx;
    for (const auto& i : config_.interfaces)
      if (i.iInterface) idx.push_back(i.iInterface);
    read_strings(idx, [this, gen] {
      if (gen != generation_) return;
      configured();
    });
  });
}

void UsbCore::configured() {
  if (driver_ && !bound_ && driver_->probe(*this, config_)) {
    bound_ = true;
    note("driver bound");
  }
}

void UsbCore::unbind() {
  if (!bound_) return;
  bound_ = false;
  note("driver unbound");
  if (driver_) driver_->disconnect();
}

// ----------------------------------------------------- power, reset ----
void UsbCore::suspend() {
  if (state_ != State::kConfigured) return;
  note("suspend");
  state_ = State::kSuspended;
  hc_.suspend();
}

void UsbCore::resume() {
  if (state_ != State::kSuspended) return;
  uint64_t gen = generation_;
  hc_.resume([this, gen] {
    if (gen != generation_) return;
    note("resume");
    state_ = State::kConfigured;
    // The core asks the device whether it is still there.
    SetupPacket s{kDirIn | kTypeStandard | kRecipDevice, kGetStatus, 0, 0, 2};
    control(s, {}, [this, gen, s](const TransferResult& r) {
      if (gen != generation_) return;
      note(s.describe() + " -> " + outcome(r));
      if (r.status != Status::kOk || r.data.size() != 2) {
        note("gone after resume");
        reset_device();
        return;
      }
      if (bound_ && driver_) driver_->resumed();
    });
  });
}

void UsbCore::reset_device() {
  if (!hc_.connected()) return;
  unbind();
  ++generation_;
  attempt_ = 0;
  start_enumeration();
}

}  // namespace sim::usb
