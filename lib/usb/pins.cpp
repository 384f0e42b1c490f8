// The device's board lines: cable sense, bus switch and the RX/TX activity
// LEDs, all GPIO lines set up through the chip's GPIO configuration block.
#include <stdarg.h>
#include <stdio.h>

#include "io.h"
#include "usb_internal.h"

namespace {

void err_print(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

// South-bridge register 0x62: I/O base of the GPIO configuration block,
// bit 0 switches its decoding on.
constexpr uint8_t SB_GPIO_CONFIG_BASE = 0x62;
constexpr uint16_t SB_GPIO_DECODE = 0x0001;

// GPIO configuration block, offsets from its base.
constexpr uint16_t GPIO_CFG_ENABLE = 0;  // 32 bits: one enable bit per port
constexpr uint16_t gpio_cfg_data(unsigned p) { return (uint16_t)(4 + 4 * p); }  // 16: data register address
constexpr uint16_t gpio_cfg_dir(unsigned p) { return (uint16_t)(6 + 4 * p); }   // 16: direction register address
// Addresses given to a port whose address words are still 0.
constexpr uint16_t GPIO_DEFAULT_DATA = 0xF100;
constexpr uint16_t GPIO_DEFAULT_DIR = 0xF10A;

constexpr unsigned GPIO_MAX_PORTS = 32;  // enable bits of the block
constexpr unsigned GPIO_PINS = 8;        // bits of a port's data register

struct gpio_line {
  uint16_t data;  // data register port (0: not set up)
  uint16_t dir;   // direction register port (bit 1 = output)
  uint8_t pin;
};

enum line_use { LINE_INPUT, LINE_SWITCH, LINE_LED };

}  // namespace

// File-scope state. The handler switches LEDs and counts them down, so all
// of it is locked before the handler is installed.
static uint16_t gpio_config_addr;
static uint16_t usb_detect_data, usb_detect_dir;
static uint8_t usb_detect_pin;
static uint16_t usb_on_off_data, usb_on_off_dir;
static uint8_t usb_on_off_pin;
static uint16_t rx_led_data, rx_led_dir;
static uint8_t rx_led_pin;
static uint16_t tx_led_data, tx_led_dir;
static uint8_t tx_led_pin;
static volatile int rx_led_count, tx_led_count;

namespace {

uint8_t bit_of(uint8_t pin) { return (uint8_t)(1u << pin); }

// A line's register address from the block, assigned when still 0.
uint16_t line_address(uint16_t cfg_offset, uint16_t fallback) {
  uint16_t a = io_In16(NULL, (uint32_t)gpio_config_addr + cfg_offset);
  if (a == 0) {
    a = fallback;
    io_Out16(NULL, (uint32_t)gpio_config_addr + cfg_offset, a);
  }
  return a;
}

// Sets bit `pin` of an 8-bit register (read, modify, write); clear when !on.
void rmw_bit(uint16_t port, uint8_t pin, bool on) {
  uint8_t v = io_In8(NULL, port);
  v = on ? (uint8_t)(v | bit_of(pin)) : (uint8_t)(v & ~bit_of(pin));
  io_Out8(NULL, port, v);
}

// Common line set-up. A port or bit outside the block is refused: its
// enable bit and registers do not exist.
bool setup_line(uint8_t port, uint8_t pin, line_use use, gpio_line* out) {
  if (port >= GPIO_MAX_PORTS || pin >= GPIO_PINS) return false;
  uint32_t en = io_In32(NULL, (uint32_t)gpio_config_addr + GPIO_CFG_ENABLE);
  io_Out32(NULL, (uint32_t)gpio_config_addr + GPIO_CFG_ENABLE, en | (1u << port));
  out->data = line_address(gpio_cfg_data(port), (uint16_t)(GPIO_DEFAULT_DATA + port));
  out->dir = line_address(gpio_cfg_dir(port), (uint16_t)(GPIO_DEFAULT_DIR + port));
  out->pin = pin;
  switch (use) {
    case LINE_INPUT:
      rmw_bit(out->dir, pin, false);
      break;
    case LINE_SWITCH:
      rmw_bit(out->dir, pin, true);
      rmw_bit(out->data, pin, true);  // active low: the device stays off the bus
      break;
    case LINE_LED:
      rmw_bit(out->dir, pin, true);
      break;
  }
  return true;
}

}  // namespace

extern "C" {

bool set_gpio_config_addr(uint16_t default_base) {
  if (!io_Init()) {
    err_print("%s: Init IO lib error!!\n", "set_gpio_config_addr");
    return false;
  }
  uint16_t reg = kvx_NBSB_Read16(KVX_SB, SB_GPIO_CONFIG_BASE);
  gpio_config_addr = (uint16_t)(reg & ~SB_GPIO_DECODE);
  if (gpio_config_addr == 0) {
    gpio_config_addr = default_base;
    kvx_NBSB_Write16(KVX_SB, SB_GPIO_CONFIG_BASE, (uint16_t)(reg | (default_base & 0xFF00)));
  }
  reg = kvx_NBSB_Read16(KVX_SB, SB_GPIO_CONFIG_BASE);
  kvx_NBSB_Write16(KVX_SB, SB_GPIO_CONFIG_BASE, (uint16_t)(reg | SB_GPIO_DECODE));
  if (!io_Close()) err_print("%s: Close IO lib error!!\n", "set_gpio_config_addr");
  return true;
}

void set_pin_in(uint8_t port, uint8_t pin) {
  gpio_line l;
  if (!setup_line(port, pin, LINE_INPUT, &l)) return;
  usb_detect_data = l.data, usb_detect_dir = l.dir, usb_detect_pin = l.pin;
}

void set_pin_out(uint8_t port, uint8_t pin) {
  gpio_line l;
  if (!setup_line(port, pin, LINE_SWITCH, &l)) return;
  usb_on_off_data = l.data, usb_on_off_dir = l.dir, usb_on_off_pin = l.pin;
}

void set_rx_led(uint8_t port, uint8_t pin) {
  gpio_line l;
  if (!setup_line(port, pin, LINE_LED, &l)) return;
  rx_led_data = l.data, rx_led_dir = l.dir, rx_led_pin = l.pin;
}

void set_tx_led(uint8_t port, uint8_t pin) {
  gpio_line l;
  if (!setup_line(port, pin, LINE_LED, &l)) return;
  tx_led_data = l.data, tx_led_dir = l.dir, tx_led_pin = l.pin;
}

bool usb_SetUSBPins(usb_device* dev, int detect_port, int detect_pin, int onoff_port, int onoff_pin) {
  if (dev == NULL) {
    err_print("%s: USB device is null.\n", "usb_SetUSBPins");
    return false;
  }
  if (!set_gpio_config_addr(USB_GPIO_CONFIG_DEFAULT)) {
    err_print("%s: init USB-DEV DETECT and ONOFF pins fail.\n", "usb_SetUSBPins");
    return false;
  }
  if (detect_port < 0 || detect_port >= (int)GPIO_MAX_PORTS || detect_pin < 0 ||
      detect_pin >= (int)GPIO_PINS || onoff_port < 0 || onoff_port >= (int)GPIO_MAX_PORTS ||
      onoff_pin < 0 || onoff_pin >= (int)GPIO_PINS) {
    err_print("%s: no such GPIO pin.\n", "usb_SetUSBPins");
    return false;
  }
  set_pin_in((uint8_t)detect_port, (uint8_t)detect_pin);
  set_pin_out((uint8_t)onoff_port, (uint8_t)onoff_pin);
  return true;
}

// The bus switch is active low.
void USB_Connect(void) {
  if (usb_on_off_data == 0) return;
  io_DisableINT();
  rmw_bit(usb_on_off_data, usb_on_off_pin, false);
  io_RestoreINT();
}

void USB_Disconnect(void) {
  if (usb_on_off_data == 0) return;
  io_DisableINT();
  rmw_bit(usb_on_off_data, usb_on_off_pin, true);
  io_RestoreINT();
}
// Also called at interrupt time, just before a reset the host asked for
// (boot_request.cpp): the host sees the device leave at once.
void USB_Disconnect_end(void) {}

int USB_IsAttached(void) {
  if (usb_detect_data == 0) return 0;
  return (io_In8(NULL, usb_detect_data) >> usb_detect_pin) & 1;
}

// The LEDs are active low. They are switched from the interrupt handler as
// well as from task level, so each read-modify-write runs masked.
void RX_LED_ON(void) {
  if (rx_led_data == 0) return;
  io_DisableINT();
  rmw_bit(rx_led_data, rx_led_pin, false);
  rx_led_count = USB_LED_TICKS;
  io_RestoreINT();
}
void RX_LED_ON_end(void) {}

void RX_LED_OFF(void) {
  if (rx_led_data == 0) return;
  io_DisableINT();
  rmw_bit(rx_led_data, rx_led_pin, true);
  io_RestoreINT();
}
void RX_LED_OFF_end(void) {}

void TX_LED_ON(void) {
  if (tx_led_data == 0) return;
  io_DisableINT();
  rmw_bit(tx_led_data, tx_led_pin, false);
  tx_led_count = USB_LED_TICKS;
  io_RestoreINT();
}
void TX_LED_ON_end(void) {}

void TX_LED_OFF(void) {
  if (tx_led_data == 0) return;
  io_DisableINT();
  rmw_bit(tx_led_data, tx_led_pin, true);
  io_RestoreINT();
}
void TX_LED_OFF_end(void) {}

}  // extern "C"

// Frame tick: an LED goes off USB_LED_TICKS frames after it was last lit.
void usb_led_tick(void) {
  if (tx_led_count != 0 && --tx_led_count == 0) TX_LED_OFF();
  if (rx_led_count != 0 && --rx_led_count == 0) RX_LED_OFF();
}
void usb_led_tick_end(void) {}

void usb_lock_pins(void) {
  dpmi_LockData(&gpio_config_addr, sizeof gpio_config_addr);
  dpmi_LockData(&rx_led_data, sizeof rx_led_data);
  dpmi_LockData(&rx_led_pin, sizeof rx_led_pin);
  dpmi_LockData(&tx_led_data, sizeof tx_led_data);
  dpmi_LockData(&tx_led_pin, sizeof tx_led_pin);
  dpmi_LockData((void*)&rx_led_count, sizeof rx_led_count);
  dpmi_LockData((void*)&tx_led_count, sizeof tx_led_count);
  DPMI_LOCK_CODE(usb_led_tick);
  DPMI_LOCK_CODE(RX_LED_ON);
  DPMI_LOCK_CODE(RX_LED_OFF);
  DPMI_LOCK_CODE(TX_LED_ON);
  DPMI_LOCK_CODE(TX_LED_OFF);
  DPMI_LOCK_CODE(USB_Disconnect);
  dpmi_LockData(&usb_on_off_data, sizeof usb_on_off_data);
  dpmi_LockData(&usb_on_off_pin, sizeof usb_on_off_pin);
}
