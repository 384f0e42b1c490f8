// Chip-level configuration of the on-chip UARTs: which UARTs a model has,
// where each one's base address, IRQ routing, clock-select and FIFO-depth
// bits live, which rates each clock setting gives, and claiming a UART for
// a driver with its configuration saved and restored.
#include <stdarg.h>
#include <stdio.h>

#include "io.h"
#include "kavrin.h"

extern "C" {
int kvx_uart_use[KVX_UART_SLOTS];
int kvx_uart_cnt;
uint32_t old_kvx_uart_config[KVX_UART_SLOTS];
uint8_t old_rc_ucfg[16];
uint8_t old_rb_turbo[16];
}

namespace {

void err_print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

// ---- south-bridge registers -------------------------------------------
constexpr uint8_t SB_UART0_CFG = 0x54;   // UART 0: bits 15..0 base, bit 16 HCS
constexpr uint8_t SB_UART0_CTRL = 0x53;  // UART 0: bits 3..0 IRQ code, bit 6 CS / turbo
constexpr uint8_t SB_UART1_CFG = 0xA0;   // UARTs 1..3 at 0xA0, 0xA4, 0xA8 (function 0),
                                         // 4..7 at the same offsets of function 1
constexpr uint8_t SB_UART8_CFG = 0xAC;   // UART 8 (function 0)
constexpr uint8_t SB_UART_BLOCK = 0x60;  // model 51: bits 15..1 block base, bit 0 decode enable
constexpr uint8_t SB_CLOCK = 0xC0;       // bit 31 SBCLK, shared by all UARTs

constexpr uint32_t SB_SBCLK = 0x80000000u;
constexpr uint16_t SB_BLOCK_ENABLE = 0x0001;

// Bits of a configuration word (UARTs 1..8 and the model-51 block).
constexpr uint32_t UCFG_BASE = 0x0000FFFFu;
constexpr unsigned UCFG_IRQ_SHIFT = 16;  // bits 19..16 IRQ routing code
constexpr uint32_t UCFG_HCS = 1u << 20;
constexpr uint32_t UCFG_FIFO32 = 1u << 21;  // model 51
constexpr uint32_t UCFG_CS = 1u << 22;      // turbo on model 23
constexpr uint32_t UCFG_ENABLE = 1u << 23;  // model 51

// UART 0's bits on models 21-23, 41, 42.
constexpr uint32_t UART0_HCS = 1u << 16;  // in register 0x54
constexpr uint8_t UART0_CS = 1u << 6;     // in byte register 0x53
constexpr uint8_t UART0_IRQ = 0x0F;       // in byte register 0x53

// IRQ of each 4-bit routing code; 0 is "not routed".
const int IRQ_route[16] = {0, 9, 3, 10, 4, 5, 7, 6, 1, 11, 0, 12, 0, 14, 0, 15};

uint32_t sb_Read(uint8_t offset) { return kvx_NBSB_Read(KVX_SB, offset); }
void sb_Write(uint8_t offset, uint32_t value) { kvx_NBSB_Write(KVX_SB, offset, value); }
uint32_t sb1_Read(uint8_t offset) { return kvx_NBSB_Read(KVX_SB1, offset); }
void sb1_Write(uint8_t offset, uint32_t value) { kvx_NBSB_Write(KVX_SB1, offset, value); }
void sb_Write8(uint8_t offset, uint8_t value) { kvx_NBSB_Write8(KVX_SB, offset, value); }
uint16_t sb_Read16(uint8_t offset) { return kvx_NBSB_Read16(KVX_SB, offset); }
void sb_Write16(uint8_t offset, uint16_t value) { kvx_NBSB_Write16(KVX_SB, offset, value); }
uint32_t io_inpdw(uint16_t port) { return io_In32(NULL, port); }
void io_outpdw(uint16_t port, uint32_t value) { io_Out32(NULL, port, value); }

// ---- models --------------------------------------------------------------
bool is_rb_model(int id) { return id == 21 || id == 22 || id == 23; }  // 4 UARTs
bool is_41_42(int id) { return id == 41 || id == 42; }                 // 9 UARTs
bool is_51(int id) { return id == 51; }                                // 10 UARTs

// True when n is a UART of this model.
bool valid_uart(int n) { return n >= 0 && n < kvx_uart_UARTsets(); }

// ---- configuration word of UARTs on the south bridge (21-23, 41, 42) ----
// UART 0's word is register 0x54; its IRQ code and CS bit are in 0x53.
uint32_t sb_uart_word(int n) {
  if (n == 0) return sb_Read(SB_UART0_CFG);
  if (n >= 1 && n <= 3) return sb_Read((uint8_t)(SB_UART1_CFG + 4 * (n - 1)));
  if (n >= 4 && n <= 7) return sb1_Read((uint8_t)(SB_UART1_CFG + 4 * (n - 4)));
  return sb_Read(SB_UART8_CFG);  // n == 8
}

void sb_uart_set_word(int n, uint32_t value) {
  if (n == 0)
    sb_Write(SB_UART0_CFG, value);
  else if (n >= 1 && n <= 3)
    sb_Write((uint8_t)(SB_UART1_CFG + 4 * (n - 1)), value);
  else if (n >= 4 && n <= 7)
    sb1_Write((uint8_t)(SB_UART1_CFG + 4 * (n - 4)), value);
  else
    sb_Write(SB_UART8_CFG, value);
}

// ---- configuration block of model 51 ---------------------------------------
// Every access first turns the block's decode on. A block base of 0 means
// the block was never placed: its words would lie over the DMA controller's
// ports, so nothing is read there (0, no UART) and nothing is written.
uint16_t block_port(int n) {
  uint16_t reg = sb_Read16(SB_UART_BLOCK);
  sb_Write16(SB_UART_BLOCK, (uint16_t)(reg | SB_BLOCK_ENABLE));
  uint16_t base = (uint16_t)(reg & ~SB_BLOCK_ENABLE);
  if (base == 0) return 0;
  return (uint16_t)(base + 4 * n);
}

uint32_t block_word(int n) {
  uint16_t port = block_port(n);
  return port ? io_inpdw(port) : 0;
}

void block_set_word(int n, uint32_t value) {
  uint16_t port = block_port(n);
  if (port) io_outpdw(port, value);
}

// The word holding UART n's base, routing and clock bits: the block word on
// model 51, the south-bridge register elsewhere; 0 for an index the model
// does not have.
uint32_t uart_word(int n) {
  if (!valid_uart(n)) return 0;
  return is_51(kvx_CpuID()) ? block_word(n) : sb_uart_word(n);
}

// Read-modify-write of one bit of UART n's word (models 41, 42 n >= 1, 51).
void set_word_bit(int n, uint32_t bit, int on) {
  if (is_51(kvx_CpuID())) {
    uint32_t w = block_word(n);
    block_set_word(n, on ? (w | bit) : (w & ~bit));
  } else {
    uint32_t w = sb_uart_word(n);
    sb_uart_set_word(n, on ? (w | bit) : (w & ~bit));
  }
}

// Clock mode -> (SBCLK, CS, HCS) on models 41, 42, 51; false for a mode
// that has none.
bool clock_mode_bits(int mode, int* sbclk, int* cs, int* hcs) {
  static const int table[5][3] = {{1, 1, 1}, {1, 1, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}};
  if (mode < 1 || mode > 5) return false;
  *sbclk = table[mode - 1][0];
  *cs = table[mode - 1][1];
  *hcs = table[mode - 1][2];
  return true;
}

// The turbo bit of model 23: UART 0 in byte register 0x53, UARTs 1..3 in
// their words.
void set_turbo(int n, int on) {
  if (n == 0) {
    uint8_t v = sb_Read8(SB_UART0_CTRL);
    sb_Write8(SB_UART0_CTRL, (uint8_t)(on ? (v | UART0_CS) : (v & ~UART0_CS)));
  } else if (n >= 1 && n <= 3) {
    uint8_t reg = (uint8_t)(SB_UART1_CFG + 4 * (n - 1));
    uint32_t w = sb_Read(reg);
    sb_Write(reg, on ? (w | UCFG_CS) : (w & ~UCFG_CS));
  }
}

}  // namespace

