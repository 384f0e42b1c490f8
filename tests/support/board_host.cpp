#include "board_host.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/usb_host/usb_host.h"

namespace robustness {

namespace fs = std::filesystem;

BoardHost::BoardHost(BootBoard& bb) : bb_(bb) {
  event_ = bb_.machine().schedule_in(kTick, [this] { tick(); });
}

BoardHost::~BoardHost() {
  if (event_) bb_.machine().cancel(event_);
}

void BoardHost::collect() {
  auto& pipe = bb_.host().pipe();
  if (pipe.available() == 0) return;
  Bytes got = pipe.read_all();
  received_.insert(received_.end(), got.begin(), got.end());
  last_rx_ = bb_.machine().now();
  arrivals_.emplace_back(received_.size(), last_rx_);
}

sim::Nanos BoardHost::arrival(size_t i) const {
  for (const auto& [count, when] : arrivals_)
    if (i < count) return when;
  return UINT64_MAX;
}

void BoardHost::tick() {
  event_ = 0;
  if (bb_.host().acm().bound()) ever_bound_ = true;
  collect();
  while (!steps_.empty() && steps_.front()()) {
    steps_.pop_front();
    ++step_no_;
  }
  if (bb_.machine().now() > deadline_)
    throw std::runtime_error("host script stuck at step " + std::to_string(step_no_));
  event_ = bb_.machine().schedule_in(kTick, [this] { tick(); });
}

BoardHost& BoardHost::connect() {
  steps_.push_back([this] {
    auto& h = bb_.host();
    if (!h.acm().bound()) return false;
    if (!h.pipe().is_open() && !h.pipe().open()) return false;
    // The line coding goes out only when it changes: alternate between two
    // rates (the upload tool's first) so that every open makes the board
    // ready.
    sim::usb::LineCoding c;
    c.rate = (++opens_ & 1) ? 115200 : 57600;
    h.pipe().set_line_coding(c);
    return true;
  });
  return *this;
}

BoardHost& BoardHost::send(Bytes bytes) {
  steps_.push_back([this, b = std::move(bytes)] {
    bb_.host().pipe().write(b);
    return true;
  });
  return *this;
}

BoardHost& BoardHost::send_cut(Bytes bytes, size_t offset, std::function<void()> fault) {
  if (offset > bytes.size()) offset = bytes.size();
  bytes.resize(offset);
  send(std::move(bytes));
  steps_.push_back([this] { return bb_.host().pipe().unsent() == 0; });
  return then(std::move(fault));
}

BoardHost& BoardHost::await(size_t total) {
  steps_.push_back([this, total] { return received_.size() >= total; });
  return *this;
}

BoardHost& BoardHost::idle(sim::Nanos quiet) {
  steps_.push_back([this, quiet] {
    sim::Nanos now = bb_.machine().now();
    if (bb_.host().pipe().unsent() != 0) {
      last_rx_ = now;
      return false;
    }
    return now - last_rx_ >= quiet;
  });
  return *this;
}

BoardHost& BoardHost::pause(sim::Nanos how_long) {
  auto until = std::make_shared<sim::Nanos>(0);
  steps_.push_back([this, until, how_long] {
    if (*until == 0) *until = bb_.machine().now() + how_long;
    return bb_.machine().now() >= *until;
  });
  return *this;
}

BoardHost& BoardHost::then(std::function<void()> fn) {
  steps_.push_back([fn = std::move(fn)] {
    fn();
    return true;
  });
  return *this;
}

BoardHost& BoardHost::bus_reset() {
  then([this] { bb_.host().core().reset_device(); });
  return connect();
}

BoardHost& BoardHost::suspend_resume(sim::Nanos suspended) {
  then([this] { bb_.host().core().suspend(); });
  pause(suspended);
  return then([this] { bb_.host().core().resume(); });
}

BoardHost& BoardHost::close_port() {
  return then([this] { bb_.host().pipe().close(); });
}

BoardHost& BoardHost::closed() {
  steps_.push_back([this] {
    auto& h = bb_.host();
    return !h.pipe().closing() && !h.acm().is_open() && h.acm().control_lines() == 0;
  });
  return *this;
}

BoardHost& BoardHost::unplug(sim::Nanos away) {
  then([this] { bb_.host().hc().plug(false); });
  pause(away);
  then([this] { bb_.host().hc().plug(true); });
  return connect();
}

// ---- scratch drive ------------------------------------------------------
namespace {
constexpr const char* kSentinel = "outside.txt";
const std::string kSentinelText = "this file lies beside the board's drive\n";
}  // namespace

ScratchDrive::ScratchDrive(const fs::path& parent) {
  std::string tmpl = ((parent.empty() ? fs::temp_directory_path() : parent) / "qbx-robust-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("no scratch folder");
  dir_ = tmpl;
  drive_ = dir_ / "drive";
  fs::create_directories(drive_);
  std::ofstream(dir_ / kSentinel) << kSentinelText;
}

ScratchDrive::~ScratchDrive() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void ScratchDrive::clear_drive() const {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(drive_, ec)) fs::remove_all(e.path(), ec);
}

void ScratchDrive::put(const std::string& name, const Bytes& data) const {
  std::ofstream out(drive_ / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

std::optional<Bytes> ScratchDrive::get(const std::string& name) const {
  std::ifstream in(drive_ / name, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

bool ScratchDrive::exists(const std::string& name) const { return fs::exists(drive_ / name); }

std::optional<std::string> ScratchDrive::outside_changed() const {
  std::ifstream in(dir_ / kSentinel);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text != kSentinelText) return "the file beside the drive changed";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string n = e.path().filename().string();
    if (n != "drive" && n != kSentinel && n != "drive.bios.rom") return "a new entry beside the drive: " + n;
  }
  return std::nullopt;
}

Bytes pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x = x * 1103515245u + 12345u;
    v = uint8_t(x >> 16);
  }
  return b;
}

}  // namespace robustness
