// qbx-board-info: powers up a virtual board of the chosen model and prints
// what a program finds on it, reading PCI configuration space through ports
// 0xCF8/0xCFC the way the firmware does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/board/board.h"
#include "sim/devices/presets.h"

namespace {

void usage(std::FILE* to) {
  std::fprintf(to,
               "usage: qbx-board-info [--model CODE] [--ram MIB]\n"
               "  --model CODE  SoC model: 11, 20-23, 31, 32, 41, 42, 51 (default 51)\n"
               "  --ram MIB     installed RAM in MiB (default 32)\n");
}

// Accepts only a whole decimal number within lo to hi: "12x" stops at the x and is refused, as is
// empty text. *out is written only on success.
bool number(const char* text, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!*text || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

uint32_t cfg_read(sim::Machine& m, int dev, int fn, int reg) {
  // Bit 31 enables the configuration cycle, and the address must be written before the data port
  // is read. Device 3, function 1, register 0x3C gives 0x8000193C. The mask keeps the register on
  // a dword boundary.
  m.port_write(0xCF8, 4, 0x80000000u | dev << 11 | fn << 8 | (reg & 0xFC));
  return m.port_read(0xCFC, 4);
}

void list_function(sim::Machine& m, int dev, int fn, uint32_t id) {
  uint32_t class_rev = cfg_read(m, dev, fn, 0x08);
  std::printf("pci 00:%02X.%X  %04X:%04X  class %06X  rev %02X", dev, fn, id & 0xFFFF, id >> 16, class_rev >> 8,
              class_rev & 0xFF);
  for (int bar = 0; bar < 6; ++bar) {
    uint32_t v = cfg_read(m, dev, fn, 0x10 + 4 * bar);
    if (v == 0) continue;
    // Bit 0 tells an I/O BAR from a memory one, and the low flag bits are masked off the address:
    // 0xD001 prints as I/O 0xD000.
    if (v & 1)
      std::printf("  BAR%d I/O 0x%04X", bar, v & ~3u);
    else
      std::printf("  BAR%d memory 0x%08X", bar, v & ~0xFu);
  }
  uint32_t irq = cfg_read(m, dev, fn, 0x3C);
  // Byte 1 is the interrupt pin; 0 means the function uses none, so the line number in byte 0 is
  // not printed.
  if ((irq >> 8 & 0xFF) != 0) std::printf("  IRQ %u", irq & 0xFF);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  sim::BoardConfig config;
  for (int i = 1; i < argc; ++i) {
    long v = 0;
    if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
      usage(stdout);
      return 0;
    } else if (!std::strcmp(argv[i], "--model") && i + 1 < argc) {
      // number() runs first and fills v for the preset lookup. An option given last, without a
      // value, fails the i + 1 test and ends in the usage text.
      if (!number(argv[++i], 0, 99, &v) || !sim::find_preset(int(v))) {
        std::fprintf(stderr, "qbx-board-info: there is no SoC model %s\n", argv[i]);
        return 2;
      }
      config.model = int(v);
    } else if (!std::strcmp(argv[i], "--ram") && i + 1 < argc) {
      if (!number(argv[++i], 2, 4095, &v)) {
        std::fprintf(stderr, "qbx-board-info: RAM must be 2 to 4095 MiB, not %s\n", argv[i]);
        return 2;
      }
      config.ram_mib = uint32_t(v);
    } else {
      usage(stderr);
      return 2;
    }
  }

  sim::Board board(config);
  sim::Machine& m = board.machine();
  uint32_t sig = cfg_read(m, 0, 0, 0x90);
  // The register's low byte is the first character, and the fifth element ends the string.
  char text[5] = {char(sig), char(sig >> 8), char(sig >> 16), char(sig >> 24), 0};
  std::printf("board: model %d, signature \"%s\", %u MiB RAM\n", board.preset().model, text, config.ram_mib);

  // Bus 0, as a scan does: the other functions of a device only when
  // function 0 says it has more than one.
  for (int dev = 0; dev < 32; ++dev) {
    for (int fn = 0; fn < 8; ++fn) {
      uint32_t id = cfg_read(m, dev, fn, 0x00);
      // All ones means that no function answers. Without function 0 the whole device is skipped,
      // but a gap among the higher functions does not end the scan.
      if (id == 0xFFFFFFFFu) {
        if (fn == 0) break;
        continue;
      }
      list_function(m, dev, fn, id);
      // The header type is byte 2 of this dword, and its bit 7 marks a multi-function device.
      if (fn == 0 && !(cfg_read(m, dev, 0, 0x0C) >> 16 & 0x80)) break;
    }
  }
  return 0;
}
