/*
 * Writes a minidump of the running process to an open descriptor without using the heap. All
 * working buffers live in one anonymous mapping made when the writer is built, which also records
 * the process start and the system description once. Each write first reads the thread list, the
 * memory map and the loaded ELF images from /proc and process memory. It then appends blocks at
 * 8-byte-aligned positions: system info, process times, each thread's context and stack, the
 * thread and memory lists, module names and build ids with their list, the fault, and the raw maps
 * text. The stream directory and the header go in last, at the front of the file, once every block
 * position is known.
 */
#include "qm-app/crash/minidump_writer.hpp"

#include <cpuid.h>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

namespace qm_app {
namespace {

// Stream types and constants of the format.
constexpr std::uint32_t kSignature = 0x504d444d;  // "MDMP"
constexpr std::uint32_t kVersion = 0xa793;
constexpr std::uint32_t kThreadListStream = 3;
constexpr std::uint32_t kModuleListStream = 4;
constexpr std::uint32_t kMemoryListStream = 5;
constexpr std::uint32_t kExceptionStream = 6;
constexpr std::uint32_t kSystemInfoStream = 7;
constexpr std::uint32_t kMiscInfoStream = 15;
constexpr std::uint32_t kLinuxMapsStream = 0x47670009;
constexpr std::uint16_t kArchitectureAmd64 = 9;
constexpr std::uint32_t kPlatformLinux = 0x8201;
constexpr std::uint32_t kElfBuildIdSignature = 0x4270454c;  // "BpEL"
constexpr std::uint32_t kMiscProcessId = 1;
constexpr std::uint32_t kMiscProcessTimes = 2;

// The x86-64 thread context record.
constexpr std::size_t kContextSize = 1232;
// These bits go at offset 48 of each context and tell a reader which register groups hold values;
// the floating-point bit is added only when the signal frame carries those registers.
constexpr std::uint32_t kContextAmd64 = 0x00100000;
constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kDirectoryEntrySize = 12;
constexpr std::size_t kThreadSize = 48;
constexpr std::size_t kModuleSize = 108;
constexpr std::size_t kMemoryDescriptorSize = 16;
constexpr std::size_t kExceptionStreamSize = 168;
constexpr std::size_t kSystemInfoSize = 56;
constexpr std::size_t kMiscInfoSize = 24;

// Limits of what one dump holds.
constexpr std::size_t kMaxThreads = 1024;
constexpr std::size_t kMaxMappings = 32768;
constexpr std::size_t kMaxModules = 2048;
constexpr std::size_t kMapsCapacity = 4 << 20;
constexpr std::size_t kCopyBufferSize = 64 * 1024;
// One buffer serves the thread, memory and module lists in turn. It is sized for the largest, 2048
// modules of 108 bytes plus the 4-byte count (221188 bytes), so it also fits 1024 threads of 48
// bytes (49156).
constexpr std::size_t kListBufferSize = kMaxModules * kModuleSize + 8;
constexpr std::size_t kBuildIdMax = 32;
// The bytes below the stack pointer taken along with the stack (the x86-64 red zone), and the most
// stack bytes kept for one thread.
constexpr std::uint64_t kRedZone = 128;
constexpr std::uint64_t kStackLimit = 256 * 1024;
constexpr std::size_t kPathMax = 4096;

// One line of /proc/self/maps. The path is not copied, so a Mapping stays meaningful only while
// the maps text it indexes is unchanged.
struct Mapping {
  std::uint64_t start, end, offset, inode;
  std::uint32_t path_at, path_len;  // into the maps text
  bool readable;
};

// A thread as it goes into the dump: its context bytes in file layout, the stack range chosen for
// it, and the file positions where the context and the stack were placed.
struct ThreadEntry {
  pid_t tid;
  std::uint32_t context_rva;
  std::uint64_t stack_start;
  std::uint32_t stack_size, stack_rva;
  alignas(16) std::uint8_t context[kContextSize];
};

// A loaded ELF image: its lowest address and the span up to the end of its last mapping, its path
// as a span of the maps text, and up to 32 build-id bytes (build_id_len is 0 when none was found).
struct ModuleEntry {
  std::uint64_t base, size;
  std::uint32_t path_at, path_len;
  std::uint32_t build_id_len;
  std::uint8_t build_id[kBuildIdMax];
};

}  // namespace

// All the working memory of a dump, mapped once.
struct MinidumpScratch {
  // Only fixed-size arrays and plain fields, so the constructor can place the whole struct in one
  // mapped region and a dump needs no allocation.
  char maps[kMapsCapacity];
  std::size_t maps_len;
  Mapping mappings[kMaxMappings];
  std::size_t mapping_count;
  ThreadEntry threads[kMaxThreads];
  std::size_t thread_count;
  ModuleEntry modules[kMaxModules];
  std::size_t module_count;
  std::uint8_t copy[kCopyBufferSize];
  std::uint8_t list[kListBufferSize];
  // getdents64 records are read in place, so the buffer is aligned for their 64-bit fields.
  alignas(8) std::uint8_t dirents[32 * 1024];
  // kPathMax units plus two; add_string stops converting once the next character might not fit,
  // together with the terminator, below 4096 units.
  std::uint16_t utf16[kPathMax + 2];
  char exe_path[kPathMax];
  std::size_t exe_path_len;
  // Where the main thread's stack began at exec: above it lie the arguments and the environment.
  std::uint64_t start_stack;
  std::uint64_t create_time;  // seconds since 1970
  char system_text[512];
  std::size_t system_text_len;
  std::uint8_t system_info[kSystemInfoSize];
  // The getcontext target for the writer's own thread, for which no signal frame supplies
  // registers.
  ucontext_t own_context;
};

namespace {

// --- little-endian placement -------------------------------------------------------------------

void put16(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, 2); }
// Values are copied in host byte order, which on x86-64 is the little-endian order the format
// uses.
void put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
void put64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, 8); }

