/*
 * Runs a client's URBs as transfers on the port's host controller and sends the answers. submit()
 * turns away what cannot run; the control or endpoint path then books the URB in pending_ with
 * track(), starts the transfer and notes its id. The completion looks the URB up again, works out
 * status and length and hands them to finish(), which removes the entry and replies, unless
 * unlink() has removed it first. An entry in pending_ thus stands for an answer still owed. The
 * token guards against a reused seqnum, life_ against completions after destruction.
 */
#include "sim/usbip/urb_runner.h"

#include <algorithm>
#include <cerrno>

#include "sim/usb_host/usb_types.h"

namespace sim::usbip {
namespace {

constexpr uint8_t kTypeIso = 1, kTypeBulk = 2, kTypeInterrupt = 3;
// A hub's port request to reset the port, as a client may send it to the
// exported device: bmRequestType class/other, SET_FEATURE(PORT_RESET).
constexpr uint8_t kRequestTypePort = 0x23;
constexpr uint16_t kFeaturePortReset = 4;

}  // namespace

int32_t urb_status(usb::Status s) {
  switch (s) {
    case usb::Status::kOk: return 0;
    case usb::Status::kStall: return -EPIPE;
    case usb::Status::kProtocol: return -EPROTO;
    case usb::Status::kOverflow: return -EOVERFLOW;
    case usb::Status::kTimeout: return -ETIMEDOUT;
    case usb::Status::kNoDevice: return -ENODEV;
    case usb::Status::kCancelled: return -ECONNRESET;
  }
  return -EPROTO;
}

UrbRunner::UrbRunner(DevicePort& port, Send send) : port_(port), send_(std::move(send)) {}

UrbRunner::~UrbRunner() {
  // The ids are copied out first, since cancelling may run completions, and by then neither the
  // entries nor life_ may be left for them to find.
  std::vector<uint64_t> transfers;
  for (const auto& [seq, u] : pending_)
    if (u.transfer) transfers.push_back(u.transfer);
  pending_.clear();
  life_.reset();  // completions from here on are dropped
  for (uint64_t id : transfers) port_.hc().cancel_transfer(id);
}

// Only for URBs not yet tracked: a duplicate seqnum is refused without touching the entry of the
// URB still in flight, which finish() would erase.
void UrbRunner::fail(uint32_t seqnum, int32_t status) { send_(ret_submit(seqnum, status, {}, 0)); }

uint64_t UrbRunner::track(uint32_t seqnum, size_t bytes) {
  Urb& u = pending_[seqnum];
  u.token = next_token_++;
  u.bytes = bytes;
  pending_bytes_ += bytes;
  return u.token;
}

void UrbRunner::finish(uint32_t seqnum, int32_t status, std::span<const uint8_t> data, uint32_t actual) {
  auto it = pending_.find(seqnum);
  if (it != pending_.end()) {
    pending_bytes_ -= it->second.bytes;
    pending_.erase(it);
  }
  send_(ret_submit(seqnum, status, data, actual));
}

std::function<void(const usb::TransferResult&)> UrbRunner::completion(uint32_t seqnum, uint64_t token,
                                                                      uint32_t length, bool in, uint32_t flags,
                                                                      std::function<void()> on_ok) {
  std::weak_ptr<int> life = life_;
  return [this, life, seqnum, token, length, in, flags, on_ok = std::move(on_ok)](const Result& r) {
    if (life.expired()) return;
    auto it = pending_.find(seqnum);
    // Say seqnum 7 ran with token 12, was unlinked and then submitted again with token 13: a late
    // completion of 12 finds the entry but not its token, and leaves the new URB alone.
    if (it == pending_.end() || it->second.token != token) return;  // unlinked meanwhile
    int32_t status = urb_status(r.status);
    std::span<const uint8_t> data;
    uint32_t actual = 0;
    if (in) {
      data = std::span<const uint8_t>(r.data);
      // With 64 bytes asked for and 80 received, the reply carries the first 64 and -EOVERFLOW,
      // unless the transfer had already failed with a status of its own.
      if (data.size() > length) {
        data = data.first(length);
        if (status == 0) status = -EOVERFLOW;
      }
      actual = uint32_t(data.size());
      if (status == 0 && (flags & kUrbShortNotOk) && actual < length) status = -EREMOTEIO;
    } else {
      actual = uint32_t(std::min<size_t>(r.actual, length));
    }
    // The port learns of the change before the reply goes out, so the client's next request
    // already meets the new state.
    if (status == 0 && on_ok) on_ok();
    finish(seqnum, status, data, actual);
  };
}

void UrbRunner::submit(const Header& h, std::vector<uint8_t> out) {
  if (pending_.count(h.seqnum)) return fail(h.seqnum, -EINVAL);  // its seqnum is still in flight
  if (pending_.size() >= kMaxPending || pending_bytes_ + h.transfer_buffer_length > kMaxPendingBytes)
    return fail(h.seqnum, -ENOMEM);
  if (!port_.ready()) return fail(h.seqnum, -ENODEV);
  if ((h.ep & 0x0F) == 0)
    submit_control(h, std::move(out));
  else
    submit_endpoint(h, std::move(out));
}

void UrbRunner::submit_control(const Header& h, std::vector<uint8_t> out) {
  using namespace usb;
  uint8_t raw[8];
  std::copy(h.setup.begin(), h.setup.end(), raw);
  const SetupPacket s = SetupPacket::from(raw);
  const bool data_in = s.device_to_host() && s.wLength > 0;
  // The buffer is the data stage: its length is wLength, its direction that
  // of the request.
  if (h.transfer_buffer_length != s.wLength) return fail(h.seqnum, -EINVAL);
  // Without a data stage the direction means nothing and is not compared.
  if (s.wLength > 0 && (h.direction == kUsbipDirIn) != data_in) return fail(h.seqnum, -EINVAL);

  if (s.bmRequestType == (kTypeStandard | kRecipDevice) && s.bRequest == kSetAddress) {
    // The device keeps the address this host gave it.
    return fail(h.seqnum, 0);
  }
  const uint32_t seq = h.seqnum;
  if (s.bmRequestType == kRequestTypePort && s.bRequest == kSetFeature && s.wValue == kFeaturePortReset) {
    // No transfer id is recorded for a port reset, so unlinking it just drops the entry, and the
    // callback below finds nothing to finish.
    uint64_t token = track(seq, 0);
    std::weak_ptr<int> life = life_;
    port_.reset([this, life, seq, token](bool ok) {
      if (life.expired()) return;
      auto it = pending_.find(seq);
      if (it == pending_.end() || it->second.token != token) return;
      finish(seq, ok ? 0 : -EPROTO, {}, 0);
    });
    return;
  }

  std::function<void()> on_ok;
  if (s.bmRequestType == (kTypeStandard | kRecipDevice) && s.bRequest == kSetConfiguration) {
    uint8_t value = uint8_t(s.wValue);
    on_ok = [this, value] { port_.configuration_set(value); };
  } else if (s.bmRequestType == (kTypeStandard | kRecipInterface) && s.bRequest == kSetInterface) {
    uint8_t interface = uint8_t(s.wIndex);
    on_ok = [this, interface] { port_.interface_set(interface); };
  } else if (s.bmRequestType == (kTypeStandard | kRecipEndpoint) && s.bRequest == kClearFeature &&
             s.wValue == kFeatureEndpointHalt) {
    // Keeps the direction bit and the endpoint number: a wIndex of 0x0081 gives 0x81, endpoint 1
    // IN.
    uint8_t ep = uint8_t(s.wIndex & 0x8F);
    on_ok = [this, ep] { port_.halt_cleared(ep); };
  }
  uint64_t token = track(seq, out.size());
  auto done = completion(seq, token, s.wLength, data_in, h.transfer_flags, std::move(on_ok));
  // No time limit here: the client unlinks a request it has given up on.
  uint64_t id = port_.hc().control(port_.address(), port_.ep0_maxp(), s, std::move(out), 0, std::move(done));
  // The transfer may have ended inside the call above and taken the entry with it; the id is
  // stored only if this very URB is still pending.
  auto it = pending_.find(seq);
  if (it != pending_.end() && it->second.token == token) it->second.transfer = id;
}

void UrbRunner::submit_endpoint(const Header& h, std::vector<uint8_t> out) {
  const bool in = h.direction == kUsbipDirIn;
  const uint8_t ep_address = uint8_t((h.ep & 0x0F) | (in ? 0x80 : 0));
  const usb::EndpointDescriptor* e = port_.endpoint(ep_address);
  if (!e) return fail(h.seqnum, -ENOENT);  // no such endpoint in the active configuration
  const uint8_t type = e->type();
  if (type == kTypeIso || (type != kTypeBulk && type != kTypeInterrupt)) return fail(h.seqnum, -EINVAL);
  const uint16_t maxp = uint16_t(e->wMaxPacketSize & 0x7FF);
  if (maxp == 0) return fail(h.seqnum, -EINVAL);

  const uint32_t seq = h.seqnum;
  const uint32_t length = h.transfer_buffer_length;
  // IN counts the buffer it may fill, OUT the bytes it holds, so both weigh on the limit checked
  // in submit().
  uint64_t token = track(seq, in ? length : out.size());
  auto done = completion(seq, token, length, in, h.transfer_flags);
  usb::HostController& hc = port_.hc();
  const uint8_t addr = port_.address(), ep = uint8_t(h.ep & 0x0F);
  uint64_t id = 0;
  if (in && type == kTypeInterrupt) {
    // An interval of 0 or above 255 falls back to the endpoint's bInterval, itself raised to at
    // least 1: a request with 0 on an endpoint with bInterval 10 uses 10.
    unsigned interval = h.interval >= 1 && h.interval <= 255 ? h.interval : std::max<unsigned>(1, e->bInterval);
    // The call is not given the length; completion() cuts whatever exceeds it.
    id = hc.interrupt_in(addr, ep, maxp, interval, std::move(done));
  } else if (in) {
    id = hc.bulk_in(addr, ep, maxp, length, std::move(done));
  } else {
    // Interrupt OUT runs as OUT transactions in the bulk part of the frame.
    id = hc.bulk_out(addr, ep, maxp, std::move(out), (h.transfer_flags & kUrbZeroPacket) != 0, std::move(done));
  }
  auto it = pending_.find(seq);
  if (it != pending_.end() && it->second.token == token) it->second.transfer = id;
}

void UrbRunner::unlink(const Header& h) {
  auto it = pending_.find(h.unlink_seqnum());
  if (it == pending_.end()) {
    send_(ret_unlink(h.seqnum, 0));  // already answered
    return;
  }
  // Copied before the erase, which invalidates the iterator. It is 0 for a port reset, which has
  // no transfer to cancel.
  uint64_t transfer = it->second.transfer;
  pending_bytes_ -= it->second.bytes;
  pending_.erase(it);
  if (transfer) port_.hc().cancel_transfer(transfer);  // its completion finds nothing to answer
  send_(ret_unlink(h.seqnum, -ECONNRESET));
}

}  // namespace sim::usbip
