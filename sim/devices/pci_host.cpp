/*
 * Configuration cycles arrive at the two port windows PciHost maps. A dword write to the first
 * stores an address; each access to the second has selected() decode that address into a function
 * and register, and then reads or writes the function's byte array. A PciFunction keeps a write
 * mask beside its bytes, so the model's set() and a program's write() follow different rules on
 * the same storage. Only write() runs observers. Wiring errors in define_bar() and add() print a
 * message and abort.
 */
#include "pci_host.h"

#include <cstdio>
#include <cstdlib>

namespace sim {

// ---------------------------------------------------------- function -----
PciFunction::PciFunction(uint16_t vendor, uint16_t device, uint8_t revision, uint32_t class_code) {
  set(PCI_VENDOR_ID, 2, vendor);
  set(PCI_DEVICE_ID, 2, device);
  set(PCI_REVISION_ID, 1, revision);
  set(PCI_CLASS_PROG, 3, class_code & 0xFFFFFF);
  // Command: I/O, memory, bus master, parity, SERR#, interrupt disable.
  set_write_mask(PCI_COMMAND, 2, 0x0547);
  set_write_mask(0x0C, 2, 0xFFFF);  // cache line size, latency timer
  // The masks start at zero, so whatever is not opened here, by writable() or by define_bar()
  // stays read-only to configuration writes.
  set_write_mask(PCI_INTERRUPT_LINE, 1, 0xFF);
}

// Assembles the value byte by byte, lowest register in the low bits, so size and alignment are
// free up to 4 bytes. Bytes past register 0xFF read as 0xFF: a 4-byte read at 0xFE gives 0xFFFF in
// its upper half.
uint32_t PciFunction::read(uint8_t reg, unsigned size) const {
  uint32_t v = 0;
  for (unsigned i = 0; i < size; ++i) {
    unsigned idx = reg + i;
    uint32_t b = idx < cfg_.size() ? cfg_[idx] : 0xFF;
    v |= b << (8 * i);
  }
  return v;
}

void PciFunction::write(uint8_t reg, unsigned size, uint32_t value) {
  for (unsigned i = 0; i < size && reg + i < cfg_.size(); ++i) {
    uint8_t m = wmask_[reg + i], b = uint8_t(value >> (8 * i));
    // Masked bits come from the new value, the others keep the old one. With mask 0x47, stored
    // 0x80 and written 0xFF, the byte becomes 0xC7.
    cfg_[reg + i] = uint8_t((cfg_[reg + i] & ~m) | (b & m));
  }
  unsigned end = reg + size;
  // Observers run only after all bytes are stored, so each one sees the complete register even if
  // the write touched one byte of it. The test is an overlap of half-open ranges.
  for (const Observer& o : observers_)
    if (o.reg < end && reg < o.reg + o.size) o.fn(read(o.reg, o.size));
}

// A range wider than a dword (a block of registers) takes the value in
// each of its dwords.
void PciFunction::set(uint8_t reg, unsigned size, uint32_t value) {
  for (unsigned i = 0; i < size && reg + i < cfg_.size(); ++i) cfg_[reg + i] = uint8_t(value >> (8 * (i % 4)));
}

void PciFunction::set_write_mask(uint8_t reg, unsigned size, uint32_t mask) {
  for (unsigned i = 0; i < size && reg + i < wmask_.size(); ++i) wmask_[reg + i] = uint8_t(mask >> (8 * (i % 4)));
}

void PciFunction::writable(uint8_t reg, unsigned size, uint32_t initial) {
  set(reg, size, initial);
  set_write_mask(reg, size, 0xFFFFFFFF);
}

// The size is encoded in the write mask. For 0x100 bytes of I/O the mask is 0xFF00, so after a
// write of all ones the register reads 0xFF01, and the lowest writable bit gives the size.
void PciFunction::define_bar(int n, BarKind kind, uint32_t size, uint32_t base) {
  uint8_t reg = uint8_t(PCI_BAR0 + 4 * n);
  // A power of two shares no bit with itself minus one. Zero would pass that test too, so it is
  // excluded first.
  bool power_of_two = size != 0 && (size & (size - 1)) == 0;
  if (n < 0 || n > 5 || !power_of_two || (kind == BarKind::kIo ? size < 4 || size > 0x10000 : size < 16)) {
    std::fprintf(stderr, "board: wiring fault: BAR%d of size 0x%X\n", n, size);
    std::abort();
  }
  if (kind == BarKind::kIo) {
    // Bit 0 says I/O space; the x86 port space is 16 bits wide.
    set_write_mask(reg, 4, ~(size - 1) & 0xFFFCu);
    set(reg, 4, (base & ~(size - 1) & 0xFFFCu) | 0x1);
  } else {
    // 32-bit, non-prefetchable memory.
    set_write_mask(reg, 4, ~(size - 1) & ~0xFu);
    set(reg, 4, base & ~(size - 1) & ~0xFu);
  }
}

uint32_t PciFunction::bar_base(int n) const {
  uint32_t v = read(uint8_t(PCI_BAR0 + 4 * n), 4);
  // Bit 0 tells the kind, which decides how many low type bits are not part of the base: two for
  // I/O, four for memory.
  return (v & 1) ? v & ~0x3u : v & ~0xFu;
}

void PciFunction::observe(uint8_t reg, unsigned size, std::function<void(uint32_t)> fn) {
  observers_.push_back(Observer{reg, size, std::move(fn)});
}

// -------------------------------------------------------------- host -----
PciHost::PciHost(Machine& m) : m_(m) {
  // Only a doubleword cycle at 0xCF8 reaches the address register; byte and
  // word cycles there belong to other (absent) devices.
  maps_[0] = m_.ports().map(kAddressPort, 4,
                            BusHandler{[this](uint32_t off, unsigned size) -> uint32_t {
                                         if (off == 0 && size == 4) return address_;
                                         return 0xFFFFFFFFu;
                                       },
                                       [this](uint32_t off, unsigned size, uint32_t value) {
                                         // Bits 30:24 and 1:0 are reserved and read 0.
                                         if (off == 0 && size == 4) address_ = value & 0x80FFFFFCu;
                                       }},
                            "PCI address");
  maps_[1] = m_.ports().map(kDataPort, 4,
                            BusHandler{[this](uint32_t off, unsigned size) { return data_read(off, size); },
                                       [this](uint32_t off, unsigned size, uint32_t value) {
                                         data_write(off, size, value);
                                       }},
                            "PCI data");
}

PciHost::~PciHost() {
  // The port handlers capture this, so they must be gone before the object is.
  for (int h : maps_) m_.ports().unmap(h);
}

PciFunction& PciHost::add(uint8_t dev, uint8_t fn, std::unique_ptr<PciFunction> function) {
  uint8_t key = uint8_t((dev & 0x1F) << 3 | (fn & 7));
  // The key is built from masked numbers, so an out-of-range device would alias a valid one; the
  // range tests catch that before the duplicate test matters.
  if (dev > 31 || fn > 7 || functions_.count(key)) {
    std::fprintf(stderr, "board: wiring fault: PCI function %02X.%X added twice or out of range\n", dev, fn);
    std::abort();
  }
  // The reference is taken before ownership moves into the map. It stays valid because the map
  // moves the pointer, not the function object.
  PciFunction& f = *function;
  functions_.emplace(key, std::move(function));
  // A device with more than one function says so in function 0.
  auto fn0 = functions_.find(uint8_t(dev << 3));
  bool multi = false;
  // Looks for functions 1 to 7, for device 3 the keys 25 to 31. Since each add() repeats this,
  // function 0 may be added before or after the others.
  for (unsigned k = dev * 8u + 1; k < dev * 8u + 8; ++k) multi |= functions_.count(uint8_t(k)) != 0;
  if (fn0 != functions_.end() && multi) {
    uint8_t ht = uint8_t(fn0->second->read(PCI_HEADER_TYPE, 1));
    fn0->second->set(PCI_HEADER_TYPE, 1, ht | PCI_HEADER_MULTI_FUNCTION);
  }
  return f;
}

PciFunction& PciHost::add(uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device, uint8_t revision,
                          uint32_t class_code) {
  return add(dev, fn, std::make_unique<PciFunction>(vendor, device, revision, class_code));
}

// Returns null for another bus or an empty slot, which the data window turns into all ones on a
// read and a dropped write.
PciFunction* PciHost::find(uint8_t bus, uint8_t dev, uint8_t fn) {
  if (bus != 0 || dev > 31 || fn > 7) return nullptr;
  auto it = functions_.find(uint8_t(dev << 3 | fn));
  return it == functions_.end() ? nullptr : it->second.get();
}

std::vector<uint8_t> PciHost::present() const {
  std::vector<uint8_t> keys;
  for (const auto& [k, f] : functions_) keys.push_back(k);
  return keys;
}

// Splits the address into bus (23:16), device (15:11), function (10:8) and register. 0x80001904
// selects bus 0, device 3, function 1, register 4. Without the enable bit reg is left untouched.
PciFunction* PciHost::selected(uint8_t* reg) {
  if (!(address_ & kEnable)) return nullptr;  // not a configuration cycle
  *reg = uint8_t(address_ & 0xFC);
  return find(uint8_t(address_ >> 16), uint8_t((address_ >> 11) & 0x1F), uint8_t((address_ >> 8) & 7));
}

// A cycle at 0xCFC + lane reaches register (address & 0xFC) + lane; bytes
// past the data window are not part of it (they read all ones).
uint32_t PciHost::data_read(uint32_t lane, unsigned size) {
  uint8_t reg = 0;
  PciFunction* f = selected(&reg);
  if (!f || lane > 3) return 0xFFFFFFFFu;
  // Clips the access to the window: 4 bytes at lane 2 become 2.
  unsigned n = size < 4 - lane ? size : 4 - lane;
  uint32_t v = f->read(uint8_t(reg + lane), n);
  // Fills the clipped upper bytes with ones. The guard also avoids a shift by 32, which is
  // undefined for a 32-bit value.
  if (n < 4) v |= 0xFFFFFFFFu << (8 * n);
  return v;
}

void PciHost::data_write(uint32_t lane, unsigned size, uint32_t value) {
  uint8_t reg = 0;
  PciFunction* f = selected(&reg);
  if (!f || lane > 3) return;
  unsigned n = size < 4 - lane ? size : 4 - lane;
  f->write(uint8_t(reg + lane), n, value);
}

}  // namespace sim
