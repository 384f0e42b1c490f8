// Shared pieces of the interrupt-system tests: a powered board with the I/O
// system started, small request devices on the port bus, and ISRs written
// as closures.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "io.h"
#include "irq.h"
#include "irq/irq_entry.h"
#include "platform.h"
#include "sim/bios/bios.h"
#include "sim/board/board.h"
#include "sim/dos/heap.h"
#include "sim/devices/pic8259.h"

namespace irqtest {

// A device with one interrupt-request register at `port`: writing 1 raises
// its request on the IRQ line, 0 drops it; a read gives the request bit.
// Several may share a line (the line is the OR of its sources).
class RequestDevice {
 public:
  RequestDevice(sim::Machine& m, uint16_t port, int irq) : m_(m), port_(port), irq_(irq), pin_(&m.irq(irq)) {
    handle_ = m.ports().map(port, 1,
                            sim::BusHandler{[this](uint32_t, unsigned) { return uint32_t(request_); },
                                            [this](uint32_t, unsigned, uint32_t v) { set(v & 1); }},
                            "irq test device");
  }
  ~RequestDevice() { m_.ports().unmap(handle_); }
  RequestDevice(const RequestDevice&) = delete;
  RequestDevice& operator=(const RequestDevice&) = delete;

  uint16_t port() const { return port_; }
  int irq() const { return irq_; }
  bool request() const { return request_; }
  void set(bool level) {
    request_ = level;
    pin_.set(level);
  }
  // Raises the request `delay` of virtual time from now (device side).
  void raise_in(sim::Nanos delay) {
    m_.schedule_in(delay, [this] { set(true); });
  }

 private:
  sim::Machine& m_;
  uint16_t port_;
  int irq_;
  sim::IrqPin pin_;
  int handle_ = 0;
  bool request_ = false;
};

// An ISR whose body is a closure; `this` is the install-time data pointer.
struct Isr {
  std::function<int(int irq)> body;
  static int entry(int irq, void* self) { return static_cast<Isr*>(self)->body(irq); }
  int install(int irq) { return irq_InstallISR(irq, &Isr::entry, this); }
  int uninstall(int irq) { return irq_UninstallISR(irq, this); }
};

// The usual driver ISR for a RequestDevice: claims the interrupt when its
// device requests, acknowledges the device with a port write, as firmware
// does.
inline std::function<int(int)> claim(RequestDevice& dev, int result = ISR_HANDLED,
                                     std::function<void()> also = {}) {
  return [&dev, result, also](int) {
    if (!(plat_inb(dev.port()) & 1)) return int(ISR_NONE);
    plat_outb(dev.port(), 0);
    if (also) also();
    return result;
  };
}

// A DPC whose procedure is a closure.
struct Deferred {
  std::function<void()> body;
  DPC_t* dpc = nullptr;
  explicit Deferred(std::function<void()> b, int flags = 0) : body(std::move(b)) {
    dpc = irq_AllocDPC(&Deferred::entry, this, flags);
  }
  ~Deferred() {
    if (dpc) irq_FreeDPC(dpc);
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  static void entry(void* self) { static_cast<Deferred*>(self)->body(); }
};

class IrqTest : public ::testing::Test {
 protected:
  IrqTest() {
    EXPECT_TRUE(io_Init());
    EXPECT_EQ(irq_Init(), 1);
  }
  sim::Machine& m() { return board_.machine(); }
  sim::PicPair& pic() { return board_.pic(); }
  bool masked(int irq) {
    sim::Pic8259& chip = irq < 8 ? pic().master() : pic().slave();
    return (chip.imr() >> (irq & 7)) & 1;
  }
  // The main flow waits (as firmware does, pausing in each iteration) until
  // `done` holds or `limit` of virtual time has passed.
  bool wait_until(const std::function<bool()>& done, sim::Nanos limit = 10 * sim::kMilli) {
    sim::Nanos end = m().now() + limit;
    while (!done()) {
      if (m().now() >= end) return false;
      plat_pause();
    }
    return true;
  }
  // Writes of `value` to `port` in the port trace since tracing began.
  std::vector<size_t> writes(uint16_t port, uint32_t value) {
    std::vector<size_t> at;
    const auto& t = board_.machine().port_trace();
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].kind == sim::BusCycle::kOut && t[i].port == port && t[i].value == value) at.push_back(i);
    return at;
  }
  std::vector<size_t> outs(uint16_t port) {
    std::vector<size_t> at;
    const auto& t = board_.machine().port_trace();
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].kind == sim::BusCycle::kOut && t[i].port == port) at.push_back(i);
    return at;
  }
  std::vector<size_t> reads(uint16_t port) {
    std::vector<size_t> at;
    const auto& t = board_.machine().port_trace();
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].kind == sim::BusCycle::kIn && t[i].port == port) at.push_back(i);
    return at;
  }

  sim::Board board_;
};

}  // namespace irqtest
