// The SoC's bridge functions, opened once at start-up, and the model code
// read from the north bridge's signature register.
#include <stdarg.h>
#include <stdio.h>

#include "io_internal.h"

static void err_print(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vfprintf(stderr, fmt, args);
  va_end(args);
  fflush(stderr);
}

#define NB_REG_REVISION 0x08
#define SB_REG_REVISION 0x08
#define NB_REG_SIGNATURE 0x90 /* four ASCII characters, the first in the lowest byte */
#define DEV12_ID_ZUL21 0x101017F3u

#define SIGNATURE(a, b, c, d) ((uint32_t)(a) | (uint32_t)(b) << 8 | (uint32_t)(c) << 16 | (uint32_t)(d) << 24)

static PCI_BASE_t* KVX_pciDev[KVX_DEV_COUNT];
static int KVX_cpuID = 0;

// An index outside the table is treated like a function that is not open.
static PCI_BASE_t* device_at(int index) {
  if (index < 0 || index >= KVX_DEV_COUNT) return NULL;
  return KVX_pciDev[index];
}

static int zul2_model(void) {
  uint8_t north = pci_In8(KVX_pciDev[KVX_NB], NB_REG_REVISION);
  uint8_t south = pci_In8(KVX_pciDev[KVX_SB], SB_REG_REVISION);
  bool dev12_match = pci_In32(KVX_pciDev[KVX_DEV12], 0x00) == DEV12_ID_ZUL21;
  if (north == 1 && south == 1 && dev12_match) return 21;
  if (north == 1 && south == 2 && !dev12_match) return 22;
  if (north == 2 && south == 2 && !dev12_match) return 23;
  return 20;
}

int get_cpuid(void) {
  static const struct {
    uint32_t signature;
    int code;
  } models[] = {
      {SIGNATURE('Z', 'U', 'L', '1'), 11}, {SIGNATURE('Z', 'U', 'L', '2'), 20}, {SIGNATURE('Z', 'U', 'L', '3'), 31},
      {SIGNATURE('Z', 'U', 'L', '4'), 41}, {SIGNATURE('Z', 'U', 'L', '5'), 32}, {SIGNATURE('Z', 'U', 'L', '6'), 42},
      {SIGNATURE('Z', 'U', 'L', '7'), 51},
  };
  uint32_t signature = pci_In32(KVX_pciDev[KVX_NB], NB_REG_SIGNATURE);
  for (const auto& m : models) {
    if (m.signature != signature) continue;
    return m.code == 20 ? zul2_model() : m.code;
  }
  return 0;
}

static void free_all(void) {
  for (int i = 0; i < KVX_DEV_COUNT; ++i) {
    pci_Free(KVX_pciDev[i]);
    KVX_pciDev[i] = NULL;
  }
}

extern "C" {

bool init_kvx(void) {
  for (int i = 0; i < KVX_DEV_COUNT; ++i) KVX_pciDev[i] = NULL;
  bool ok = true;
  KVX_pciDev[KVX_NB] = pci_Alloc(0, 0, 0);
  KVX_pciDev[KVX_SB] = pci_Alloc(0, 7, 0);
  KVX_pciDev[KVX_DEV12] = pci_Alloc(0, 12, 0);
  if (KVX_pciDev[KVX_NB] == NULL || KVX_pciDev[KVX_SB] == NULL || KVX_pciDev[KVX_DEV12] == NULL) ok = false;
  if (ok) {
    KVX_cpuID = get_cpuid();
    if (KVX_cpuID == 0) ok = false;
  }
  if (ok && KVX_cpuID != 11) {
    KVX_pciDev[KVX_NB1] = pci_Alloc(0, 0, 1);
    if (KVX_pciDev[KVX_NB1] == NULL) ok = false;
  }
  if (ok && (KVX_cpuID == 51 || KVX_cpuID == 41 || KVX_cpuID == 42)) {
    KVX_pciDev[KVX_SB1] = pci_Alloc(0, 7, 1);
    if (KVX_pciDev[KVX_SB1] == NULL) ok = false;
  }
  if (ok) return true;
  free_all();
  // The system is not up: no model code is reported for it.
  KVX_cpuID = 0;
  err_print("%s: fail to setup system PCI devices!\n", "init_kvx");
  return false;
}

bool close_kvx(void) {
  free_all();
  KVX_cpuID = 0;
  return true;
}

int kvx_CpuID(void) { return KVX_cpuID; }

uint32_t kvx_NBSB_Read(int index, uint8_t offset) {
  PCI_BASE_t* d = device_at(index);
  return d != NULL ? pci_In32(d, offset) : 0xFFFFFFFFu;
}

uint16_t kvx_NBSB_Read16(int index, uint8_t offset) {
  PCI_BASE_t* d = device_at(index);
  return d != NULL ? pci_In16(d, offset) : (uint16_t)0xFFFF;
}

uint8_t kvx_NBSB_Read8(int index, uint8_t offset) {
  PCI_BASE_t* d = device_at(index);
  return d != NULL ? pci_In8(d, offset) : (uint8_t)0xFF;
}

void kvx_NBSB_Write(int index, uint8_t offset, uint32_t value) {
  PCI_BASE_t* d = device_at(index);
  if (d != NULL) pci_Out32(d, offset, value);
}

void kvx_NBSB_Write16(int index, uint8_t offset, uint16_t value) {
  PCI_BASE_t* d = device_at(index);
  if (d != NULL) pci_Out16(d, offset, value);
}

void kvx_NBSB_Write8(int index, uint8_t offset, uint8_t value) {
  PCI_BASE_t* d = device_at(index);
  if (d != NULL) pci_Out8(d, offset, value);
}

uint32_t nb_Read(uint8_t offset) { return kvx_NBSB_Read(KVX_NB, offset); }
uint8_t nb_Read8(uint8_t offset) { return kvx_NBSB_Read8(KVX_NB, offset); }
uint8_t sb_Read8(uint8_t offset) { return kvx_NBSB_Read8(KVX_SB, offset); }

}  // extern "C"