// --- text scanning without allocation ----------------------------------------------------------

std::uint64_t parse_hex(const char*& p, const char* end) {
  // Reads hex digits and leaves p on the first non-digit, skipping an optional 0x. With no digits
  // it gives 0 and leaves p in place; overflow wraps.
  std::uint64_t v = 0;
  if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  while (p < end) {
    const char c = *p;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v * 16 + static_cast<std::uint64_t>(d);
    ++p;
  }
  return v;
}

// The same contract in base 10, used for inode numbers, tids and /proc fields.
std::uint64_t parse_dec(const char*& p, const char* end) {
  std::uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + static_cast<std::uint64_t>(*p++ - '0');
  return v;
}

void skip_blanks(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
}

// Stops at a blank or a newline, so it never crosses into the next line.
void skip_field(const char*& p, const char* end) {
  while (p < end && *p != ' ' && *p != '\t' && *p != '\n') ++p;
}

// Appends the decimal digits of `v` at `out`; returns the end.
char* put_dec(char* out, std::uint64_t v) {
  char digits[24];
  int n = 0;
  // Digits come out lowest first into a scratch array and are copied back reversed; the do-while
  // writes a single 0 for zero. 24 places cover the 20 digits of the largest 64-bit value. No
  // terminator is written.
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *out++ = digits[--n];
  return out;
}

