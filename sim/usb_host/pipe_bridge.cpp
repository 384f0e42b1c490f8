#include "sim/usb_host/pipe_bridge.h"

namespace sim::usb {

bool run_until(Machine& m, const std::function<bool()>& cond, Nanos timeout, Nanos step) {
  Nanos end = m.now() + timeout;
  while (!cond()) {
    if (m.now() >= end) return false;
    m.run_for(std::min(step, end - m.now()));
  }
  return true;
}

PipeBridge::PipeBridge(CdcAcm& acm) : acm_(acm) {
  acm_.on_activity([this] {
    feed();
    take();
  });
}

void PipeBridge::take() {
  if (!reading_ || !opened_) return;
  size_t old = received_.size();
  received_.resize(old + acm_.available());
  received_.resize(old + acm_.read(std::span(received_).subspan(old)));
}

void PipeBridge::set_reading(bool on) {
  reading_ = on;
  take();
}

void PipeBridge::feed() {
  if (backlog_pos_ < backlog_.size()) {
    backlog_pos_ += acm_.write(std::span(backlog_).subspan(backlog_pos_));
  }
  if (backlog_pos_ == backlog_.size()) {
    backlog_.clear();
    backlog_pos_ = 0;
  }
  finish_close();
}

void PipeBridge::finish_close() {
  if (!closing_) return;
  if (!acm_.is_open()) {
    closing_ = false;  // the device went away meanwhile: nothing left to send
    backlog_.clear();
    backlog_pos_ = 0;
    return;
  }
  if (backlog_pos_ != backlog_.size()) return;
  closing_ = false;
  acm_.close();  // drains its own buffer before the lines drop
}

void PipeBridge::write(std::span<const uint8_t> bytes) {
  backlog_.insert(backlog_.end(), bytes.begin(), bytes.end());
  feed();
}

std::vector<uint8_t> PipeBridge::read_all() {
  std::vector<uint8_t> out = std::move(received_);
  received_.clear();
  size_t old = out.size();
  out.resize(old + acm_.available());
  out.resize(old + acm_.read(std::span(out).subspan(old)));
  return out;
}

bool PipeBridge::wait_until(const std::function<bool()>& cond, Nanos timeout) {
  return run_until(acm_.core().machine(), [&] {
    feed();
    return cond();
  }, timeout);
}

bool PipeBridge::wait_for_bytes(size_t n, Nanos timeout) {
  return wait_until([&] { return available() >= n; }, timeout);
}

bool PipeBridge::wait_sent(Nanos timeout) {
  return wait_until([&] { return unsent() == 0; }, timeout);
}

}  // namespace sim::usb
