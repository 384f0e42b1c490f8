/*
 * Creates the chip's PCI functions from a model's preset and keeps pointers to them for the other
 * device models. Identity values go in as each function is added; the south bridge registers that
 * software programs are then made writable. follow_base() turns a write of a base register into a
 * callback with the address and the enable bit already separated.
 */
#include "soc_bridges.h"

namespace sim {

// Class codes: host bridge, ISA bridge, other bridge.
constexpr uint32_t kClassHostBridge = 0x060000;
constexpr uint32_t kClassIsaBridge = 0x060100;
constexpr uint32_t kClassOtherBridge = 0x068000;

SocBridges::SocBridges(PciHost& pci, const Preset& p) {
  // Device IDs: 0x60nn north bridge, 0x61nn south bridge (nn the model
  // code), 0x0800 added for the second function.
  uint16_t nb_device = uint16_t(0x6000 + p.model);
  // The model code is added as a plain number, not as decimal digits: model 51 (0x33) gets device
  // ID 0x6033 here and 0x6833 on function 1.
  nb_ = &pci.add(kNorthBridgeDev, 0, kSocVendor, nb_device, p.nb_revision, kClassHostBridge);
  nb_->set(NB_SIGNATURE, 4,
           uint32_t(uint8_t(p.signature[0])) | uint32_t(uint8_t(p.signature[1])) << 8 |
               uint32_t(uint8_t(p.signature[2])) << 16 | uint32_t(uint8_t(p.signature[3])) << 24);
  if (p.nb_function1)
    nb1_ = &pci.add(kNorthBridgeDev, 1, kSocVendor, uint16_t(nb_device | 0x0800), p.nb_revision,
                    kClassOtherBridge);

  uint16_t sb_device = uint16_t(0x6100 + p.model);
  sb_ = &pci.add(kSouthBridgeDev, 0, kSocVendor, sb_device, p.sb_revision, kClassIsaBridge);
  sb_->writable(SB_UART0_ROUTE, 1, 0);
  sb_->writable(SB_UART0_CONFIG, 4, 0);
  sb_->writable(SB_UART_BLOCK, 2, 0);
  sb_->writable(SB_GPIO_BASE, 2, 0);
  sb_->writable(SB_CROSSBAR_BASE, 2, 0);
  sb_->writable(SB_UART_CONFIG, 16, 0);
  sb_->writable(SB_CLOCK, 4, 0);
  if (p.sb_function1) {
    sb1_ = &pci.add(kSouthBridgeDev, 1, kSocVendor, uint16_t(sb_device | 0x0800), p.sb_revision,
                    kClassIsaBridge);
    sb1_->writable(SB_UART_CONFIG, 16, 0);
  }

  // The preset holds the whole ID register, so 0x101017F3 splits into vendor 0x17F3 and device
  // 0x1010.
  dev12_ = &pci.add(kDev12, 0, uint16_t(p.dev12_id), uint16_t(p.dev12_id >> 16), 1, kClassOtherBridge);
}

void SocBridges::follow_base(uint8_t reg, std::function<void(uint16_t, bool)> fn) {
  sb_->observe(reg, 2, [fn = std::move(fn)](uint32_t v) { fn(uint16_t(v & ~1u), (v & 1) != 0); });
}

}  // namespace sim