// Reads a whole small file into `buffer`; the length read, or -1.
ssize_t read_file(const char* path, char* buffer, std::size_t capacity) {
  // Stops when the buffer is full or at end of file, so a longer file is cut at capacity. The text
  // is not NUL-terminated. An empty file gives 0; only a failed open gives -1.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t total = 0;
  while (total < capacity) {
    const ssize_t n = ::read(fd, buffer + total, capacity - total);
    // An interrupted read is retried instead of ending the file early.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return static_cast<ssize_t>(total);
}

// Copies process memory; the number of bytes read (0 when the address is not readable).
std::size_t read_memory(std::uint64_t address, void* out, std::size_t size) {
  // Reading the own pid through process_vm_readv goes through the kernel, so an unmapped or
  // protected address gives an error or a short count, not a signal inside the writer. The count
  // is the readable prefix.
  struct iovec local {out, size};
  struct iovec remote {reinterpret_cast<void*>(address), size};
  const ssize_t n = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// --- the file ----------------------------------------------------------------------------------

struct Output {
  int fd;
  std::uint64_t next;  // where the next block goes
  // Cleared on the first failed write or when the file would pass 4 GiB; once false, at writes
  // nothing more and write reports failure.
  bool ok;

  void at(std::uint64_t offset, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (ok && size > 0) {
      // Explicit offsets let blocks, and the later directory and header, be written without
      // seeking; short writes continue where they stopped.
      const ssize_t n = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes also counts as failure, so a descriptor that accepts nothing cannot
      // loop forever.
      if (n <= 0) {
        ok = false;
        break;
      }
      bytes += n;
      offset += static_cast<std::uint64_t>(n);
      size -= static_cast<std::size_t>(n);
    }
  }

  // Places a block at the next 8-byte boundary and returns its position.
  std::uint32_t add(const void* data, std::size_t size) {
    // For example, next 45 becomes 48. With 7 streams the first block would start at 32 + 7 * 12 =
    // 116, which is rounded to 120.
    next = (next + 7) & ~std::uint64_t{7};
    const std::uint64_t rva = next;
    at(rva, data, size);
    next += size;
    // Positions in the format are 32-bit, so a block ending past 4 GiB fails the dump instead of
    // wrapping.
    if (next > 0xffffffffu) ok = false;
    return static_cast<std::uint32_t>(rva);
  }
};

// A length-prefixed UTF-16 string from UTF-8 bytes (bad sequences become U+FFFD).
std::uint32_t add_string(Output& out, MinidumpScratch& s, const char* text, std::size_t len) {
  std::size_t units = 2;  // the length prefix takes the first two units
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const auto* end = p + len;
  // cap = 8196 bytes / 2 - 2 = 4096 units. The loop needs units + 2 < cap so that a surrogate pair
  // still fits, with the terminator after it.
  const std::size_t cap = sizeof(s.utf16) / 2 - 2;
  while (p < end && units + 2 < cap) {
    std::uint32_t c = *p++;
    int extra = 0;
    // A lead byte fixes how many continuation bytes follow and keeps its payload bits, and a lone
    // byte 0x80 to 0xbf becomes U+FFFD. For example, 0xc3 0xa9 gives extra 1 and c = 0x03, then
    // (0x03 << 6) | 0x29 = 0xe9.
    if (c >= 0xf0 && c < 0xf8) extra = 3, c &= 0x07;
    else if (c >= 0xe0) extra = 2, c &= 0x0f;
    else if (c >= 0xc0) extra = 1, c &= 0x1f;
    else if (c >= 0x80) c = 0xfffd;
    for (; extra > 0; --extra) {
      // A missing or wrong continuation yields U+FFFD without consuming the byte, which is then
      // read again as a new lead byte.
      if (p >= end || (*p & 0xc0) != 0x80) {
        c = 0xfffd;
        break;
      }
      c = (c << 6) | (*p++ & 0x3f);
    }
    // Values beyond U+10FFFF and UTF-16 surrogate values become U+FFFD.
    if (c > 0x10ffff || (c >= 0xd800 && c < 0xe000)) c = 0xfffd;
    // Code points above U+FFFF are split into a pair. For example, U+1F600 - 0x10000 = 0xF600
    // gives 0xD83D and 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      s.utf16[units++] = static_cast<std::uint16_t>(0xd800 | (c >> 10));
      s.utf16[units++] = static_cast<std::uint16_t>(0xdc00 | (c & 0x3ff));
    } else {
      s.utf16[units++] = static_cast<std::uint16_t>(c);
    }
  }
  // The prefix counts bytes without the terminator. For "é" it is 2, and the block written is 4
  // units (two for the prefix, one character, one terminator), which is 8 bytes.
  const std::uint32_t bytes = static_cast<std::uint32_t>((units - 2) * 2);
  // The 4-byte count overlays units 0 and 1.
  std::memcpy(s.utf16, &bytes, 4);
  s.utf16[units++] = 0;
  return out.add(s.utf16, units * 2);
}

// Copies [start, start + size) of the process into the file, zeros where it cannot be read.
std::uint32_t add_memory(Output& out, MinidumpScratch& s, std::uint64_t start, std::size_t size) {
  // Aligned like add, but the bytes stream through s.copy in chunks of 64 KiB, so a block of any
  // size needs no buffer of its own.
  out.next = (out.next + 7) & ~std::uint64_t{7};
  const auto rva = static_cast<std::uint32_t>(out.next);
  std::size_t done = 0;
  while (out.ok && done < size) {
    const std::size_t chunk = std::min(size - done, sizeof(s.copy));
    const std::size_t got = read_memory(start + done, s.copy, chunk);
    // An unreadable tail is zero-filled, so the block keeps its declared size and the positions
    // after it stay right.
    if (got < chunk) std::memset(s.copy + got, 0, chunk - got);
    out.at(out.next, s.copy, chunk);
    out.next += chunk;
    done += chunk;
  }
  if (out.next > 0xffffffffu) out.ok = false;
  return rva;
}

// --- what the process holds --------------------------------------------------------------------

void read_mappings(MinidumpScratch& s) {
  const ssize_t n = read_file("/proc/self/maps", s.maps, sizeof(s.maps));
  s.maps_len = n > 0 ? static_cast<std::size_t>(n) : 0;
  // A map cut short keeps only whole lines.
  if (s.maps_len == sizeof(s.maps))
    while (s.maps_len > 0 && s.maps[s.maps_len - 1] != '\n') --s.maps_len;
  s.mapping_count = 0;
  const char* p = s.maps;
  const char* end = s.maps + s.maps_len;
  // A line reads start-end perms offset dev inode path. For example, "7f00-7f80 r-xp 00000000
  // 08:01 1234 /lib/x.so" gives start 0x7f00, end 0x7f80, readable, offset 0, inode 1234, and a
  // path span covering /lib/x.so. The path is empty for anonymous mappings.
  while (p < end && s.mapping_count < kMaxMappings) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!line_end) line_end = end;
    Mapping m{};
    m.start = parse_hex(p, line_end);
    if (p < line_end && *p == '-') ++p;
    m.end = parse_hex(p, line_end);
    skip_blanks(p, line_end);
    // Readability comes from the first permission character only.
    m.readable = p < line_end && *p == 'r';
    skip_field(p, line_end);
    skip_blanks(p, line_end);
    m.offset = parse_hex(p, line_end);
    skip_blanks(p, line_end);
    skip_field(p, line_end);  // device
    skip_blanks(p, line_end);
    m.inode = parse_dec(p, line_end);
    skip_blanks(p, line_end);
    m.path_at = static_cast<std::uint32_t>(p - s.maps);
    m.path_len = static_cast<std::uint32_t>(line_end - p);
    // Empty or unparsable lines come out with end <= start and are dropped.
    if (m.end > m.start) s.mappings[s.mapping_count++] = m;
    // When the last line has no newline this steps past end, which ends the loop.
    p = line_end + 1;
  }
}

