// The text of "Errorlog.txt". Every line ends in CR LF. In order:
//   "<program> caused <exception> (0x<code>) " / "in module <file> at <cs>:<rip>." / ""
//   "Exception handler called in <where>."
//   the time, the program and its user, the system, the processors, the memory
//   for an access violation: "Read from|Write to location <address> caused an access violation."
//   the registers, the 16 bytes at the instruction pointer
//   the stack from the stack pointer up to its top, at most 12288 bytes: four 32-bit words a
//   line behind the line's address, then the same bytes as text (after an overflow, whose
//   pointer lies past the stack's mapped end, from the first readable page above it)
//   every ELF module mapped into the process, in rising address order
//   "===== [end of Errorlog.txt] ====="
// Exceptions keep the names and codes of the Windows table that the report's readers know;
// a signal without a row there is "an Unknown exception type" with the signal number as code.
//
// Only async-signal-safe calls: fixed static buffers, no allocation, memory read through
// ReadMemory.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/crashreport_internal.h"

namespace talvox::platform::crash {

namespace {

// ---- output ------------------------------------------------------------------------------

class Out {
public:
  explicit Out(int fd) : fd_(fd) { pending_ = 0; }
  ~Out() { Flush(); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  Out& operator<<(const char* text) { return Chars(text, std::strlen(text)); }
  Out& Chars(const char* text, size_t n) {
    while (n > 0) {
      if (pending_ == sizeof buffer_)
        Flush();
      size_t k = sizeof buffer_ - pending_;
      if (k > n)
        k = n;
      std::memcpy(buffer_ + pending_, text, k);
      pending_ += k;
      text += k;
      n -= k;
    }
    return *this;
  }
  Out& Char(char c) { return Chars(&c, 1); }
  // Lower-case hexadecimal of at least `digits` digits.
  Out& Hex(unsigned long long value, int digits) {
    char text[17];
    int n = 0;
    do {
      text[16 - n++] = "0123456789abcdef"[value & 15];
      value >>= 4;
    } while (value != 0 && n < 16);
    while (n < digits && n < 16)
      text[16 - n++] = '0';
    return Chars(text + 17 - n, size_t(n));
  }
  // Decimal, right-aligned in `width` with `fill` (width 0: as long as it is).
  Out& Dec(long long value, int width = 0, char fill = ' ') {
    char text[24];
    int n = Digits(value, text);
    while (n < width && n < 24)
      text[23 - n++] = fill;
    return Chars(text + 24 - n, size_t(n));
  }
  // Decimal, left-aligned in `width` ("%-10d").
  Out& DecLeft(long long value, int width) {
    char text[24];
    int n = Digits(value, text);
    Chars(text + 24 - n, size_t(n));
    for (; n < width; ++n)
      Char(' ');
    return *this;
  }
  void Flush() {
    size_t done = 0;
    while (done < pending_) {
      const ssize_t w = write(fd_, buffer_ + done, pending_ - done);
      if (w <= 0)
        break;
      done += size_t(w);
    }
    pending_ = 0;
  }

private:
  // The digits (and sign) of value at the end of text; their count.
  static int Digits(long long value, char (&text)[24]) {
    int n = 0;
    unsigned long long magnitude = value < 0 ? 0ULL - (unsigned long long)value : value;
    do {
      text[23 - n++] = char('0' + magnitude % 10);
      magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
      text[23 - n++] = '-';
    return n;
  }

  static char buffer_[8192];
  static size_t pending_;
  int fd_;
};

char Out::buffer_[8192];
size_t Out::pending_ = 0;

// "month/day/year hh:mm:ss" in the local time of the process's start.
void PutDate(Out& out, long long seconds) {
  seconds += g_facts.zoneOffset;
  long long days = seconds / 86400;
  long long rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  const long long z = days + 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const long long doe = z - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2);
  out.Dec(month).Char('/').Dec(day).Char('/').Dec(year).Char(' ');
  out.Dec(rest / 3600, 2, '0').Char(':').Dec(rest / 60 % 60, 2, '0').Char(':');
  out.Dec(rest % 60, 2, '0');
}

// ---- /proc/self/maps -----------------------------------------------------------------------

struct Mapping {
  uintptr_t start = 0;
  uintptr_t end = 0;
  unsigned long long offset = 0;
  unsigned long long inode = 0;
  const char* path = "";  // "" for anonymous memory; valid until the next line
};

class MapsReader {
public:
  MapsReader() : fd_(open("/proc/self/maps", O_RDONLY | O_CLOEXEC)), length_(0), position_(0) {}
  ~MapsReader() {
    if (fd_ >= 0)
      close(fd_);
  }
  MapsReader(const MapsReader&) = delete;
  MapsReader& operator=(const MapsReader&) = delete;

