// The DPMI host's services as the firmware calls them; the host itself is
// sim::DpmiHost of the board. Every call is an interrupt point.
#include "platform.h"
#include "sim/board/board.h"
#include "sim/dpmi/dpmi_host.h"

namespace {
// Carries the firmware's DPMI calls and far memory accesses to the host model of the current
// board. The two accessors differ in the time they charge before handing out the host: this one
// the cost of a call, the other that of port I/O. Reaching the host through them is what gives
// interrupts their chance, so an accessor is used once per service. Most results are turned into
// the 0 or -1 the firmware expects.
sim::DpmiHost& host() {
  sim::Machine& m = sim::Machine::current();
  m.interrupt_point(m.costs().call);
  return sim::Board::current().dpmi();
}
sim::DpmiHost& far_host() {
  sim::Machine& m = sim::Machine::current();
  m.interrupt_point(m.costs().port_io);  // a device register, as often as not
  return sim::Board::current().dpmi();
}
int result(bool ok) { return ok ? 0 : -1; }
}  // namespace

extern "C" {

// A region that runs past the top of linear space (as wide as a pointer)
// is refused before it reaches the host.
static bool wraps(plat_linear_t linear, uint32_t size) {
  // Comparing size - 1 with the room above linear avoids an addition that could itself overflow.
  // With linear 15 below the top address, size 16 gives 15 > 15 and passes, while 17 is refused.
  // Size 0 does not wrap.
  return size != 0 && plat_linear_t(size - 1) > ~plat_linear_t(0) - linear;
}

int dpmi_lock_linear_region(plat_linear_t linear, uint32_t size) {
  // The host is fetched before the range test, so a refused region costs its interrupt point too.
  sim::DpmiHost& h = host();
  return result(!wraps(linear, size) && h.lock(linear, size));
}
int dpmi_unlock_linear_region(plat_linear_t linear, uint32_t size) {
  sim::DpmiHost& h = host();
  return result(!wraps(linear, size) && h.unlock(linear, size));
}

int dpmi_get_segment_base(uint16_t selector, plat_linear_t* base) {
  auto b = host().base(selector);
  // The host returns an optional: an unknown selector leaves it empty, and *base is then not
  // written.
  if (!b || !base) return -1;
  *base = plat_linear_t(*b);
  return 0;
}

int dpmi_allocate_ldt_descriptors(int count) { return host().allocate_descriptors(count); }
int dpmi_free_ldt_descriptor(uint16_t selector) { return result(host().free_descriptor(selector)); }
int dpmi_set_segment_base(uint16_t selector, uint32_t base) { return result(host().set_base(selector, base)); }
int dpmi_set_segment_limit(uint16_t selector, uint32_t limit) {
  return result(host().set_limit(selector, limit));
}

int dpmi_physical_address_mapping(uint32_t phys, uint32_t size, uint32_t* linear) {
  auto l = host().map_physical(phys, size);
  if (!l || !linear) {
    // The mapping was made but the caller gave no place for its address, so it is undone here, or
    // nobody could free it. The board is asked directly to avoid charging a second call.
    if (l) sim::Board::current().dpmi().unmap_physical(*l);
    return -1;
  }
  *linear = *l;
  return 0;
}
int dpmi_free_physical_address_mapping(uint32_t linear) { return result(host().unmap_physical(linear)); }

int dpmi_allocate_dos_memory(uint32_t paragraphs, int* selector) {
  // Starts at -1 so that the caller gets a defined value even if the host sets no selector. The
  // selector pointer may be null; the segment result is passed on as it is.
  int sel = -1;
  int seg = host().allocate_dos(paragraphs, &sel);
  if (selector) *selector = sel;
  return seg;
}
int dpmi_free_dos_memory(uint16_t selector) { return result(host().free_dos(selector)); }

int dpmi_get_real_mode_interrupt_vector(int vector, uint16_t* segment, uint16_t* offset) {
  // Bad arguments return before host() is called, so they take no virtual time.
  if (vector < 0 || vector > 0xFF || !segment || !offset) return -1;
  host().real_vector(vector, segment, offset);
  return 0;
}
int dpmi_set_real_mode_interrupt_vector(int vector, uint16_t segment, uint16_t offset) {
  if (vector < 0 || vector > 0xFF) return -1;
  host().set_real_vector(vector, segment, offset);
  return 0;
}

// The far reads share one host function that takes the width in bytes; the narrower ones cut its
// 32-bit result to their own type.
uint8_t plat_farpeekb(uint16_t selector, uint32_t offset) { return uint8_t(far_host().far_read(selector, offset, 1)); }
uint16_t plat_farpeekw(uint16_t selector, uint32_t offset) {
  return uint16_t(far_host().far_read(selector, offset, 2));
}
uint32_t plat_farpeekl(uint16_t selector, uint32_t offset) { return far_host().far_read(selector, offset, 4); }
void plat_farpokeb(uint16_t selector, uint32_t offset, uint8_t value) {
  far_host().far_write(selector, offset, 1, value);
}
void plat_farpokew(uint16_t selector, uint32_t offset, uint16_t value) {
  far_host().far_write(selector, offset, 2, value);
}
void plat_farpokel(uint16_t selector, uint32_t offset, uint32_t value) {
  far_host().far_write(selector, offset, 4, value);
}

void plat_dosmemget(uint32_t linear, size_t size, void* buffer) { host().dosmem_get(linear, size, buffer); }
void plat_dosmemput(const void* buffer, size_t size, uint32_t linear) { host().dosmem_put(buffer, size, linear); }

}  // extern "C"
