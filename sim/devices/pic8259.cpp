#include "pic8259.h"

namespace sim {

// ------------------------------------------------------------ one chip ---
// ICW1 (A0 = 0, bit 4 set)
constexpr uint8_t ICW1_IC4 = 0x01;   // ICW4 follows
constexpr uint8_t ICW1_SNGL = 0x02;  // single chip, no ICW3
constexpr uint8_t ICW1_LTIM = 0x08;  // level-triggered inputs
constexpr uint8_t ICW1_INIT = 0x10;
// ICW4
constexpr uint8_t ICW4_AEOI = 0x02;  // automatic end of interrupt
constexpr uint8_t ICW4_SFNM = 0x10;  // special fully nested mode
// OCW3 (A0 = 0, bits 4:3 = 01)
constexpr uint8_t OCW3_SEL = 0x08;
constexpr uint8_t OCW3_RIS = 0x01;   // with RR: read ISR instead of IRR
constexpr uint8_t OCW3_RR = 0x02;    // read register command
constexpr uint8_t OCW3_P = 0x04;     // poll command
constexpr uint8_t OCW3_SMM = 0x20;   // with ESMM: special mask mode on
constexpr uint8_t OCW3_ESMM = 0x40;
// OCW2 commands (bits 7:5)
enum Ocw2 : uint8_t {
  kRotateAeoiClear = 0,
  kNonSpecificEoi = 1,
  kNop = 2,
  kSpecificEoi = 3,
  kRotateAeoiSet = 4,
  kRotateNonSpecificEoi = 5,
  kSetPriority = 6,
  kRotateSpecificEoi = 7,
};

int Pic8259::priority_of(uint8_t mask) const {
  if (!mask) return -1;
  // Rotate so that the line of highest priority (the one after the lowest)
  // is bit 0; the first set bit is then the answer.
  const unsigned first = (lowest_ + 1u) & 7u;
  const unsigned rotated = ((unsigned(mask) >> first) | (unsigned(mask) << (8 - first))) & 0xFFu;
  return int((unsigned(__builtin_ctz(rotated)) + first) & 7u);
}

int Pic8259::pending_line() const {
  uint8_t req = irr_ & ~imr_;
  int line = priority_of(req);
  if (line < 0) return -1;
  uint8_t blocking = isr_;
  if (special_mask_) blocking &= ~imr_;          // masked lines in service don't block
  if (sfnm_ && master_) blocking &= ~icw3_;       // a slave may nest on its own cascade line
  int busy = priority_of(blocking);
  if (busy >= 0) {
    int rank_busy = (busy - lowest_ - 1) & 7, rank_line = (line - lowest_ - 1) & 7;
    if (rank_busy <= rank_line) return -1;
  }
  return line;
}

bool Pic8259::compute_output() const { return init_step_ == 0 && ready_ && pending_line() >= 0; }

// Every change of the inputs or registers ends here: the output is
// evaluated once per change, not at every look at it.
void Pic8259::update() {
  bool o = compute_output();
  if (o != out_) {
    out_ = o;
    if (output_) output_(o);
  }
}

void Pic8259::set_input(int line, bool level) {
  uint8_t bit = uint8_t(1u << (line & 7));
  bool was = input_ & bit;
  bool level_sensed = ltim_ || (level_mask_ & bit);
  if (level) {
    input_ |= bit;
    if (!was || level_sensed) irr_ |= bit;
  } else {
    input_ &= ~bit;
    // The request latch follows the input: a request that goes away before
    // it is acknowledged is lost (an acknowledge then finds nothing).
    irr_ &= ~bit;
  }
  update();
}

void Pic8259::set_level_mask(uint8_t mask) {
  level_mask_ = mask;
  irr_ |= input_ & (ltim_ ? 0xFF : level_mask_);
  update();
}

int Pic8259::acknowledge() {
  int line = pending_line();
  if (line < 0 || !compute_output()) return -1;
  uint8_t bit = uint8_t(1u << line);
  if (!(ltim_ || (level_mask_ & bit))) irr_ &= ~bit;  // the edge has been taken
  if (auto_eoi_) {
    if (rotate_on_aeoi_) lowest_ = uint8_t(line);
  } else {
    isr_ |= bit;
  }
  update();
  return line;
}

void Pic8259::eoi(int line, bool rotate) {
  if (line < 0) return;
  isr_ &= ~(1u << line);
  if (rotate) lowest_ = uint8_t(line);
}

void Pic8259::write(uint32_t offset, uint8_t value) {
  if ((offset & 1) == 0) {
    if (value & ICW1_INIT) {
      // Initialisation resets the mask, the in-service bits, the edge sense
      // (a line already high must rise again), the priority and OCW3 state.
      init_step_ = 2;
      need_icw4_ = value & ICW1_IC4;
      single_ = value & ICW1_SNGL;
      ltim_ = value & ICW1_LTIM;
      ready_ = false;
      imr_ = 0;
      isr_ = 0;
      irr_ = input_ & (ltim_ ? 0xFF : level_mask_);
      lowest_ = 7;
      auto_eoi_ = rotate_on_aeoi_ = sfnm_ = false;
      read_isr_ = poll_ = special_mask_ = false;
    } else if (value & OCW3_SEL) {
      if (value & OCW3_P) poll_ = true;
      if (value & OCW3_RR) read_isr_ = value & OCW3_RIS;
      if (value & OCW3_ESMM) special_mask_ = value & OCW3_SMM;
    } else {
      int l = value & 7;
      switch (value >> 5) {
        case kNonSpecificEoi: eoi(priority_of(isr_), false); break;
        case kSpecificEoi: eoi(l, false); break;
        case kRotateNonSpecificEoi: eoi(priority_of(isr_), true); break;
        case kRotateSpecificEoi: eoi(l, true); break;
        case kSetPriority: lowest_ = uint8_t(l); break;
        case kRotateAeoiSet: rotate_on_aeoi_ = true; break;
        case kRotateAeoiClear: rotate_on_aeoi_ = false; break;
        case kNop: break;
      }
    }
  } else {
    switch (init_step_) {
      case 2:
        icw2_ = value;
        init_step_ = single_ ? (need_icw4_ ? 4 : 0) : 3;
        break;
      case 3:
        icw3_ = value;
        init_step_ = need_icw4_ ? 4 : 0;
        break;
      case 4:
        auto_eoi_ = value & ICW4_AEOI;
        sfnm_ = value & ICW4_SFNM;
        init_step_ = 0;
        break;
      default:
        imr_ = value;  // OCW1
        break;
    }
    if (init_step_ == 0) ready_ = true;
  }
  update();
}

uint8_t Pic8259::read(uint32_t offset) {
  if (poll_) {
    // A read after the poll command is the acknowledge: bit 7 says whether
    // a line was put in service, bits 2:0 which.
    poll_ = false;
    int line = acknowledge();
    return line >= 0 ? uint8_t(0x80 | line) : 0;
  }
  if (offset & 1) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic8259::bios_init(uint8_t base, uint8_t icw3, uint8_t imr) {
  write(0, ICW1_INIT | ICW1_IC4);
  write(1, base);
  write(1, icw3);
  write(1, 0x01);  // 8086 mode, normal EOI
  write(1, imr);
}

// ------------------------------------------------------------ the pair ---
void PicPair::reset_to_bios() {
  master_.bios_init(0x08, 1u << kCascadeLine, uint8_t(~(1u << kCascadeLine)));
  slave_.bios_init(0x70, kCascadeLine, 0xFF);
}

PicPair::PicPair(Machine& m) : m_(m), master_(true), slave_(false) {
  slave_.on_output([this](bool level) { master_.set_input(kCascadeLine, level); });
  // As the BIOS leaves them: vector bases 0x08 and 0x70, the slave on IR2,
  // every line masked but the cascade.
  reset_to_bios();

  auto chip_handler = [](Pic8259& chip) {
    return BusHandler{[&chip](uint32_t off, unsigned size) {
                        uint32_t v = 0;
                        for (unsigned i = 0; i < size; ++i) v |= uint32_t(chip.read(off + i)) << (8 * i);
                        return v;
                      },
                      [&chip](uint32_t off, unsigned size, uint32_t value) {
                        for (unsigned i = 0; i < size; ++i) chip.write(off + i, uint8_t(value >> (8 * i)));
                      }};
  };
  maps_[0] = m_.ports().map(kMasterPort, 2, chip_handler(master_), "8259 master");
  maps_[1] = m_.ports().map(kSlavePort, 2, chip_handler(slave_), "8259 slave");
  maps_[2] = m_.ports().map(kElcrPort, 2,
                            BusHandler{[this](uint32_t off, unsigned size) {
                                         uint32_t v = 0;
                                         for (unsigned i = 0; i < size && off + i < 2; ++i)
                                           v |= uint32_t(elcr_[off + i]) << (8 * i);
                                         return v;
                                       },
                                       [this](uint32_t off, unsigned size, uint32_t value) {
                                         for (unsigned i = 0; i < size && off + i < 2; ++i)
                                           set_elcr(int(off + i), uint8_t(value >> (8 * i)));
                                       }},
                            "ELCR");

  for (int n = 0; n < 16; ++n) {
    if (n == kCascadeLine) continue;
    Pic8259& chip = n < 8 ? master_ : slave_;
    int line = n & 7;
    m_.irq(n).on_change([&chip, line](bool level) { chip.set_input(line, level); });
    if (m_.irq(n).level()) chip.set_input(line, true);
  }
  m_.cpu().set_controller(
      InterruptController{[this] { return intr(); }, [this] { return acknowledge(); }, intr_flag()});
}

PicPair::~PicPair() {
  m_.cpu().set_controller(InterruptController{});
  for (int n = 0; n < 16; ++n) m_.irq(n).on_change(nullptr);
  for (int h : maps_) m_.ports().unmap(h);
}

void PicPair::set_elcr(int n, uint8_t value) {
  elcr_[n & 1] = value & kElcrMask[n & 1];
  (n & 1 ? slave_ : master_).set_level_mask(elcr_[n & 1]);
}

int PicPair::acknowledge() {
  int line = master_.acknowledge();
  if (line < 0) return master_.vector(7);  // spurious IRQ 7
  if (line == kCascadeLine) {
    int s = slave_.acknowledge();
    // Spurious IRQ 15: the master has put the cascade line in service.
    return slave_.vector(s < 0 ? 7 : s);
  }
  return master_.vector(line);
}

}  // namespace sim