  bool Next(Mapping& m) {
    if (!ReadLine())
      return false;
    const char* p = line_;
    m.start = uintptr_t(ParseHex(p));
    if (*p == '-')
      ++p;
    m.end = uintptr_t(ParseHex(p));
    SkipField(p);  // permissions
    m.offset = ParseHex(p);
    SkipField(p);  // device
    while (*p == ' ')
      ++p;
    m.inode = 0;
    while (*p >= '0' && *p <= '9')
      m.inode = m.inode * 10 + unsigned(*p++ - '0');
    while (*p == ' ')
      ++p;
    m.path = p;
    return true;
  }

private:
  static unsigned long long ParseHex(const char*& p) {
    while (*p == ' ')
      ++p;
    unsigned long long v = 0;
    for (;; ++p) {
      const char c = *p;
      if (c >= '0' && c <= '9')
        v = v * 16 + unsigned(c - '0');
      else if (c >= 'a' && c <= 'f')
        v = v * 16 + unsigned(c - 'a' + 10);
      else
        return v;
    }
  }
  static void SkipField(const char*& p) {
    while (*p == ' ')
      ++p;
    while (*p != ' ' && *p != '\0')
      ++p;
  }
  // The next line, cut to the buffer; false at the end.
  bool ReadLine() {
    size_t n = 0;
    bool any = false;
    for (;;) {
      if (position_ == length_) {
        if (fd_ < 0)
          break;
        ssize_t r = read(fd_, buffer_, sizeof buffer_);
        if (r <= 0)
          break;
        length_ = size_t(r);
        position_ = 0;
      }
      any = true;
      const char c = buffer_[position_++];
      if (c == '\n')
        break;
      if (n + 1 < sizeof line_)
        line_[n++] = c;
    }
    line_[n] = '\0';
    return any;
  }

