/*
 * Turns the command line into filled Options, the help text or one error message, which the caller
 * prints. parse_options walks the arguments once, left to right: flags are taken first, then the
 * name is checked against the options that take a value, then that value is fetched and checked.
 * The first bad argument ends the walk. Rules that tie two options together wait until the walk is
 * over, so the order in which they are typed does not matter.
 */
#include "options.h"

#include <cctype>
#include <charconv>
#include <set>

namespace sim::board_program {
namespace {

// The help text spells this rate out by hand, so the two change together.
constexpr uint32_t kDefaultCanEchoRate = 500000;
// The help text and the --model error repeat this list by hand; a model added here has to be added
// there too.
const std::set<int> kModels = {11, 20, 21, 22, 23, 31, 32, 41, 42, 51};

// The whole string has to be one number from 0 to `max`: decimal, or hexadecimal behind 0x or 0X.
// A leading zero does not mean octal, so "010" is 10. Signs, spaces and suffixes are refused,
// because from_chars takes none of them for an unsigned type.
std::optional<uint64_t> parse_number(const std::string& s, uint64_t max) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  const char* first = s.data();
  const char* last = s.data() + s.size();
  // from_chars does not skip a 0x prefix itself, so it is stepped over here: "0x5A" is read as
  // "5A" in base 16 and gives 90. A bare "0x" is too short for this branch; read as decimal it
  // stops at the x and is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    first += 2;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v, base);
  // Three separate failures: no digits or a value beyond 64 bits (ec), characters left over as in
  // "12k" (ptr stops at the k), and a value above the caller's limit.
  if (ec != std::errc() || ptr != last || v > max) return std::nullopt;
  return v;
}

// Only the program name and the request input vary; defaults and limits are plain text here, so a
// change in parse_options does not reach them by itself.
std::string help_text(const std::string& program, const std::string& variant) {
  std::string input = variant == "ri" ? "the ring indicator of the serial port at 0x2E8"
                                      : "GPIO port 8 pin 0 (held low while on)";
  return "usage: " + program + " [OPTIONS]\n"
         "Runs the boot loader on a virtual board. The board's USB serial port is a\n"
         "pty; its path is printed on stderr as \"usb: /dev/pts/N\".\n"
         "\n"
         "  --cpu hosted|emulated  the boot loader compiled for this host, or its DOS\n"
         "                         program run by DOS on an emulated i386 (default\n"
         "                         hosted)\n"
         "  --cpu emulated-fast    the emulated i386 without some of its checks, for\n"
         "                         speed: segment limits and types of the program's\n"
         "                         data accesses (a read or write past a selector's\n"
         "                         limit, or a write through a read-only one, goes\n"
         "                         on where the chip faults), the guard on the DPMI\n"
         "                         host's own memory (a write into its tables goes\n"
         "                         on where a paging host faults), code past its\n"
         "                         segment's limit (it runs on where the chip\n"
         "                         faults), and the 10 us steps of wait loops (a\n"
         "                         PAUSE lets time run on to the board's next\n"
         "                         event, up to 100 us: a timed wait may end that\n"
         "                         much late); time is counted per block, so a\n"
         "                         block may end a few instructions past an event\n"
         "  --image FILE           the emulated CPU's boot loader: FILE is put on the\n"
         "                         drive as _qbxboot.exe at power-on (default: the\n"
         "                         build's " + program + ".exe DOS program, onto a new,\n"
         "                         empty drive only)\n"
         "  --drive DIR            folder that is the boot drive (default ./drive,\n"
         "                         created when missing)\n"
         "  --request on|off       upload-request input: " + input + "\n"
         "                         (default off)\n"
         "  --mailbox VALUE        byte at port 0xF21A at power-on; 0x5A asks for an\n"
         "                         upload session (default 0)\n"
         "  --usb-link PATH        also make PATH a symlink to the USB serial pty\n"
         "  --usbip [ADDR:]PORT    export the USB device over USB/IP at ADDR:PORT\n"
         "                         (default address 127.0.0.1) instead of the pty;\n"
         "                         attach it with usbip attach -r ADDR -b BUSID, the\n"
         "                         bus id is printed as \"usbip: bus id BUSID\"\n"
         "  --bios-flash PATH      the board's BIOS flash image (default beside the\n"
         "                         drive: DIR.bios.rom)\n"
         "  --clock realtime|virtual  virtual time follows the wall clock, or runs as\n"
         "                         fast as the board can (default realtime)\n"
         "  --ram MIB              installed memory (default 32)\n"
         "  --disk-free BYTES      free space the drive reports, in whole 4 KiB\n"
         "                         clusters (default: the host's)\n"
         "  --model CODE           SoC model: 11, 20-23, 31, 32, 41, 42, 51 (default 51)\n"
         "  --run-user-program     hosted CPU: really start an uploaded _zembrio.exe\n"
         "                         built for the virtual board; anything else is\n"
         "                         refused. Without it the board reports the start and\n"
         "                         ends. The emulated CPU always runs the user program\n"
         "                         as DOS does (a file without the MZ signature runs\n"
         "                         as a COM image; one too large for memory is\n"
         "                         refused). While it runs, each change of the status\n"
         "                         LED is reported.\n"
         "  --null-modem COMa,COMb join two of the board's UARTs by a null-modem\n"
         "                         cable (TX to RX, RTS to CTS, DTR to DSR and DCD)\n"
         "  --can-peer echo[:BPS]  a node on the board's CAN bus that answers every\n"
         "                         frame with identifier + 1 and the same data, at\n"
         "                         BPS bit/s (default 500000)\n"
         "  --capture-usb FILE     write the USB traffic to FILE as a pcap capture\n"
         "                         (usbmon link type), readable by Wireshark\n"
         "  --capture-can FILE     write the CAN bus frames to FILE as a pcap capture\n"
         "                         (SocketCAN link type)\n"
         "  --com2-link PATH       put COM2 on a pty, PATH a symlink to it; the pty\n"
         "                         is printed as \"com2: /dev/pts/N\"\n"
         "  --host-zero-packet     the host ends every write whose length is a multiple\n"
         "                         of 64 with a zero-length packet, as Linux's cdc-acm\n"
         "                         does for devices with its zero-packet quirk (default:\n"
         "                         no zero-length packets, as for most devices)\n"
         "  --bus-stats            at the end, report what the bulk endpoints carried\n"
         "                         (the bus-stats line below)\n"
         "  --stay-up              emulated CPU: when the boot loader's run ends (no\n"
         "                         user program, a user program that ended or\n"
         "                         faulted), power the board on again, with the same\n"
         "                         drive and USB serial pty, until the board program\n"
         "                         is stopped (Ctrl-C); without it the board program\n"
         "                         ends with the run\n"
         "  --gdb [ADDR:]PORT      emulated CPU: a debugger server at ADDR:PORT\n"
         "                         (default address 127.0.0.1) for gdb's\n"
         "                         target remote; see docs/debugging.md\n"
         "  --gdb-wait             with --gdb: the CPU waits at power-on until a\n"
         "                         debugger attaches\n"
         "  --help                 this text\n"
         "\n"
         "Report lines on stderr:\n"
         "  board: stored NAME (N bytes)\n"
         "  board: flash IMAGE -> PATH (N bytes) | board: flash refused: WHY\n"
         "  board: start _zembrio.exe size=N sum=0xXXXXXXXX   (sum: CRC-32 of the file)\n"
         "  board: reset            (the emulated CPU then starts _qbxboot.exe again)\n"
         "  board: the boot loader returned N[: no _zembrio.exe on the drive]\n"
         "  board: _zembrio.exe ended with status N\n"
         "  board: power-on         (--stay-up: the board starts again)\n"
         "  board: refused start of NAME: WHY\n"
         "  board: stopped: WHY     (a fault of the program; exit status 70)\n"
         "  board: led: on t=SECONDS | board: led: off t=SECONDS   (user program)\n"
         "  board: can-peer echo: N frames answered, M dropped      (at the end)\n"
         "  board: bus-stats data-bytes=N data-packets=N frames=N virtual-s=S wall-s=S\n"
         "         out-naks=N out-naks-late=N zlps=N in-naks=N platform-calls=N\n"
         "         (with --bus-stats: the first five from the first to the last bulk\n"
         "         OUT data packet, the counts over the whole run; late NAKs came while\n"
         "         the CPU was in an interrupt handler or had interrupts masked;\n"
         "         platform calls are those the firmware made)\n"
         "  board: virtual-time=SECONDS\n"
         "The exit status is the boot loader's result (0 after a start or a reset).\n";
}

// "COMn" (any case), n from 1 to 10; the UART index n - 1.
std::optional<int> parse_com(const std::string& s) {
  // Asks for at least one character after "COM", which also keeps the reads of s[3] and substr(3)
  // below within the string.
  if (s.size() < 4) return std::nullopt;
  // The cast matters: toupper and isdigit are undefined for a negative char, which a byte above
  // 127 can be.
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != "COM"[i]) return std::nullopt;
  for (size_t i = 3; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
  auto n = parse_number(s.substr(3), 10);
  // A leading zero is refused, so each port has one spelling: "COM1" gives index 0 and "COM10"
  // gives 9, while "COM01", "COM0" and "COM11" give nothing.
  if (!n || *n == 0 || s[3] == '0') return std::nullopt;
  return int(*n) - 1;
}

}  // namespace

