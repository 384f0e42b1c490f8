// On-chip PCI functions of the QM model: where the USB device controller and
// the CAN controller decode, and which interrupt line each one drives.
#include "kavrin.h"

#include <stddef.h>

#include "io.h"

namespace {

// PCI configuration registers used here (type 0 header).
constexpr uint8_t PCI_COMMAND      = 0x04;  // command register, 16 bits
constexpr uint8_t PCI_COMMAND_HI   = 0x05;  // its high byte
constexpr uint8_t PCI_BAR0         = 0x10;
constexpr uint8_t PCI_BAR1         = 0x14;
constexpr uint8_t PCI_INTERRUPT_LINE = 0x3C;

constexpr uint16_t PCI_CMD_IO      = 0x0001;  // I/O space enable
constexpr uint16_t PCI_CMD_MEMORY  = 0x0002;  // memory space enable
constexpr uint8_t  PCI_CMD_MASTER  = 0x04;    // bus master enable (low byte)
constexpr uint8_t  PCI_CMD_HI_SERR = 0x01;    // SERR# enable (bit 8, high byte)

// The register blocks are 128-byte aligned: the low 7 bits of a BAR carry
// its type bits, never address bits.
constexpr uint32_t KVX_BAR_MASK = 0xFFFFFF80u;

// Opens bus 0 / device / function 0 on the QM model only; NULL elsewhere.
PCI_BASE_t* open_function(uint8_t device) {
  if (kvx_CpuID() != KVX_QM_CPUID) return NULL;
  return pci_Alloc(0, device, 0);
}

// The CAN block needs both of its decoders on: registers are reached
// through memory and I/O space alike.
void enable_can_decoding(PCI_BASE_t* pci) {
  uint16_t cmd = pci_In16(pci, PCI_COMMAND);
  pci_Out16(pci, PCI_COMMAND, (uint16_t)(cmd | PCI_CMD_IO | PCI_CMD_MEMORY));
}

}  // namespace

extern "C" {

uint16_t kvx_GetUSBDevAddr(void) {
  uint16_t base = 0;
  PCI_BASE_t* pci = open_function(KVX_USBDEV_PCI_DEV);
  if (pci != NULL) {
    base = (uint16_t)(pci_In32(pci, PCI_BAR0) & KVX_BAR_MASK);
    // The controller fetches and stores its packets by bus-master DMA.
    pci_Out8(pci, PCI_COMMAND, (uint8_t)(PCI_CMD_IO | PCI_CMD_MASTER));
    pci_Out8(pci, PCI_COMMAND_HI, PCI_CMD_HI_SERR);
  }
  pci_Free(pci);
  return base;
}

int kvx_GetUSBDevIRQ(void) {
  int irq = 0;
  PCI_BASE_t* pci = open_function(KVX_USBDEV_PCI_DEV);
  if (pci != NULL) irq = pci_In16(pci, PCI_INTERRUPT_LINE) & 0xFF;
  pci_Free(pci);
  return irq;
}

uint32_t kvx_GetCANBusMMIOAddr(void) {
  uint32_t base = 0;
  PCI_BASE_t* pci = open_function(KVX_CANBUS_PCI_DEV);
  if (pci != NULL) {
    base = pci_In32(pci, PCI_BAR0) & KVX_BAR_MASK;
    enable_can_decoding(pci);
  }
  pci_Free(pci);
  return base;
}

uint16_t kvx_GetCANBusIOAddr(void) {
  uint16_t base = 0;
  PCI_BASE_t* pci = open_function(KVX_CANBUS_PCI_DEV);
  if (pci != NULL) {
    base = (uint16_t)(pci_In32(pci, PCI_BAR1) & KVX_BAR_MASK);
    enable_can_decoding(pci);
  }
  pci_Free(pci);
  return base;
}

int kvx_GetCANBusIRQ(void) {
  int irq = 0;
  PCI_BASE_t* pci = open_function(KVX_CANBUS_PCI_DEV);
  if (pci != NULL) irq = pci_In8(pci, PCI_INTERRUPT_LINE);
  pci_Free(pci);
  return irq;
}

}  // extern "C"
