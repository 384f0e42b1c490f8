// DOS's memory arena: the chain of memory control blocks (MCBs) in
// conventional memory, as DOS keeps it. Every block is preceded by a
// one-paragraph MCB: byte 0 'M' (another block follows) or 'Z' (the last),
// word 1 the owner's PSP segment (0 = free), word 3 the size in paragraphs,
// bytes 8..15 the owner's program name.
//
// DOS's own services (INT 21h 48h, 49h, 4Ah, EXEC) and the DPMI host's DOS
// memory blocks (0x0100, 0x0101) take their blocks from this one arena, so
// both see the same chain, as they do on the board. The chain lives in the
// machine's memory: a program that scribbles over an MCB breaks it there,
// and the next call notices (error 7) instead of following garbage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace sim {

namespace dos_error {
constexpr uint16_t kInvalidFunction = 0x01;
constexpr uint16_t kFileNotFound = 0x02;
constexpr uint16_t kPathNotFound = 0x03;
constexpr uint16_t kTooManyOpenFiles = 0x04;
constexpr uint16_t kAccessDenied = 0x05;
constexpr uint16_t kInvalidHandle = 0x06;
constexpr uint16_t kArenaTrashed = 0x07;      // memory control blocks destroyed
constexpr uint16_t kInsufficientMemory = 0x08;
constexpr uint16_t kInvalidBlock = 0x09;      // invalid memory block address
constexpr uint16_t kBadEnvironment = 0x0A;
constexpr uint16_t kBadFormat = 0x0B;         // invalid format
constexpr uint16_t kInvalidAccess = 0x0C;     // invalid access code
constexpr uint16_t kInvalidData = 0x0D;
constexpr uint16_t kInvalidDrive = 0x0F;
constexpr uint16_t kNotSameDevice = 0x11;
constexpr uint16_t kNoMoreFiles = 0x12;
constexpr uint16_t kSeekError = 0x19;
constexpr uint16_t kReadFault = 0x1E;
constexpr uint16_t kFileExists = 0x50;
// What an error code means, in DOS's words ("invalid format").
const char* text(uint16_t code);
}  // namespace dos_error

class DosArena {
 public:
  static constexpr uint8_t kMiddle = 'M';
  static constexpr uint8_t kLast = 'Z';
  static constexpr uint16_t kFree = 0x0000;
  static constexpr uint16_t kSystem = 0x0008;  // blocks of DOS itself

  // The arena spans the paragraphs from `first_mcb` up to (not including)
  // `end_segment` of `memory` (conventional memory, 1 MiB). Builds one free
  // block over all of it.
  DosArena(uint8_t* memory, uint16_t first_mcb, uint16_t end_segment);

  struct Result {
    uint16_t error = 0;    // 0 on success, else DOS's error code
    uint16_t segment = 0;  // the block (the paragraph after its MCB)
    uint16_t largest = 0;  // error 8: the largest block that could be had
  };
  // First fit, as DOS's default strategy.
  Result allocate(uint16_t paragraphs, uint16_t owner);
  // The largest free block, taken whole (EXEC gives a program all of it).
  Result allocate_largest(uint16_t owner);
  uint16_t free(uint16_t segment);                 // 0 or error 7 / 9
  Result resize(uint16_t segment, uint16_t paragraphs);  // grows into free blocks behind it
  // The arena as DOS builds it at boot: one free block (a machine reset).
  void reset();
  // Frees every block of `owner` (a program's end).
  void free_owned(uint16_t owner);
  void set_owner(uint16_t segment, uint16_t owner);
  void set_name(uint16_t segment, std::string_view name);  // up to 8 characters

  struct Block {
    uint16_t segment, paragraphs, owner;
  };
  // The chain in order; empty when it is broken.
  std::vector<Block> blocks() const;
  bool intact() const;
  uint16_t largest_free() const;
  std::optional<Block> block(uint16_t segment) const;  // a block that begins at `segment`
  uint16_t first_mcb() const { return first_; }
  uint16_t end_segment() const { return end_; }

  // The owner of blocks taken without a program named (DPMI 0x0100): the
  // PSP of the program running now, as DOS's own calls would record it.
  uint16_t current_psp() const { return current_psp_; }
  void set_current_psp(uint16_t psp) { current_psp_ = psp; }

  // Told of every block that went back (the DPMI host drops its selector).
  void on_free(std::function<void(uint16_t segment)> listener) { on_free_ = std::move(listener); }

 private:
  struct Mcb {
    uint8_t kind;
    uint16_t owner, size;
  };
  Mcb read(uint16_t mcb) const;
  void write(uint16_t mcb, uint8_t kind, uint16_t owner, uint16_t size);
  // Walks the chain (visit returns false to stop); false when an MCB is not
  // one or the chain runs out of the arena.
  bool walk(const std::function<bool(uint16_t mcb, const Mcb&)>& visit) const;
  // Joins neighbouring free blocks, as DOS does before it looks for room.
  bool join_free();
  void take(uint16_t mcb, const Mcb& m, uint16_t paragraphs, uint16_t owner);

  uint8_t* mem_;
  uint16_t first_, end_;
  uint16_t current_psp_ = kSystem;
  std::function<void(uint16_t)> on_free_;
};

}  // namespace sim