extern "C" {

int kvx_uart_UARTsets(void) {
  int id = kvx_CpuID();
  if (is_rb_model(id)) return 4;
  if (is_41_42(id)) return 9;
  if (is_51(id)) return 10;
  return -1;
}

bool kvx_uart_Init(int n, int clock_mode) {
  if (n < 0 || n >= kvx_uart_UARTsets()) {
    err_print("%s: There is no COM%d.\n", "kvx_uart_Init", n + 1);
    return false;
  }
  if (kvx_uart_use[n]) {
    err_print("%s: COM%d was already opened.\n", "kvx_uart_Init", n + 1);
    return false;
  }
  int id = kvx_CpuID();
  if (is_51(id) || is_41_42(id)) {
    int sbclk, cs, hcs;
    if (!clock_mode_bits(clock_mode, &sbclk, &cs, &hcs)) return false;
    // SBCLK is shared by every UART: it cannot change under an open port.
    if (kvx_uart_cnt > 0 && kvx_uart_GetSBCLK() != sbclk) return false;
    if (is_51(id)) {
      old_kvx_uart_config[n] = block_word(n);
    } else {
      old_kvx_uart_config[n] = sb_uart_word(n);
      if (n == 0) old_rc_ucfg[0] = sb_Read8(SB_UART0_CTRL);
    }
    kvx_uart_SetCLKMode(n, sbclk, cs, hcs);
  } else if (id == 23) {
    old_rb_turbo[n] = kvxrb_IsTurboMode(n) ? 1 : 0;
    if (clock_mode == 1)
      kvxrb_EnableTurboMode(n);
    else
      kvxrb_DisableTurboMode(n);
  } else if (id == 21 || id == 22) {
    // Nothing to configure: the clock is fixed.
  } else {
    return false;
  }
  kvx_uart_use[n] = 1;
  kvx_uart_cnt += 1;
  return true;
}

void kvx_uart_Close(int n) {
  if (!valid_uart(n) || !kvx_uart_use[n]) return;
  int id = kvx_CpuID();
  if (id == 23) {
    if (old_rb_turbo[n])
      kvxrb_EnableTurboMode(n);
    else
      kvxrb_DisableTurboMode(n);
  } else if (is_41_42(id)) {
    if (n == 0) sb_Write8(SB_UART0_CTRL, old_rc_ucfg[0]);
    sb_uart_set_word(n, old_kvx_uart_config[n]);
  } else if (is_51(id)) {
    block_set_word(n, old_kvx_uart_config[n]);
  } else if (id == 21 || id == 22) {
    // Nothing was changed.
  } else {
    return;
  }
  kvx_uart_use[n] = 0;
  if (kvx_uart_cnt > 0) kvx_uart_cnt -= 1;
}

uint16_t kvx_uart_GetBaseAddr(int n) {
  if (!valid_uart(n)) return 0;
  uint32_t w = uart_word(n);
  if (is_51(kvx_CpuID()) && !(w & UCFG_ENABLE)) return 0;
  return (uint16_t)(w & UCFG_BASE);
}

int kvx_uart_GetIRQ(int n) {
  if (!valid_uart(n)) return 0;
  unsigned code;
  if (n == 0 && !is_51(kvx_CpuID()))
    code = sb_Read8(SB_UART0_CTRL) & UART0_IRQ;
  else
    code = (uart_word(n) >> UCFG_IRQ_SHIFT) & 0x0F;
  return IRQ_route[code];
}

int kvx_uart_GetSBCLK(void) { return (sb_Read(SB_CLOCK) & SB_SBCLK) ? 1 : 0; }

void kvx_uart_SetSBCLK(int sbclk) {
  sb_Write(SB_CLOCK, ((uint32_t)(sbclk & 1) << 31) | (sb_Read(SB_CLOCK) & ~SB_SBCLK));
}

int kvx_uart_GetCS(int n) {
  int id = kvx_CpuID();
  if (!(is_41_42(id) || is_51(id)) || !valid_uart(n)) return 0;
  if (n == 0 && is_41_42(id)) return (sb_Read8(SB_UART0_CTRL) & UART0_CS) ? 1 : 0;
  return (uart_word(n) & UCFG_CS) ? 1 : 0;
}

int kvx_uart_GetHCS(int n) {
  int id = kvx_CpuID();
  if (!(is_41_42(id) || is_51(id)) || !valid_uart(n)) return 0;
  if (n == 0 && is_41_42(id)) return (sb_Read(SB_UART0_CFG) & UART0_HCS) ? 1 : 0;
  return (uart_word(n) & UCFG_HCS) ? 1 : 0;
}

void kvx_uart_SetCS(int n, int cs) {
  int id = kvx_CpuID();
  if (!(is_41_42(id) || is_51(id)) || !valid_uart(n)) return;
  if (n == 0 && is_41_42(id)) {
    uint8_t v = sb_Read8(SB_UART0_CTRL);
    sb_Write8(SB_UART0_CTRL, (uint8_t)(cs ? (v | UART0_CS) : (v & ~UART0_CS)));
  } else {
    set_word_bit(n, UCFG_CS, cs);
  }
}

void kvx_uart_SetHCS(int n, int hcs) {
  int id = kvx_CpuID();
  if (!(is_41_42(id) || is_51(id)) || !valid_uart(n)) return;
  if (n == 0 && is_41_42(id)) {
    uint32_t w = sb_Read(SB_UART0_CFG);
    sb_Write(SB_UART0_CFG, hcs ? (w | UART0_HCS) : (w & ~UART0_HCS));
  } else {
    set_word_bit(n, UCFG_HCS, hcs);
  }
}

void kvx_uart_SetCLKMode(int n, int sbclk, int cs, int hcs) {
  kvx_uart_SetSBCLK(sbclk);
  kvx_uart_SetCS(n, cs);
  kvx_uart_SetHCS(n, hcs);
}

void kvx_uart_SetFIFO32(int n) {
  if (is_51(kvx_CpuID()) && valid_uart(n)) set_word_bit(n, UCFG_FIFO32, 1);
}

void kvx_uart_SetFIFO16(int n) {
  if (is_51(kvx_CpuID()) && valid_uart(n)) set_word_bit(n, UCFG_FIFO32, 0);
}

uint32_t kvx_uart_MaxBPS(int n) {
  int id = kvx_CpuID();
  if (!valid_uart(n)) return 0;
  if (id == 21 || id == 22) return 115200;
  if (id == 23) return kvxrb_IsTurboMode(n) ? 1500000 : 115200;
  if (is_41_42(id) || is_51(id)) {
    int sbclk = kvx_uart_GetSBCLK(), cs = kvx_uart_GetCS(n), hcs = kvx_uart_GetHCS(n);
    if (sbclk && cs && hcs) return 6000000;
    if (sbclk && cs && !hcs) return 3000000;
    if (!sbclk && cs && !hcs) return 1500000;
    if (!cs && !hcs) return 115200;
    return 0;  // (0, 1, 1) and (x, 0, 1) select no clock
  }
  return 0;
}

bool kvxrb_IsTurboMode(int n) {
  if (n == 0) return (sb_Read8(SB_UART0_CTRL) & UART0_CS) != 0;
  if (n >= 1 && n <= 3) return (sb_Read((uint8_t)(SB_UART1_CFG + 4 * (n - 1))) & UCFG_CS) != 0;
  return true;
}

void kvxrb_EnableTurboMode(int n) { set_turbo(n, 1); }
void kvxrb_DisableTurboMode(int n) { set_turbo(n, 0); }

}  // extern "C"