  int fd_;
  size_t length_;
  size_t position_;
  static char buffer_[4096];
  static char line_[PathSize + 128];
};

char MapsReader::buffer_[4096];
char MapsReader::line_[PathSize + 128];

// The file name of the module whose mapping holds the address; "Unknown" when none.
void PutModuleOf(Out& out, uintptr_t address) {
  MapsReader maps;
  Mapping m;
  while (maps.Next(m)) {
    if (address >= m.start && address < m.end && m.path[0] == '/') {
      const char* slash = std::strrchr(m.path, '/');
      out << (slash != nullptr ? slash + 1 : m.path);
      return;
    }
  }
  out << "Unknown";
}

bool IsElf(uintptr_t address) {
  unsigned char magic[SELFMAG];
  return ReadMemory(address, magic, SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

// The first four bytes of the module's GNU build ID: what identifies its exact build, in the
// place of the Windows image checksum. 0 when it has none.
uint32_t BuildIdPrefix(uintptr_t base) {
  Elf64_Ehdr header;
  if (!ReadMemory(base, &header, sizeof header) || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum > 128)
    return 0;
  uintptr_t bias = base;
  bool biasFound = false;
  for (int pass = 0; pass < 2; ++pass) {
    for (unsigned i = 0; i < header.e_phnum; ++i) {
      Elf64_Phdr ph;
      if (!ReadMemory(base + header.e_phoff + i * sizeof ph, &ph, sizeof ph))
        return 0;
      if (pass == 0) {
        if (ph.p_type == PT_LOAD && ph.p_offset == 0 && !biasFound) {
          bias = base - uintptr_t(ph.p_vaddr & ~uint64_t(g_facts.pageSize - 1));
          biasFound = true;
        }
        continue;
      }
      if (ph.p_type != PT_NOTE)
        continue;
      static unsigned char notes[2048];
      const size_t size = ph.p_memsz < sizeof notes ? size_t(ph.p_memsz) : sizeof notes;
      if (!ReadMemory(bias + uintptr_t(ph.p_vaddr), notes, size))
        continue;
      size_t at = 0;
      while (at + sizeof(Elf64_Nhdr) <= size) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes + at, sizeof note);
        const size_t name = at + sizeof note;
        const size_t desc = name + ((note.n_namesz + 3) & ~3u);
        const size_t next = desc + ((note.n_descsz + 3) & ~3u);
        if (next > size || next <= at)
          break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            std::memcmp(notes + name, "GNU", 4) == 0 && note.n_descsz >= 4)
          return uint32_t(notes[desc]) << 24 | uint32_t(notes[desc + 1]) << 16 |
                 uint32_t(notes[desc + 2]) << 8 | notes[desc + 3];
        at = next;
      }
    }
  }
  return 0;
}

void PutModule(Out& out, int number, const char* path, uintptr_t base, uintptr_t end) {
  out << "Module ";
  out.Dec(number) << "\r\n" << path << "\r\n";
  out << "Image Base: 0x";
  out.Hex(base, 16) << "  Image Size: 0x";
  out.Hex(end - base, 16) << "\r\n";
  out << "Checksum:   0x";
  out.Hex(BuildIdPrefix(base), 8) << "  Time Stamp: 0x";
  out.Hex(0, 8) << "\r\n";
  struct stat st;
  const bool known = stat(path, &st) == 0;
  out << "File Size:  ";
  out.DecLeft(known ? (long long)st.st_size : 0, 10) << "  File Time:  ";
  if (known)
    PutDate(out, (long long)st.st_mtime);
  out << "\r\n";
  out << "Version Information:\r\n"
      << "   Company:    \r\n"
      << "   Product:    \r\n"
      << "   FileDesc:   \r\n"
      << "   FileVer:    0.0.0.0\r\n"
      << "   ProdVer:    0.0.0.0\r\n"
      << "\r\n";
}

// Every file mapped from its start that is an ELF image, once, with the extent of its
// neighbouring mappings of the same file.
void PutModules(Out& out) {
  static char current[PathSize];
  uintptr_t base = 0;
  uintptr_t end = 0;
  bool active = false;
  int number = 0;
  MapsReader maps;
  Mapping m;
  while (maps.Next(m)) {
    if (m.path[0] != '/')
      continue;  // anonymous memory between a module's mappings, [stack], [vdso]
    if (active && std::strcmp(m.path, current) == 0) {
      end = m.end;
      continue;
    }
    if (active)
      PutModule(out, ++number, current, base, end);
    active = false;
    if (m.offset == 0 && m.inode != 0 && IsElf(m.start)) {
      size_t n = std::strlen(m.path);
      if (n >= sizeof current)
        n = sizeof current - 1;
      std::memcpy(current, m.path, n);
      current[n] = '\0';
      base = m.start;
      end = m.end;
      active = true;
    }
  }
  if (active)
    PutModule(out, ++number, current, base, end);
}

// ---- the exception ----------------------------------------------------------------------------

struct Exception {
  uint32_t code;
  const char* name;
};

const Exception Names[] = {
    {0x40010005, "a Control-C"},
    {0x40010008, "a Control-Break"},
    {0x80000002, "a Datatype Misalignment"},
    {0x80000003, "a Breakpoint"},
    {0xC0000005, "an Access Violation"},
    {0xC0000006, "an In Page Error"},
    {0xC0000017, "a No Memory"},
    {0xC000001D, "an Illegal Instruction"},
    {0xC0000025, "a Noncontinuable Exception"},
    {0xC0000026, "an Invalid Disposition"},
    {0xC000008C, "a Array Bounds Exceeded"},
    {0xC000008D, "a Float Denormal Operand"},
    {0xC000008E, "a Float Divide by Zero"},
    {0xC000008F, "a Float Inexact Result"},
    {0xC0000090, "a Float Invalid Operation"},
    {0xC0000091, "a Float Overflow"},
    {0xC0000092, "a Float Stack Check"},
    {0xC0000093, "a Float Underflow"},
    {0xC0000094, "an Integer Divide by Zero"},
    {0xC0000095, "an Integer Overflow"},
    {0xC0000096, "a Privileged Instruction"},
    {0xC00000FD, "a Stack Overflow"},
    {0xC0000142, "a DLL Initialization Failed"},
    {0xE06D7363, "a Microsoft C++ Exception"},
};

constexpr uint32_t AccessViolation = 0xC0000005;
constexpr uint32_t CppException = 0xE06D7363;

const char* NameOf(uint32_t code) {
  for (const Exception& e : Names)
    if (e.code == code)
      return e.name;
  return "an Unknown exception type";
}

uintptr_t StackPointer(const ucontext_t* context) {
#if defined(__x86_64__)
  return uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
#else
  (void)context;
  return 0;
#endif
}

uintptr_t InstructionPointer(const ucontext_t* context) {
#if defined(__x86_64__)
  return uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
#else
  (void)context;
  return 0;
#endif
}

bool IsStackOverflow(uintptr_t address, uintptr_t sp) {
  uintptr_t low, high;
  StackBounds(low, high);
  if (low != 0)  // in the guard area below the stack, or its lowest pages
    return address + (1u << 20) >= low && address < low + 64 * 1024;
  return address + 64 * 1024 >= sp && address <= sp + 256;
}

// The row of the table for the signal; unknown signals and codes keep the signal number.
uint32_t CodeOf(int signal, const siginfo_t* info, const ucontext_t* context) {
  if (signal == 0)
    return CppException;
  const int code = info->si_code;
  if (code <= 0 && !(signal == SIGTRAP && code == SI_KERNEL))
    return uint32_t(signal);  // sent by a process, not raised by the processor
  switch (signal) {
    case SIGSEGV:
      return IsStackOverflow(uintptr_t(info->si_addr), StackPointer(context)) ? 0xC00000FD
                                                                              : AccessViolation;
    case SIGBUS: return code == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGFPE:
      switch (code) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTINV: return 0xC0000090;
        case FPE_FLTSUB: return 0xC000008C;
        default: return uint32_t(signal);
      }
    case SIGILL: return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGTRAP: return code == SI_KERNEL || code == TRAP_BRKPT ? 0x80000003 : uint32_t(signal);
    default: return uint32_t(signal);
  }
}

// ---- sections ---------------------------------------------------------------------------------

void PutSystem(Out& out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  out << "Error occurred at ";
  PutDate(out, now.tv_sec);
  out << ".\r\n" << g_facts.exePath << ", run by " << g_facts.user << ".\r\n";
  out << "Operating system:  " << g_facts.osName << " (" << g_facts.osRelease << ").\r\n";
#if defined(__x86_64__)
  const int type = 8664;  // the number Windows gives an x86-64 processor
#else
  const int type = 0;
#endif
  out.Dec(g_facts.processors) << " processor(s), type ";
  out.Dec(type) << ".\r\n";

  struct sysinfo si {};
  if (sysinfo(&si) != 0)
    std::memset(&si, 0, sizeof si);
  const unsigned long long unit = si.mem_unit != 0 ? si.mem_unit : 1;
  const unsigned long long total = si.totalram * unit;
  const unsigned long long available = (si.freeram + si.bufferram) * unit;
  const auto megabytes = [](unsigned long long bytes) {
    return (long long)((bytes + 1048575) / 1048576);
  };
  // The address space a 64-bit process has (47 bits), less what it has mapped.
  const unsigned long long space = 1ULL << 47;
  unsigned long long mapped = 0;
  const int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm >= 0) {
    char text[64];
    const ssize_t n = read(statm, text, sizeof text - 1);
    close(statm);
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
      mapped = mapped * 10 + unsigned(text[i] - '0');
    mapped *= (unsigned long long)g_facts.pageSize;
  }
  out.Dec(total != 0 ? (long long)((total - available) * 100 / total) : 0)
      << "% memory in use.\r\n";
  out.Dec(megabytes(total)) << " MBytes physical memory.\r\n";
  out.Dec(megabytes(available)) << " MBytes physical memory free.\r\n";
  out.Dec(megabytes(si.totalswap * unit)) << " MBytes paging file.\r\n";
  out.Dec(megabytes(si.freeswap * unit)) << " MBytes paging file free.\r\n";
  out.Dec(megabytes(space)) << " MBytes user address space.\r\n";
  out.Dec(megabytes(mapped < space ? space - mapped : 0)) << " MBytes user address space free.\r\n";
}

