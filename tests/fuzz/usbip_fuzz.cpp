// Fuzz target: the USB/IP server in front of the real firmware, reached by
// clients over loopback TCP that send whatever the input says.
//
// The input is a program of steps (FuzzInput): open a connection, pick one,
// send an OP_REQ_DEVLIST, an OP_REQ_IMPORT, a CMD_SUBMIT or a CMD_UNLINK
// with header fields, lengths and buffers from the input (or plain bytes),
// each message split at points the input chooses with board time between
// the pieces, let the board run and read or not read the replies, drop a
// connection (closed, or reset) at any point. The board boots once per
// process; after every input all its connections are dropped. The server
// sleeps while it has nothing to do (the clients act only while the board
// stands), and the board's time runs from event to event.
//
// Properties: the server never crashes and never reads or writes outside a
// buffer (the sanitizers watch); once the input's clients are gone, a
// well-formed client lists the device, and after an input that had the
// device imported it also imports it and reads its device descriptor
// through a URB.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "lib/usb.h"
#include "lib/usb_desc.h"
#include "sim/board/board.h"
#include "sim/devices/udc.h"
#include "sim/usb_host/usb_types.h"
#include "sim/usbip/server.h"
#include "support/usbip_client.h"

namespace {

using namespace sim::usbip;
using qbx_fuzz::FuzzInput;

constexpr size_t kMaxClients = 4;
constexpr size_t kMaxSteps = 64;

// One client connection that sends what it is told and reads only when
// told.
class RawClient {
 public:
  RawClient(sim::Machine& m, uint16_t port) : m_(m), fd_(usbiptest::connect_loopback(port)) {}
  ~RawClient() { drop(false); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool open() const { return fd_ >= 0; }
  // Sends all of `bytes` unless the server stops taking them (it may
  // leave a client that does not read to fill its socket).
  void send(std::span<const uint8_t> bytes) {
    size_t done = 0;
    int stalls = 0;
    while (fd_ >= 0 && done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && ++stalls < 20) {
        m_.run_for(sim::kMilli);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // refused, reset, or the server has stopped reading
      }
    }
  }
  void read_all() {
    uint8_t chunk[16384];
    while (fd_ >= 0) {
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n <= 0) return;
    }
  }
  // `reset`: an abortive close (RST) instead of an orderly one.
  void drop(bool reset) {
    if (fd_ < 0) return;
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  sim::Machine& m_;
  int fd_ = -1;
};

class UsbipRig {
 public:
  UsbipRig() {
    dev_ = CreateUSBDevice();
    FUZZ_CHECK(dev_ && usb_SetUSBPins(dev_, 7, 0, 7, 1) && usb_Init(dev_), "the firmware starts its USB device");
    usb_SetTimeOut(dev_, 1000);
    server_ = std::make_unique<Server>(m_, *board_.udc(), Endpoint{"127.0.0.1", 0}, [](const std::string&) {});
    FUZZ_CHECK(server_->ok(), "the USB/IP server listens");
    // The clients act only while the board stands: the server need not
    // poll every frame while it has nothing to do.
    server_->sleep_when_idle(true);
    FUZZ_CHECK(wait_free(), "the device is ready for export after start-up");
  }
  ~UsbipRig() {
    server_.reset();
    usb_Close(dev_);
  }

  void run(FuzzInput& in) {
    const uint64_t imports_before = server_->imports();
    std::vector<std::unique_ptr<RawClient>> clients;
    size_t current = 0;
    for (size_t step = 0; step < kMaxSteps && !in.empty(); ++step) {
      const uint8_t op = in.u8();
      if (op % 8 == 0 || clients.empty()) {
        if (clients.size() < kMaxClients) {
          clients.push_back(std::make_unique<RawClient>(m_, server_->port()));
          current = clients.size() - 1;
        }
        if (op % 8 == 0) continue;
      }
      RawClient& c = *clients[current];
      switch (op % 8) {
        case 1: current = in.u8() % clients.size(); break;
        case 2: { auto raw = in.take(1 + in.u8()); send_split(c, std::vector<uint8_t>(raw.begin(), raw.end()), in); break; }
        case 3: send_split(c, devlist(in), in); break;
        case 4: send_split(c, import(in), in); break;
        case 5: send_split(c, submit(in), in); break;
        case 6: send_split(c, unlink(in), in); break;
        default: {
          const uint8_t what = in.u8();
          if (what & 1) c.read_all();
          run_board(sim::Nanos(what >> 2) * sim::kMilli);
          usb_FlushRxQueue(dev_);  // the firmware reads what the client wrote
          if ((what & 3) == 2) c.drop((what & 0x10) != 0);
          break;
        }
      }
    }
    m_.run_for(in.u8() % 4 * sim::kMilli);
    for (auto& c : clients) c->drop(in.u8() & 1);
    clients.clear();
    FUZZ_CHECK(wait_free(), "once its clients are gone the server has the device back, ready");
    // An input whose clients never had the device imported left the device
    // and the server's import state as they were (nothing but an import
    // reaches them), so a device list shows that the server still serves;
    // after an import the device was reset, driven and detached, and a
    // well-formed client imports it and reads it again.
    if (server_->imports() == imports_before)
      check_device_list();
    else
      check_well_formed_client();
  }