// A linear scan that returns the first mapping containing the address, or null.
const Mapping* mapping_at(const MinidumpScratch& s, std::uint64_t address) {
  for (std::size_t i = 0; i < s.mapping_count; ++i)
    if (s.mappings[i].start <= address && address < s.mappings[i].end) return &s.mappings[i];
  return nullptr;
}

// The GNU build id of the ELF image loaded at `base`.
std::uint32_t read_build_id(std::uint64_t base, std::uint8_t* out) {
  Elf64_Ehdr eh;
  if (read_memory(base, &eh, sizeof(eh)) != sizeof(eh)) return 0;
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return 0;
  // Only 64-bit images with standard-sized program headers, at most 64 of them, fit the stack
  // array ph.
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > 64) return 0;
  Elf64_Phdr ph[64];
  const std::size_t ph_bytes = eh.e_phnum * sizeof(Elf64_Phdr);
  if (read_memory(base + eh.e_phoff, ph, ph_bytes) != ph_bytes) return 0;
  std::uint64_t first_load = ~std::uint64_t{0};
  for (int i = 0; i < eh.e_phnum; ++i)
    if (ph[i].p_type == PT_LOAD) first_load = std::min(first_load, ph[i].p_vaddr & ~std::uint64_t{0xfff});
  if (first_load == ~std::uint64_t{0}) return 0;
  const std::uint64_t bias = base - first_load;
  for (int i = 0; i < eh.e_phnum; ++i) {
    if (ph[i].p_type != PT_NOTE) continue;
    std::uint8_t notes[4096];
    // Each note segment is read up to 4096 bytes; notes beyond that are not seen.
    const std::size_t size = std::min<std::uint64_t>(ph[i].p_memsz, sizeof(notes));
    const std::size_t got = read_memory(bias + ph[i].p_vaddr, notes, size);
    std::size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= got) {
      Elf64_Nhdr nh;
      std::memcpy(&nh, notes + at, sizeof(nh));
      const std::size_t name_at = at + sizeof(nh);
      // Name and descriptor are each padded to 4 bytes. For example, a note at offset 0 with
      // namesz 4 and descsz 20 has its name at 12, its descriptor at 16, and the next note at 36.
      const std::size_t desc_at = name_at + ((nh.n_namesz + 3) & ~3u);
      const std::size_t next = desc_at + ((nh.n_descsz + 3) & ~3u);
      if (next > got) break;
      // namesz 4 is "GNU" with its terminator; the id is cut to 32 bytes.
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0) {
        const std::uint32_t len = std::min<std::uint32_t>(nh.n_descsz, kBuildIdMax);
        std::memcpy(out, notes + desc_at, len);
        return len;
      }
      at = next;
    }
  }
  return 0;
}

void find_modules(MinidumpScratch& s) {
  s.module_count = 0;
  for (std::size_t i = 0; i < s.mapping_count && s.module_count < kMaxModules; ++i) {
    const Mapping& m = s.mappings[i];
    // An image starts at a readable, file-backed mapping of offset 0 with an absolute path. Other
    // mappings, such as anonymous ones, bracketed names or later segments, are skipped here.
    if (m.offset != 0 || m.inode == 0 || m.path_len == 0 || s.maps[m.path_at] != '/' || !m.readable) continue;
    char magic[4];
    if (read_memory(m.start, magic, 4) != 4 || std::memcmp(magic, ELFMAG, SELFMAG) != 0) continue;
    ModuleEntry& mod = s.modules[s.module_count];
    mod.base = m.start;
    std::uint64_t end = m.end;
    // Later mappings of the same inode and path widen the image to their highest end, and mappings
    // of other files in between are passed over. Another offset-0 mapping of that file is a
    // separate load and stops the widening.
    for (std::size_t j = i + 1; j < s.mapping_count; ++j) {
      const Mapping& next = s.mappings[j];
      if (next.inode != m.inode || next.path_len != m.path_len ||
          std::memcmp(s.maps + next.path_at, s.maps + m.path_at, m.path_len) != 0)
        continue;
      if (next.offset == 0) break;  // a second load of the same file
      end = std::max(end, next.end);
    }
    mod.size = end - m.start;
    mod.path_at = m.path_at;
    mod.path_len = m.path_len;
    mod.build_id_len = read_build_id(m.start, mod.build_id);
    // The program itself goes first.
    if (m.path_len == s.exe_path_len && std::memcmp(s.maps + m.path_at, s.exe_path, m.path_len) == 0)
      std::rotate(s.modules, s.modules + s.module_count, s.modules + s.module_count + 1);
    ++s.module_count;
  }
}