// `args` comes without the program's own name. A repeated option overwrites its earlier value, so
// "--request on --request off" ends as off.
std::variant<Options, Help, Error> parse_options(const std::vector<std::string>& args, const std::string& program,
                                                 const std::string& variant) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    // A reference to the option's own element: it still names the option in messages after value()
    // has moved i on.
    const std::string& a = args[i];
    // Takes the next argument and moves the loop past it, so that it is not read as an option in
    // turn. It is taken whatever it looks like: "--drive --help" names a folder called --help.
    // False when the option is the last argument.
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    // Returns at once, so neither later arguments nor the rules after the loop are looked at:
    // "--gdb-wait --help" prints the help, though --gdb-wait alone is an error.
    if (a == "--help" || a == "-h") return Help{help_text(program, variant)};
    // The options without a value each end in continue; without it they would fall through to the
    // test below and be refused as unknown.
    if (a == "--run-user-program") {
      o.run_user_program = true;
      continue;
    }
    if (a == "--host-zero-packet") {
      o.host_zero_packet = true;
      continue;
    }
    if (a == "--bus-stats") {
      o.bus_stats = true;
      continue;
    }
    if (a == "--stay-up") {
      o.stay_up = true;
      continue;
    }
    if (a == "--gdb-wait") {
      o.gdb_wait = true;
      continue;
    }
    // Tested before a value is fetched, so that a misspelt last option is called unknown instead
    // of lacking a value. A new option with a value needs its name here and a branch below:
    // without the name it is refused, without the branch its value is dropped in silence. The form
    // "--ram=64" matches no name and is unknown.
    bool known = a == "--cpu" || a == "--image" || a == "--drive" || a == "--request" || a == "--mailbox" || a == "--usb-link" || a == "--clock" ||
                 a == "--ram" || a == "--disk-free" || a == "--model" || a == "--bios-flash" || a == "--usbip" ||
                 a == "--null-modem" || a == "--can-peer" || a == "--capture-usb" || a == "--capture-can" ||
                 a == "--com2-link" || a == "--gdb";
    if (!known) return Error{"unknown option " + a + " (see --help)"};
    if (!value(v)) return Error{a + " needs a value"};
    if (a == "--cpu") {
      if (v != "hosted" && v != "emulated" && v != "emulated-fast")
        return Error{"--cpu takes hosted, emulated or emulated-fast"};
      // The fast CPU is the emulated kind plus a flag, so the later tests for kEmulated accept it
      // too. Both fields are set each time: "--cpu emulated-fast --cpu hosted" leaves no fast flag
      // behind.
      o.cpu = v == "hosted" ? CpuKind::kHosted : CpuKind::kEmulated;
      o.emu_fast = v == "emulated-fast";
    } else if (a == "--image") {
      // An empty argument, such as a quoted shell variable that is unset, counts as a value for
      // value() and is caught here. Whether the file exists is found out later, when it is put on
      // the drive.
      if (v.empty()) return Error{"--image needs a file"};
      o.image = v;
    } else if (a == "--drive") {
      if (v.empty()) return Error{"--drive needs a folder"};
      o.drive = v;
    } else if (a == "--request") {
      if (v != "on" && v != "off") return Error{"--request takes on or off"};
      o.request = v == "on";
    } else if (a == "--mailbox") {
      // The limit makes the narrowing to a byte lossless: 0x5A is kept as 90, 256 is refused.
      auto n = parse_number(v, 0xFF);
      if (!n) return Error{"--mailbox takes a byte value (0..255 or 0x00..0xFF)"};
      o.mailbox = uint8_t(*n);
    } else if (a == "--usb-link") {
      if (v.empty()) return Error{"--usb-link needs a path"};
      o.usb_link = v;
    } else if (a == "--usbip") {
      std::string why;
      auto where = usbip::parse_endpoint(v, &why);
      if (!where) return Error{"--usbip takes [ADDR:]PORT: " + why};
      o.usbip = *where;
    } else if (a == "--null-modem") {
      // Split at the first comma. Without one both ports stay unset, and "COM1,COM2,COM3" leaves
      // "COM2,COM3" as the second port, which parse_com refuses; all these cases share one
      // message.
      const size_t comma = v.find(',');
      std::optional<int> x, y;
      if (comma != std::string::npos) {
        x = parse_com(v.substr(0, comma));
        y = parse_com(v.substr(comma + 1));
      }
      if (!x || !y) return Error{"--null-modem takes two ports COMa,COMb (COM1 to COM10)"};
      // Compares indexes, not text, so "com1,COM1" is also found to be one port.
      if (*x == *y) return Error{"--null-modem needs two different ports"};
      o.null_modem = std::make_pair(*x, *y);
    } else if (a == "--can-peer") {
      // Without a colon find gives npos and substr takes the whole value, so "echo" and
      // "echo:250000" both give the kind "echo".
      const std::string kind = v.substr(0, v.find(':'));
      if (kind != "echo") return Error{"--can-peer takes echo or echo:BPS"};
      uint32_t rate = kDefaultCanEchoRate;
      // The kind is shorter than the value only when there was a colon. For "echo:250000" the
      // number starts at 4 + 1 = 5. A bare "echo:" leaves an empty number and is refused; it does
      // not mean the default rate.
      if (kind.size() < v.size()) {
        auto n = parse_number(v.substr(kind.size() + 1), 1000000);
        if (!n || *n == 0) return Error{"--can-peer echo:BPS takes a rate from 1 to 1000000 bit/s"};
        rate = uint32_t(*n);
      }
      o.can_echo_rate = rate;
    } else if (a == "--capture-usb" || a == "--capture-can") {
      // The two capture options share this branch; the conditional below selects the field to
      // assign, and `a` puts the right name in the message.
      if (v.empty()) return Error{a + " needs a file"};
      (a == "--capture-usb" ? o.capture_usb : o.capture_can) = v;
    } else if (a == "--gdb") {
      std::string why;
      auto where = emu::gdb::parse_listen_address(v, &why);
      if (!where) return Error{"--gdb takes [ADDR:]PORT: " + why};
      o.gdb = *where;
    } else if (a == "--com2-link") {
      if (v.empty()) return Error{"--com2-link needs a path"};
      o.com2_link = v;
    } else if (a == "--bios-flash") {
      if (v.empty()) return Error{"--bios-flash needs a path"};
      o.bios_flash = v;
    } else if (a == "--clock") {
      if (v != "realtime" && v != "virtual") return Error{"--clock takes realtime or virtual"};
      o.clock = v == "realtime" ? ClockMode::kRealtime : ClockMode::kVirtual;
    } else if (a == "--ram") {
      // Hexadecimal works here as for the other plain numbers: 0x40 is 64 MiB.
      auto n = parse_number(v, 3072);
      if (!n || *n == 0) return Error{"--ram takes MiB from 1 to 3072"};
      o.ram_mib = uint32_t(*n);
    } else if (a == "--disk-free") {
      // Limited only by what 64 bits hold. Zero is accepted, for a drive that reports no free
      // space.
      auto n = parse_number(v, UINT64_MAX);
      if (!n) return Error{"--disk-free takes a number of bytes"};
      o.disk_free = *n;
    } else if (a == "--model") {
      // The limit only keeps the conversion to int in range; the set decides. 24 passes the first
      // test and fails the second.
      auto n = parse_number(v, 1000);
      if (!n || !kModels.count(int(*n))) return Error{"--model takes 11, 20, 21, 22, 23, 31, 32, 41, 42 or 51"};
      o.model = int(*n);
    }
  }
  // From here on the rules between options, in a fixed order: when several are broken, the first
  // one listed gives the message. "--image F --cpu emulated" passes as well as the reverse order.
  if (o.image && o.cpu != CpuKind::kEmulated) return Error{"--image is the emulated CPU's boot loader (--cpu emulated)"};
  if (o.stay_up && o.cpu != CpuKind::kEmulated)
    return Error{"--stay-up needs --cpu emulated: the hosted CPU's firmware starts once per board program"};
  if (o.gdb && o.cpu != CpuKind::kEmulated) return Error{"--gdb debugs the emulated CPU (--cpu emulated)"};
  // Together with the rule above, this also ties --gdb-wait to the emulated CPU.
  if (o.gdb_wait && !o.gdb) return Error{"--gdb-wait needs --gdb"};
  // With USB/IP no pty is opened, so the symlink would have nothing to point to.
  if (o.usbip && o.usb_link) return Error{"--usb-link names the pty, which --usbip replaces"};
  // Both captures are open during the same run and would write into one file.
  if (o.capture_usb && o.capture_can && *o.capture_usb == *o.capture_can)
    return Error{"--capture-usb and --capture-can need two different files"};
  // Index 1 is COM2, since parse_com counts from 0. The pair keeps the order typed, so both ends
  // are tested: "COM1,COM2" is stored as 0 and 1 and is refused through its second port.
  if (o.com2_link && o.null_modem && (o.null_modem->first == 1 || o.null_modem->second == 1))
    return Error{"--com2-link and --null-modem both take COM2"};
  return o;
}

}  // namespace sim::board_program