 private:
  // Sends `msg` in pieces whose sizes the input chooses, letting the board
  // run between them.
  void send_split(RawClient& c, const std::vector<uint8_t>& msg, FuzzInput& in) {
    size_t at = 0;
    while (at < msg.size() && c.open()) {
      const uint8_t cut = in.u8();
      size_t piece = cut < 128 ? msg.size() - at : 1 + cut % (msg.size() - at);
      c.send(std::span(msg).subspan(at, piece));
      at += piece;
      if (at < msg.size()) m_.run_for(sim::Nanos(cut & 3) * sim::kMilli / 2);
    }
  }

  uint32_t devid(FuzzInput& in) {
    const uint8_t k = in.u8();
    return k < 240 ? server_->device_port().devid() : uint32_t(k) << 24 | in.u16();
  }
  static uint16_t version(FuzzInput& in) {
    const uint8_t k = in.u8();
    return k < 248 ? kVersion : uint16_t(k << 8 | in.u8());
  }

  std::vector<uint8_t> devlist(FuzzInput& in) {
    std::vector<uint8_t> m;
    append_op_header(m, OpHeader{version(in), kOpReqDevlist, 0});
    return m;
  }
  std::vector<uint8_t> import(FuzzInput& in) {
    std::vector<uint8_t> m;
    const uint8_t k = in.u8();
    append_op_header(m, OpHeader{version(in), uint16_t(k < 240 ? kOpReqImport : 0x8000 | k), 0});
    std::array<uint8_t, kBusIdSize> busid{};
    if (k % 4 != 3) {
      std::memcpy(busid.data(), "1-1", 3);  // the device, or a bus id beside it
      if (k % 4 == 2) busid[2] = uint8_t('0' + in.u8() % 10);
    } else {
      auto raw = in.take(kBusIdSize);  // any bytes, maybe without a zero
      std::copy(raw.begin(), raw.end(), busid.begin());
    }
    m.insert(m.end(), busid.begin(), busid.end());
    return m;
  }
  std::vector<uint8_t> submit(FuzzInput& in) {
    Header h;
    h.command = in.u8() < 250 ? kCmdSubmit : in.u8();
    h.seqnum = in.u8();
    h.devid = devid(in);
    const uint8_t d = in.u8();
    h.direction = d < 250 ? d & 1 : d;
    h.ep = in.u8() % 18;
    h.transfer_flags = in.u8() < 200 ? 0 : uint32_t(in.u16()) << 16 | in.u16();
    static constexpr uint32_t kLengths[] = {0, 1, 7, 8, 18, 63, 64, 65, 128, 255, 1024, 4096, 65536, 1u << 20,
                                            (1u << 20) + 1, 0xFFFFFFFF};
    const uint8_t l = in.u8();
    h.transfer_buffer_length = l < 128 ? kLengths[l % std::size(kLengths)] : in.u16();
    const uint8_t p = in.u8();
    h.number_of_packets = p < 120 ? kNoIsoPackets : p < 240 ? 0 : p - 240u;
    h.interval = in.u8();
    auto setup = in.take(8);
    std::copy(setup.begin(), setup.end(), h.setup.begin());
    // The descriptor tables stay as they are: a SET_DESCRIPTOR from a
    // client rewrites what the next client is told (the control target
    // covers it).
    if (h.setup[1] == sim::usb::kSetDescriptor) h.setup[1] = sim::usb::kGetDescriptor;
    if (p & 1) {  // a control request whose wLength agrees with the buffer
      h.setup[6] = uint8_t(h.transfer_buffer_length);
      h.setup[7] = uint8_t(h.transfer_buffer_length >> 8);
    }
    // OUT data from the input, as much as there is: a short one is a
    // message cut off by the drop that follows.
    std::vector<uint8_t> data;
    if (h.direction == kUsbipDirOut && h.command == kCmdSubmit) {
      auto raw = in.take(std::min<size_t>(h.transfer_buffer_length, 4096));
      data.assign(raw.begin(), raw.end());
    }
    std::vector<uint8_t> m;
    append_header(m, h);
    m.insert(m.end(), data.begin(), data.end());
    return m;
  }
  std::vector<uint8_t> unlink(FuzzInput& in) {
    const uint32_t seq = in.u8();
    return cmd_unlink(seq, devid(in), in.u8());
  }