// Registers from a signal frame or getcontext.
void context_from_ucontext(std::uint8_t* c, const ucontext_t& uc) {
  const auto& g = uc.uc_mcontext.gregs;
  std::uint32_t flags = kContextControl | kContextInteger | kContextSegments;
  // cs, gs, fs and ss arrive packed as 16-bit fields of one register slot, lowest first, and are
  // split into their places in the record.
  const auto csgsfs = static_cast<std::uint64_t>(g[REG_CSGSFS]);
  put16(c + 56, static_cast<std::uint16_t>(csgsfs & 0xffff));          // cs
  put16(c + 64, static_cast<std::uint16_t>((csgsfs >> 16) & 0xffff));  // gs
  put16(c + 62, static_cast<std::uint16_t>((csgsfs >> 32) & 0xffff));  // fs
  put16(c + 66, static_cast<std::uint16_t>((csgsfs >> 48) & 0xffff));  // ss
  put32(c + 68, static_cast<std::uint32_t>(g[REG_EFL]));
  // Seventeen 64-bit slots from offset 120 in this order, so rsp (index 4) lands at 152 and rip
  // (index 16) at 248. context_from_syscall and write rely on these same offsets.
  const int order[] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                       REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP};
  for (int i = 0; i < 17; ++i) put64(c + 120 + 8 * i, static_cast<std::uint64_t>(g[order[i]]));
  if (uc.uc_mcontext.fpregs) {
    // The 512-byte floating-point save area is copied whole when the frame has one, with mxcsr
    // also placed at 52; without it the floating-point flag stays clear.
    std::memcpy(c + 256, uc.uc_mcontext.fpregs, 512);
    put32(c + 52, uc.uc_mcontext.fpregs->mxcsr);
    flags |= kContextFloatingPoint;
  }
  put32(c + 48, flags);
}

// The stack pointer and instruction pointer of a thread blocked in a system call, which the kernel
// shows in /proc/self/task/<tid>/syscall as "nr args... sp pc". Threads that are running give none.
void context_from_syscall(std::uint8_t* c, pid_t tid) {
  // Until the file is parsed the record claims no register group, and its rsp stays 0, so
  // choose_stack gives this thread no stack.
  put32(c + 48, kContextAmd64);
  char path[64] = "/proc/self/task/";
  char* e = put_dec(path + std::strlen(path), static_cast<std::uint64_t>(tid));
  // Copying 9 bytes includes the terminating NUL. For example, tid 1234 gives
  // /proc/self/task/1234/syscall.
  std::memcpy(e, "/syscall", 9);
  char text[256];
  const ssize_t n = read_file(path, text, sizeof(text));
  // Text that does not begin with a digit leaves the context empty.
  if (n <= 0 || text[0] < '0' || text[0] > '9') return;
  const char* p = text;
  const char* end = text + n;
  std::uint64_t fields[9];
  int count = 0;
  while (p < end && count < 9) {
    skip_blanks(p, end);
    if (p >= end || *p == '\n') break;
    fields[count] = count == 0 ? parse_dec(p, end) : parse_hex(p, end);
    ++count;
    skip_field(p, end);
  }
  // Exactly nine fields are needed: the call number, six arguments, sp and pc. Anything else
  // leaves only the bare flag.
  if (count != 9) return;
  put64(c + 152, fields[7]);  // rsp
  put64(c + 248, fields[8]);  // rip
  put32(c + 48, kContextControl);
}

void list_threads(MinidumpScratch& s) {
  s.thread_count = 0;
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    // getdents64 is called directly into the scratch buffer, so no directory stream is allocated.
    // It returns 0 at the end and a negative value on error, and both end the loop.
    const long n = ::syscall(SYS_getdents64, fd, s.dirents, sizeof(s.dirents));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(s.dirents + at);
      at += d->d_reclen;
      const char* name = d->d_name;
      // Skips . and .. entries. Tids past the first 1024 are left out, but the directory is still
      // read to its end.
      if (name[0] < '0' || name[0] > '9') continue;
      const char* p = name;
      const auto tid = static_cast<pid_t>(parse_dec(p, name + std::strlen(name)));
      if (s.thread_count < kMaxThreads) s.threads[s.thread_count++].tid = tid;
    }
  }
  ::close(fd);
}

// The stack part of the dump for a thread whose stack pointer is `sp`: from just below it up the
// stack's mapping, bounded. A stack pointer in a guard page (an overflow) takes the mapping above.
void choose_stack(const MinidumpScratch& s, ThreadEntry& t, std::uint64_t sp) {
  t.stack_start = 0;
  t.stack_size = 0;
  if (sp == 0) return;
  const Mapping* m = mapping_at(s, sp);
  // A stack pointer outside any readable mapping takes the lowest readable mapping that starts
  // within 64 KiB above it.
  if (!m || !m->readable) {
    const Mapping* above = nullptr;
    for (std::size_t i = 0; i < s.mapping_count; ++i)
      if (s.mappings[i].start > sp && s.mappings[i].start - sp <= 64 * 1024 && s.mappings[i].readable &&
          (!above || s.mappings[i].start < above->start))
        above = &s.mappings[i];
    m = above;
    if (!m) return;
  }
  // For example, sp 0x10080 in the mapping [0x10000, 0x90000) gives start 0x10000 (sp minus 0x80)
  // and end min(0x90000, 0x10000 + 0x40000) = 0x50000, so 256 KiB are taken.
  const std::uint64_t start = std::max(m->start, sp > kRedZone ? sp - kRedZone : 0);
  std::uint64_t end = std::min(m->end, start + kStackLimit);
  // The environment (tokens, the home folder) never goes into a dump.
  if (s.start_stack > start && s.start_stack < end) end = s.start_stack;
  t.stack_start = start;
  // The range is at most 256 KiB, so the 32-bit size cannot overflow.
  t.stack_size = static_cast<std::uint32_t>(end - start);
}

