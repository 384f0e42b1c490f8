// Fuzz target: endpoint 0 of the board's USB device, fed arbitrary
// transactions (SETUP packets of every request type, IN and OUT tokens with
// any data, bus resets, suspends, bulk packets) while the driver runs on the
// virtual board. Afterwards a fresh enumeration must succeed and data must
// flow both ways: nothing the host sends may wedge the control endpoint.
//
// The board is built once per process (building one costs more than an
// input's whole exchange); every input starts the driver afresh on it, as
// a new program start does: the device created and started (which resets
// the controller to its power-on state), the descriptor tables as the
// program loads them, a bus reset, and at the end the device closed.
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "lib/usb.h"
#include "lib/usb_desc.h"
#include "sim/board/board.h"
#include "sim/devices/udc.h"
#include "support/bus_driver.h"

namespace {

using qbx_fuzz::FuzzInput;
using sim::usb::Handshake;
using sim::usb::Pid;
using sim::usb::SetupPacket;
using usbtest::BusDriver;

constexpr int kMaxSteps = 48;

// The descriptor tables are writable (Set_Descriptor), and the board loads
// them afresh at every program start: each input starts from those.
struct Descriptors {
  usb_device_desc device;
  usb_config_set config;
  usb_string_desc strings[USB_STRING_COUNT];
};

const Descriptors& power_on_descriptors() {
  static const Descriptors d = [] {
    Descriptors s;
    std::memcpy(&s.device, &desc_Device, sizeof s.device);
    std::memcpy(&s.config, &desc_Config_Set, sizeof s.config);
    std::memcpy(s.strings, StringDescTable, sizeof s.strings);
    return s;
  }();
  return d;
}

void restore_descriptors() {
  const Descriptors& d = power_on_descriptors();
  std::memcpy(&desc_Device, &d.device, sizeof d.device);
  std::memcpy(&desc_Config_Set, &d.config, sizeof d.config);
  std::memcpy(StringDescTable, d.strings, sizeof d.strings);
}

SetupPacket setup_from(FuzzInput& in) {
  uint8_t b[8];
  for (uint8_t& v : b) v = in.u8();
  return SetupPacket::from(b);
}

// One step of the host's misbehaviour.
void step(FuzzInput& in, BusDriver& bus, sim::UsbDeviceController& udc) {
  switch (in.u8() % 9) {
    case 0: {  // a whole control transfer, OUT data of any length
      SetupPacket s = setup_from(in);
      auto data = in.take(in.u8() % 80);
      bus.control(s, std::vector<uint8_t>(data.begin(), data.end()));
      break;
    }
    case 1: {  // a bare SETUP, the stages left to later steps
      uint8_t b[8];
      for (uint8_t& v : b) v = in.u8();
      bus.setup_raw(b);
      break;
    }
    case 2: bus.in(in.u8() & 0x0F); break;
    case 3: {  // an OUT token with either toggle and up to 64 bytes
      uint8_t ep = in.u8();
      auto data = in.take(in.u8() % 65);
      bus.out(ep & 0x0F, ep & 0x80 ? Pid::kData1 : Pid::kData0, data);
      break;
    }
    case 4: bus.reset(); break;
    case 5: bus.run(sim::Nanos(in.u8()) * 100 * sim::kMicro); break;
    case 6:  // a suspend (no frames for 5 ms), then resume signalling
      bus.stop_frames();
      bus.run(5 * sim::kMilli);
      udc.resume();
      bus.start_frames();
      bus.run(sim::kMilli);
      break;
    case 7: {
      auto data = in.take(in.u8() % 65);
      bus.bulk_out(data);
      break;
    }
    default: bus.address = in.u8() & 0x7F; break;  // a host that lost track of the address
  }
}

// A host that enumerates the device from the start and moves a few bytes.
void check_fresh_enumeration(BusDriver& bus, usb_device* dev) {
  bus.reset();
  FUZZ_CHECK(usb_State(dev) == USB_STATE_DEFAULT, "a bus reset leaves the default state");
  FUZZ_CHECK(usb_QueryRxQueue(dev) == 0 && usb_QueryTxQueue(dev) == 0, "a bus reset empties both queues");
  auto dd = bus.control({0x80, sim::usb::kGetDescriptor, 0x0100, 0, 64});
  // The host may have rewritten the tables (Set_Descriptor): what they hold
  // is its business, but the requests are answered.
  FUZZ_CHECK(dd.ok(), "Get_Descriptor(device) at address 0 is answered");
  FUZZ_CHECK(bus.set_address(9), "Set_Address is answered");
  auto cd = bus.control({0x80, sim::usb::kGetDescriptor, 0x0200, 0, 9});
  FUZZ_CHECK(cd.ok(), "Get_Descriptor(configuration) is answered");
  FUZZ_CHECK(bus.control({0x00, sim::usb::kSetConfiguration, 1, 0, 0}).ok(), "Set_Configuration(1) is answered");
  FUZZ_CHECK(bus.control({0x21, sim::usb::kCdcSetLineCoding, 0, 0, 7}, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8}).ok(),
             "Set_Line_Coding is answered");
  FUZZ_CHECK(bus.control({0x21, sim::usb::kCdcSetControlLineState, 3, 0, 0}).ok(),
             "Set_Control_Line_State is answered");
  FUZZ_CHECK(usb_Ready(dev), "the port is ready after the host opened it");

  const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'};
  FUZZ_CHECK(bus.bulk_out(ping) == Handshake::kAck, "bulk OUT is taken");
  bus.run(sim::kMilli);
  std::vector<uint8_t> got;
  while (usb_QueryRxQueue(dev) > 0) got.push_back(uint8_t(usb_Read(dev)));
  FUZZ_CHECK(got == ping, "the bulk OUT bytes arrive whole and in order");

  uint8_t pong[] = {'p', 'o', 'n', 'g'};
  FUZZ_CHECK(usb_Send(dev, pong, 4) == 4, "usb_Send queues its bytes");
  bus.run(sim::kMilli);
  std::vector<uint8_t> back;
  for (int i = 0; i < 8 && back.size() < 4; ++i)
    if (auto p = bus.bulk_in()) back.insert(back.end(), p->begin(), p->end());
  FUZZ_CHECK(back == std::vector<uint8_t>(pong, pong + 4), "the sent bytes reach the host");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static sim::Board board;
  power_on_descriptors();
  restore_descriptors();
  sim::UsbDeviceController& udc = *board.udc();
  usb_device* dev = CreateUSBDevice();
  FUZZ_CHECK(dev != nullptr, "the device is created");
  usb_SetUSBPins(dev, 7, 0, 7, 1);
  FUZZ_CHECK(usb_Init(dev), "the device starts");
  {
    BusDriver bus(board.machine(), udc);
    bus.reset();
    FuzzInput in(data, size);
    for (int i = 0; i < kMaxSteps && !in.empty(); ++i) step(in, bus, udc);
    check_fresh_enumeration(bus, dev);
  }
  usb_Close(dev);
  return 0;
}
