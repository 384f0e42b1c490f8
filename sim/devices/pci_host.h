// PCI configuration mechanism #1 (address register 0xCF8, data window
// 0xCFC-0xCFF) and the functions of bus 0 that answer it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

// Standard header registers.
constexpr uint8_t PCI_VENDOR_ID = 0x00;
constexpr uint8_t PCI_DEVICE_ID = 0x02;
constexpr uint8_t PCI_COMMAND = 0x04;
constexpr uint16_t PCI_COMMAND_IO = 0x0001;      // I/O space decode
constexpr uint16_t PCI_COMMAND_MEMORY = 0x0002;  // memory space decode
constexpr uint16_t PCI_COMMAND_MASTER = 0x0004;  // bus master
constexpr uint16_t PCI_COMMAND_SERR = 0x0100;
constexpr uint8_t PCI_STATUS = 0x06;
constexpr uint8_t PCI_REVISION_ID = 0x08;
constexpr uint8_t PCI_CLASS_PROG = 0x09;
constexpr uint8_t PCI_HEADER_TYPE = 0x0E;
constexpr uint8_t PCI_HEADER_MULTI_FUNCTION = 0x80;
constexpr uint8_t PCI_BAR0 = 0x10;
constexpr uint8_t PCI_INTERRUPT_LINE = 0x3C;
constexpr uint8_t PCI_INTERRUPT_PIN = 0x3D;

enum class BarKind { kIo, kMemory32 };

// One function's 256-byte configuration space. Bytes whose write-mask bits
// are clear are read-only (IDs, class, header type); a BAR's mask makes a
// write of all ones read back its size.
class PciFunction {
 public:
  PciFunction(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t class_code);

  uint32_t read(uint8_t reg, unsigned size) const;
  // A configuration write: only writable bits change; observers of the
  // registers it touches are told afterwards.
  void write(uint8_t reg, unsigned size, uint32_t value);

  // Set up by the model (ignores the write mask, tells no observer).
  void set(uint8_t reg, unsigned size, uint32_t value);
  void set_write_mask(uint8_t reg, unsigned size, uint32_t mask);
  // Makes `reg..reg+size-1` a plain read/write register with initial value.
  void writable(uint8_t reg, unsigned size, uint32_t initial);
  // BAR n (0-5) decoding `size` bytes (a power of two, at least 4 for I/O,
  // 16 for memory) at `base`.
  void define_bar(int n, BarKind kind, uint32_t size, uint32_t base);
  uint32_t bar_base(int n) const;
  uint16_t command() const { return uint16_t(read(PCI_COMMAND, 2)); }

  // Called after a configuration write touched any byte of
  // [reg, reg + size), with the register's new value of that width.
  void observe(uint8_t reg, unsigned size, std::function<void(uint32_t value)> fn);

 private:
  struct Observer {
    uint8_t reg;
    unsigned size;
    std::function<void(uint32_t)> fn;
  };
  std::array<uint8_t, 256> cfg_{};
  std::array<uint8_t, 256> wmask_{};
  std::vector<Observer> observers_;
};

class PciHost {
 public:
  static constexpr uint16_t kAddressPort = 0xCF8;
  static constexpr uint16_t kDataPort = 0xCFC;
  static constexpr uint32_t kEnable = 0x80000000u;

  explicit PciHost(Machine& m);
  ~PciHost();
  PciHost(const PciHost&) = delete;
  PciHost& operator=(const PciHost&) = delete;

  // Adds a function on bus 0; function 0 of a device with further functions
  // gets the multi-function bit of its header type. Adding a present
  // location twice is a wiring fault.
  PciFunction& add(uint8_t dev, uint8_t fn, std::unique_ptr<PciFunction> function);
  PciFunction& add(uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device, uint8_t revision,
                   uint32_t class_code);
  PciFunction* find(uint8_t bus, uint8_t dev, uint8_t fn);
  // Present functions as (dev << 3 | fn), in order.
  std::vector<uint8_t> present() const;

  uint32_t address() const { return address_; }

 private:
  uint32_t data_read(uint32_t lane, unsigned size);
  void data_write(uint32_t lane, unsigned size, uint32_t value);
  PciFunction* selected(uint8_t* reg);

  Machine& m_;
  uint32_t address_ = 0;
  std::map<uint8_t, std::unique_ptr<PciFunction>> functions_;  // key dev << 3 | fn
  int maps_[2] = {0, 0};
};

}  // namespace sim