void PutRegisters(Out& out, const ucontext_t* context) {
  out << "\r\nContext:\r\n";
#if defined(__x86_64__)
  const greg_t* r = context->uc_mcontext.gregs;
  const unsigned long long segments = (unsigned long long)r[REG_CSGSFS];
  const struct {
    const char* label;
    unsigned long long value;
  } rows[][3] = {
      {{"RDI:    0x", (unsigned long long)r[REG_RDI]},
       {"  RSI: 0x", (unsigned long long)r[REG_RSI]},
       {"  RAX:   0x", (unsigned long long)r[REG_RAX]}},
      {{"RBX:    0x", (unsigned long long)r[REG_RBX]},
       {"  RCX: 0x", (unsigned long long)r[REG_RCX]},
       {"  RDX:   0x", (unsigned long long)r[REG_RDX]}},
      {{"RIP:    0x", (unsigned long long)r[REG_RIP]},
       {"  RBP: 0x", (unsigned long long)r[REG_RBP]},
       {"  SegCs: 0x", segments & 0xffff}},
      {{"EFlags: 0x", (unsigned long long)r[REG_EFL]},
       {"  RSP: 0x", (unsigned long long)r[REG_RSP]},
       {"  SegSs: 0x", (segments >> 48) & 0xffff}},
      {{"R8:     0x", (unsigned long long)r[REG_R8]},
       {"  R9:  0x", (unsigned long long)r[REG_R9]},
       {"  R10:   0x", (unsigned long long)r[REG_R10]}},
      {{"R11:    0x", (unsigned long long)r[REG_R11]},
       {"  R12: 0x", (unsigned long long)r[REG_R12]},
       {"  R13:   0x", (unsigned long long)r[REG_R13]}},
      {{"R14:    0x", (unsigned long long)r[REG_R14]},
       {"  R15: 0x", (unsigned long long)r[REG_R15]},
       {nullptr, 0}},
  };
  for (const auto& row : rows) {
    for (const auto& reg : row) {
      if (reg.label == nullptr)
        continue;
      out << reg.label;
      out.Hex(reg.value, 16);
    }
    out << "\r\n";
  }
#else
  (void)context;
#endif
}