// From /proc/self/stat (fields counted after the command name in parentheses): where the main thread's
// stack began (field 28) and when the process started, in seconds since 1970 (field 22, in clock ticks
// since the boot time that /proc/stat gives).
void read_process_start(MinidumpScratch& s) {
  s.start_stack = 0;
  s.create_time = 0;
  char text[2048];
  ssize_t n = read_file("/proc/self/stat", text, sizeof(text));
  if (n <= 0) return;
  const char* end = text + n;
  const char* p = end;
  while (p > text && p[-1] != ')') --p;
  if (p == text) return;
  std::uint64_t start_ticks = 0;
  // Each pass moves to the next field and parses it when it is 22 (start time in ticks) or 28
  // (stack start); skip_field then passes whatever the parse left.
  for (int field = 3; field <= 28; ++field) {
    skip_blanks(p, end);
    if (field == 22) start_ticks = parse_dec(p, end);
    if (field == 28) s.start_stack = parse_dec(p, end);
    skip_field(p, end);
  }
  n = read_file("/proc/stat", text, sizeof(text));
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  // Without /proc/stat or a tick rate, and also when no btime line lies within the 2048 bytes
  // read, create_time stays 0.
  if (n <= 0 || ticks_per_second <= 0) return;
  end = text + n;
  for (p = text; p < end;) {
    const char* line_end = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!line_end) line_end = end;
    if (line_end - p > 6 && std::memcmp(p, "btime ", 6) == 0) {
      p += 6;
      // For example, btime 1000, start_ticks 250 and 100 ticks per second give 1002; the fraction
      // of a second is dropped.
      s.create_time = parse_dec(p, line_end) + start_ticks / static_cast<std::uint64_t>(ticks_per_second);
      return;
    }
    p = line_end + 1;
  }
}

void prepare_system_info(MinidumpScratch& s) {
  std::uint8_t* p = s.system_info;
  std::memset(p, 0, sizeof(s.system_info));
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  std::uint32_t vendor[3] = {0, 0, 0};
  // Leaf 0 returns the vendor text in ebx, edx, ecx, and they are stored in that order.
  if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
    vendor[0] = ebx, vendor[1] = edx, vendor[2] = ecx;
  }
  unsigned version = 0, features = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) version = eax, features = edx;
  // For example, version 0x000906EA gives family 6 and base model 0xE. Since the family is at
  // least 6, extended model 9 makes the model 0x9E, and with stepping 0xA the value at offset 4 is
  // 0x9E0A. Family 0xf would add the extended family bits instead.
  unsigned family = (version >> 8) & 0xf;
  unsigned model = (version >> 4) & 0xf;
  if (family == 0xf) family += (version >> 20) & 0xff;
  if (family >= 6) model |= ((version >> 16) & 0xf) << 4;
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  put16(p + 0, kArchitectureAmd64);
  put16(p + 2, static_cast<std::uint16_t>(family));
  put16(p + 4, static_cast<std::uint16_t>((model << 8) | (version & 0xf)));
  // The processor count must fit one byte; a failed sysconf (-1) becomes 1.
  p[6] = static_cast<std::uint8_t>(std::clamp<long>(cpus, 1, 255));
  p[7] = 1;  // a workstation
  struct utsname u {};
  s.system_text_len = 0;
  if (::uname(&u) == 0) {
    // The release is read as up to three dot-separated decimal runs. Parsing stops at the first
    // other character, so any suffix is ignored and missing parts read 0.
    const char* q = u.release;
    const char* qe = q + std::strlen(q);
    const auto major = parse_dec(q, qe);
    if (q < qe && *q == '.') ++q;
    const auto minor = parse_dec(q, qe);
    if (q < qe && *q == '.') ++q;
    const auto build = parse_dec(q, qe);
    put32(p + 8, static_cast<std::uint32_t>(major));
    put32(p + 12, static_cast<std::uint32_t>(minor));
    put32(p + 16, static_cast<std::uint32_t>(build));
    // "Linux <release> <version> <machine>", as the system describes itself.
    const char* parts[] = {u.sysname, u.release, u.version, u.machine};
    for (const char* part : parts) {
      // Each part is cut to what still fits and a space separates non-empty parts; the text is not
      // terminated, and its length is kept instead.
      const std::size_t len = std::min(std::strlen(part), sizeof(s.system_text) - s.system_text_len - 1);
      if (s.system_text_len != 0 && len != 0) s.system_text[s.system_text_len++] = ' ';
      std::memcpy(s.system_text + s.system_text_len, part, len);
      s.system_text_len += len;
    }
  }
  put32(p + 20, kPlatformLinux);
  // p + 24: the description's position, filled in when written.
  put32(p + 32, vendor[0]);
  put32(p + 36, vendor[1]);
  put32(p + 40, vendor[2]);
  put32(p + 44, version);
  put32(p + 48, features);
}

}  // namespace

