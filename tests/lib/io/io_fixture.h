// Shared pieces of the hardware-access tests: a board per test, stderr
// capture, and the port cycles of the machine's trace.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/io.h"
#include "sim/board/board.h"
#include "sim/machine/machine.h"

namespace iotest {

// What a call printed to the standard error stream.
inline std::string stderr_of(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

struct Cycle {
  sim::BusCycle::Kind kind;
  unsigned size;
  uint16_t port;
  uint32_t value;
  bool operator==(const Cycle&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Cycle& c) {
  return os << (c.kind == sim::BusCycle::kIn ? "in" : "out") << c.size << " 0x" << std::hex << c.port << " = 0x"
            << c.value << std::dec;
}

constexpr auto kIn = sim::BusCycle::kIn;
constexpr auto kOut = sim::BusCycle::kOut;

// The port cycles a call makes.
inline std::vector<Cycle> cycles_of(sim::Machine& m, const std::function<void()>& call) {
  m.trace_ports(true);
  call();
  m.trace_ports(false);
  std::vector<Cycle> out;
  for (const sim::BusCycle& c : m.port_trace()) out.push_back({c.kind, c.size, c.port, c.value});
  return out;
}

// Handles left in the PCI pool, counted by taking them all (and giving
// them back).
inline int free_pci_handles() {
  std::vector<PCI_BASE_t*> taken;
  testing::internal::CaptureStderr();
  while (PCI_BASE_t* h = pci_Alloc(0, 0, 0)) taken.push_back(h);
  testing::internal::GetCapturedStderr();
  for (PCI_BASE_t* h : taken) pci_Free(h);
  return int(taken.size());
}

inline int free_io_handles() {
  std::vector<IO_BASE_t*> taken;
  testing::internal::CaptureStderr();
  while (IO_BASE_t* h = io_Alloc(IO_USE_PORTIO, 0x100, 1)) taken.push_back(h);
  testing::internal::GetCapturedStderr();
  for (IO_BASE_t* h : taken) io_Free(h);
  return int(taken.size());
}

inline sim::BoardConfig model(int code) {
  sim::BoardConfig c;
  c.model = code;
  return c;
}

}  // namespace iotest