void PutCode(Out& out, uintptr_t ip) {
  out << "\r\nBytes at CS:RIP:\r\n";
  for (uintptr_t i = 0; i < 16; ++i) {
    unsigned char byte;
    if (ReadMemory(ip + i, &byte, 1))
      out.Hex(byte, 2).Char(' ');
    else
      out << "?? ";
  }
}

void PutStack(Out& out, uintptr_t sp) {
  out << "\r\n\r\nStack:\r\n";
  uintptr_t low, high;
  StackBounds(low, high);
  // A frame that overflowed the stack leaves the pointer below its mapped end: dump from the
  // first page above it that can be read.
  uint32_t probe;
  if (!ReadMemory(sp, &probe, sizeof probe)) {
    const uintptr_t page = uintptr_t(g_facts.pageSize);
    for (uintptr_t at = (sp | (page - 1)) + 1; at < sp + 64 * 1024; at += page) {
      if (ReadMemory(at, &probe, sizeof probe)) {
        sp = at;
        break;
      }
    }
  }
  uintptr_t end = sp + 12288;
  if (high != 0 && sp >= low && sp < high && high < end)
    end = high;
  for (uintptr_t line = sp; line + 4 <= end; line += 16) {
    const size_t words = (end - line) / 4 < 4 ? size_t((end - line) / 4) : 4;
    uint32_t word[4];
    if (!ReadMemory(line, word, words * 4)) {
      out << "Exception encountered during stack dump.\r\n";
      return;
    }
    out << "0x";
    out.Hex(line, 16) << ": ";
    for (size_t w = 0; w < words; ++w)
      out.Hex(word[w], 8).Char(' ');
    for (size_t w = words; w < 4; ++w)
      out << "         ";
    for (size_t w = 0; w < words; ++w) {
      for (int b = 0; b < 4; ++b) {
        const unsigned char c = (word[w] >> (8 * b)) & 0xff;
        out.Char(c >= 32 && c <= 126 ? char(c) : '.');
      }
    }
    out << "\r\n";
  }
  out << "\r\n";
}

}  // namespace

void WriteErrorLog(int fd, int signal, const siginfo_t* info, const ucontext_t* context,
                   const char* where) {
  Out out(fd);
  const uint32_t code = CodeOf(signal, info, context);
  const uintptr_t ip = InstructionPointer(context);
#if defined(__x86_64__)
  const unsigned cs = unsigned(context->uc_mcontext.gregs[REG_CSGSFS] & 0xffff);
#else
  const unsigned cs = 0;
#endif
  out << g_facts.programName << " caused " << NameOf(code) << " (0x";
  out.Hex(code, 8) << ") \r\nin module ";
  PutModuleOf(out, ip);
  out << " at ";
  out.Hex(cs, 4).Char(':').Hex(ip, 16) << ".\r\n\r\n";
  out << "Exception handler called in " << where << ".\r\n";
  PutSystem(out);
  if (code == AccessViolation) {
#if defined(__x86_64__)
    const bool write = (context->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
    const bool write = false;
#endif
    out << (write ? "Write to" : "Read from") << " location ";
    out.Hex(uintptr_t(info->si_addr), 16) << " caused an access violation.\r\n";
  }
  PutRegisters(out, context);
  PutCode(out, ip);
  PutStack(out, StackPointer(context));
  PutModules(out);
  out << "\r\n===== [end of Errorlog.txt] =====\r\n";
}

}  // namespace talvox::platform::crash