MinidumpWriter::MinidumpWriter() {
  // One private anonymous mapping holds the several-megabyte scratch, so nothing later needs the
  // heap. When it fails, the constructor returns without setting scratch_, and write returns
  // false.
  void* memory = ::mmap(nullptr, sizeof(MinidumpScratch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return;
  scratch_ = new (memory) MinidumpScratch;
  // readlink does not terminate the path, so exe_path_len carries its length. When readlink fails
  // the length is 0, which no module path matches because modules need a non-empty path.
  const ssize_t n = ::readlink("/proc/self/exe", scratch_->exe_path, sizeof(scratch_->exe_path));
  scratch_->exe_path_len = n > 0 ? static_cast<std::size_t>(n) : 0;
  // The process start and the system description are read once here rather than during each dump.
  read_process_start(*scratch_);
  prepare_system_info(*scratch_);
}

MinidumpWriter::~MinidumpWriter() {
  // Unmaps the same size that was mapped; no destructor runs on the scratch.
  if (scratch_) ::munmap(scratch_, sizeof(MinidumpScratch));
}

bool MinidumpWriter::write(int fd, const DumpRequest& request) {
  if (!scratch_) return false;
  MinidumpScratch& s = *scratch_;
  ::getcontext(&s.own_context);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));

  // Mappings come before modules because find_modules works from the parsed mappings and the
  // executable path.
  list_threads(s);
  read_mappings(s);
  find_modules(s);

  // The exception stream exists only for faults, and the 7 or 6 streams decide where the first
  // block starts.
  const std::uint32_t stream_count = request.fault ? 7 : 6;
  // Blocks start after the header and a directory of stream_count entries; both are filled in at
  // the end.
  Output out{fd, kHeaderSize + stream_count * kDirectoryEntrySize, true};
  std::uint8_t directory[7 * kDirectoryEntrySize];
  std::uint32_t entries = 0;
  // Directory entries are appended in the order the streams are written, and entries is their
  // final count.
  auto note_stream = [&](std::uint32_t type, std::uint32_t size, std::uint32_t rva) {
    std::uint8_t* e = directory + entries++ * kDirectoryEntrySize;
    put32(e, type);
    put32(e + 4, size);
    put32(e + 8, rva);
  };

  // System information with its description.
  put32(s.system_info + 24, add_string(out, s, s.system_text, s.system_text_len));
  // The description was added first, so offset 24 of the system-info block already holds its
  // position when the block goes out.
  note_stream(kSystemInfoStream, kSystemInfoSize, out.add(s.system_info, kSystemInfoSize));

  // Process id and times.
  {
    std::uint8_t misc[kMiscInfoSize] = {};
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    // Size, the bits naming the filled fields, pid, start time, then user and system CPU time,
    // each truncated to 32 bits, with times in whole seconds.
    put32(misc, kMiscInfoSize);
    put32(misc + 4, kMiscProcessId | kMiscProcessTimes);
    put32(misc + 8, static_cast<std::uint32_t>(::getpid()));
    put32(misc + 12, static_cast<std::uint32_t>(s.create_time));
    put32(misc + 16, static_cast<std::uint32_t>(usage.ru_utime.tv_sec));
    put32(misc + 20, static_cast<std::uint32_t>(usage.ru_stime.tv_sec));
    note_stream(kMiscInfoStream, kMiscInfoSize, out.add(misc, kMiscInfoSize));
  }

  // Threads: registers and stacks.
  std::uint32_t fault_context_rva = 0;
  for (std::size_t i = 0; i < s.thread_count; ++i) {
    ThreadEntry& t = s.threads[i];
    std::memset(t.context, 0, kContextSize);
    // The requesting thread uses the signal's context when there is one, the writer uses its
    // getcontext, and every other thread only what its syscall file shows.
    if (t.tid == request.thread_id && request.context)
      context_from_ucontext(t.context, *request.context);
    else if (t.tid == self)
      context_from_ucontext(t.context, s.own_context);
    else
      context_from_syscall(t.context, t.tid);
    std::uint64_t sp;
    // rsp sits at offset 152 in every variant, and is 0 when no registers were found.
    std::memcpy(&sp, t.context + 152, 8);
    choose_stack(s, t, sp);
    t.context_rva = out.add(t.context, kContextSize);
    // If the requesting thread is not among the listed tids, fault_context_rva stays 0 and the
    // exception stream points to no context.
    if (t.tid == request.thread_id) fault_context_rva = t.context_rva;
    // Each stack follows its context in the file; position 0 means the thread has no stack.
    t.stack_rva = t.stack_size ? add_memory(out, s, t.stack_start, t.stack_size) : 0;
  }
  {
    // s.list is reused for each list in turn: each one is built and written before the next
    // overwrites it.
    put32(s.list, static_cast<std::uint32_t>(s.thread_count));
    for (std::size_t i = 0; i < s.thread_count; ++i) {
      const ThreadEntry& t = s.threads[i];
      std::uint8_t* e = s.list + 4 + i * kThreadSize;
      std::memset(e, 0, kThreadSize);
      put32(e, static_cast<std::uint32_t>(t.tid));
      put64(e + 24, t.stack_start);
      put32(e + 32, t.stack_size);
      put32(e + 36, t.stack_rva);
      put32(e + 40, kContextSize);
      put32(e + 44, t.context_rva);
    }
    // For example, 3 threads give 4 + 3 * 48 = 148 bytes.
    const std::size_t size = 4 + s.thread_count * kThreadSize;
    note_stream(kThreadListStream, static_cast<std::uint32_t>(size), out.add(s.list, size));
  }
  {
    // Only threads with a stack get a memory descriptor, so the count is written over the first 4
    // bytes after the loop.
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.thread_count; ++i) {
      const ThreadEntry& t = s.threads[i];
      if (!t.stack_size) continue;
      std::uint8_t* e = s.list + 4 + count++ * kMemoryDescriptorSize;
      put64(e, t.stack_start);
      put32(e + 8, t.stack_size);
      put32(e + 12, t.stack_rva);
    }
    put32(s.list, static_cast<std::uint32_t>(count));
    const std::size_t size = 4 + count * kMemoryDescriptorSize;
    note_stream(kMemoryListStream, static_cast<std::uint32_t>(size), out.add(s.list, size));
  }

  // Modules: names and build ids first, then the list that points at them.
  {
    // Names and build-id records are written out while the entries fill s.list. The entries hold
    // only those blocks' positions, so the list itself goes out after the loop.
    for (std::size_t i = 0; i < s.module_count; ++i) {
      ModuleEntry& m = s.modules[i];
      const std::uint32_t name = add_string(out, s, s.maps + m.path_at, m.path_len);
      std::uint8_t cv[4 + kBuildIdMax];
      put32(cv, kElfBuildIdSignature);
      std::memcpy(cv + 4, m.build_id, m.build_id_len);
      // Without a build id no record is written, and its size and position stay 0.
      const std::uint32_t cv_size = m.build_id_len ? 4 + m.build_id_len : 0;
      const std::uint32_t cv_rva = cv_size ? out.add(cv, cv_size) : 0;
      std::uint8_t* e = s.list + 4 + i * kModuleSize;
      std::memset(e, 0, kModuleSize);
      put64(e, m.base);
      // The image size is clamped to 32 bits.
      put32(e + 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(m.size, 0xffffffffu)));
      put32(e + 20, name);
      put32(e + 76, cv_size);
      put32(e + 80, cv_rva);
    }
    put32(s.list, static_cast<std::uint32_t>(s.module_count));
    const std::size_t size = 4 + s.module_count * kModuleSize;
    note_stream(kModuleListStream, static_cast<std::uint32_t>(size), out.add(s.list, size));
  }

  // The fault: the signal number as the code, its si_code as the flags, the faulting address.
  if (request.fault) {
    std::uint8_t e[kExceptionStreamSize] = {};
    put32(e, static_cast<std::uint32_t>(request.thread_id));
    put32(e + 8, static_cast<std::uint32_t>(request.fault->si_signo));
    put32(e + 12, static_cast<std::uint32_t>(request.fault->si_code));
    put64(e + 24, reinterpret_cast<std::uint64_t>(request.fault->si_addr));
    // The context size is 0 when no context of the faulting thread was written.
    put32(e + 160, fault_context_rva ? kContextSize : 0);
    put32(e + 164, fault_context_rva);
    note_stream(kExceptionStream, kExceptionStreamSize, out.add(e, kExceptionStreamSize));
  }

  // The maps text exactly as read, already trimmed to whole lines when it filled the buffer.
  note_stream(kLinuxMapsStream, static_cast<std::uint32_t>(s.maps_len), out.add(s.maps, s.maps_len));

  // The directory and header are written last, at the front. Because at writes nothing once ok is
  // false, a dump that failed midway is left without its header.
  out.at(kHeaderSize, directory, entries * kDirectoryEntrySize);
  std::uint8_t header[kHeaderSize] = {};
  put32(header, kSignature);
  put32(header + 4, kVersion);
  put32(header + 8, entries);
  put32(header + 12, kHeaderSize);
  // Seconds since 1970, truncated to 32 bits.
  put32(header + 20, static_cast<std::uint32_t>(::time(nullptr)));
  out.at(0, header, kHeaderSize);
  // True only when every write succeeded and every block ended below 4 GiB.
  return out.ok;
}

}  // namespace qm_app