  // Lets the board run for `t`, or less once nothing can happen before a
  // client acts again: the server asleep (no socket with anything for it,
  // no reply waiting to go), no transfer queued at the port, no reset or
  // enumeration under way. What would be left are frames on an idle bus.
  void run_board(sim::Nanos t) {
    const sim::Nanos end = m_.now() + t;
    while (m_.now() < end) {
      m_.run_for(std::min(end - m_.now(), sim::kMilli));
      DevicePort& port = server_->device_port();
      if (server_->asleep() && port.settled() && port.hc().idle()) return;
    }
  }

  // No importer, and the device back on the server's port and enumerated.
  // The board runs in steps of a frame, or up to the next event when that
  // is later: a debounce or a reset passes in one step.
  bool wait_free() {
    const sim::Nanos end = m_.now() + 5 * sim::kSecond;
    for (;;) {
      usb_FlushRxQueue(dev_);
      if (!server_->imported() && server_->device_port().ready()) return true;
      if (m_.now() >= end) return false;
      m_.run_for(std::min(std::max(m_.next_event_or(sim::kMilli), m_.now() + sim::kMilli), end) - m_.now());
    }
  }

  void check_device_list() {
    usbiptest::Client c(m_, server_->port());
    auto list = c.devlist();
    auto le16 = [](const usb_le16& v) { return uint16_t(v[0] | v[1] << 8); };
    if (!list || list->size() != 1)
      std::fprintf(stderr, "devlist: %s, %zu devices, port ready %d, connections %zu, client %d, asleep %d\n",
                   list ? "replied" : "no reply", list ? list->size() : 0, int(server_->device_port().ready()),
                   server_->connections(), int(c.connected()), int(server_->asleep()));
    FUZZ_CHECK(list && list->size() == 1 && (*list)[0].busid == "1-1" &&
                   (*list)[0].idVendor == le16(desc_Device.idVendor) &&
                   (*list)[0].idProduct == le16(desc_Device.idProduct),
               "a device list names the device");
  }

  void check_well_formed_client() {
    check_device_list();
    usbiptest::Client c(m_, server_->port());
    auto r = c.import("1-1");
    if (!(r && r->status == kOpStatusOk && r->device)) {
      std::fprintf(stderr, "import: %s, status %u, imported %d, port ready %d, connections %zu, client %d\n",
                   r ? "replied" : "no reply", r ? unsigned(r->status) : 0u, int(server_->imported()),
                   int(server_->device_port().ready()), server_->connections(), int(c.connected()));
      qbx_fuzz::violated("a well-formed client imports the device");
    }
    const uint8_t get_device[8] = {0x80, sim::usb::kGetDescriptor, 0, sim::usb::kDescDevice, 0, 0, 18, 0};
    c.submit_control(get_device);
    auto d = c.reply(true);
    FUZZ_CHECK(d && d->header.command == kRetSubmit && d->header.status() == 0 &&
                   d->data.size() == sizeof desc_Device && std::memcmp(d->data.data(), &desc_Device, 18) == 0,
               "the imported device answers GET_DESCRIPTOR with its device descriptor");
    c.close();
    FUZZ_CHECK(wait_free(), "after the well-formed client the device is ready again");
  }

  sim::Board board_;
  sim::Machine& m_ = board_.machine();
  usb_device* dev_ = nullptr;
  std::unique_ptr<Server> server_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static UsbipRig rig;
  FuzzInput in(data, size);
  rig.run(in);
  return 0;
}
