/*
 * Stops a dynamically loaded library from opening a new descriptor onto the process's own standard
 * input, output or error. GuardLibraryOpens records the identities of descriptors 0 to 2 once,
 * then rewrites the library's relocated slots for open, fopen and creat, and their 64-bit names,
 * to point at guarded wrappers. Each wrapper calls through the previous slot value kept in an
 * atomic. If the result has the device and inode of a recorded stream, the wrapper closes it and
 * fails with EACCES. Patching happens only on Linux for x86-64 and AArch64; elsewhere it succeeds
 * without changing anything.
 */
#include "backend/platform/descriptor_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <link.h> // the ELF loader's view; the guard is Linux only
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vex {
namespace {

struct StreamId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool guarded = false;
};

// The streams as they were when the first library was guarded; written once
// under the call_once below, read by every guarded open after.
std::array<StreamId, 3> gStreams;

void recordStreams() {
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st {};
    // Regular files and directories are not recorded, so only streams on pipes, terminals, sockets
    // and other special files are guarded.
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      continue;
    }
    gStreams[static_cast<std::size_t>(fd)] = {st.st_dev, st.st_ino, true};
  }
}

// Identity is device plus inode, so a match holds whatever path was used to reach the same file.
bool isOwnStream(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return false;
  }
  for (const StreamId &s : gStreams) {
    if (s.guarded && s.dev == st.st_dev && s.ino == st.st_ino) {
      return true;
    }
  }
  return false;
}

using OpenFn = int (*)(const char *, int, ...);
using FopenFn = FILE *(*)(const char *, const char *);
using CreatFn = int (*)(const char *, mode_t);

// What the library's slots held before: the C library's functions, or a
// sanitizer's wrappers of them.
std::atomic<OpenFn> gOpen{nullptr};
std::atomic<FopenFn> gFopen{nullptr};
std::atomic<CreatFn> gCreat{nullptr};

// The descriptor is closed before errno is set, so close cannot overwrite the EACCES the caller
// sees.
int refuse(int fd) {
  ::close(fd);
  errno = EACCES;
  return -1;
}

int guardedOpen(const char *path, int flags, ...) {
  mode_t mode = 0;
  // The mode argument exists only with O_CREAT or O_TMPFILE. O_TMPFILE shares bits with
  // O_DIRECTORY, so its whole value is compared rather than any one bit.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, unsigned int));
    va_end(ap);
  }
  const int fd = gOpen.load()(path, flags, mode);
  return fd >= 0 && isOwnStream(fd) ? refuse(fd) : fd;
}

FILE *guardedFopen(const char *path, const char *mode) {
  FILE *f = gFopen.load()(path, mode);
  if (f != nullptr && isOwnStream(::fileno(f))) {
    std::fclose(f);
    errno = EACCES;
    return nullptr;
  }
  return f;
}

int guardedCreat(const char *path, mode_t mode) {
  const int fd = gCreat.load()(path, mode);
  return fd >= 0 && isOwnStream(fd) ? refuse(fd) : fd;
}

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))

#if defined(__x86_64__)
constexpr std::uint32_t kJumpSlot = R_X86_64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_X86_64_GLOB_DAT;
#else
constexpr std::uint32_t kJumpSlot = R_AARCH64_JUMP_SLOT;
constexpr std::uint32_t kGlobDat = R_AARCH64_GLOB_DAT;
#endif

// The part of a loaded object that the loader makes read-only once it has
// relocated it.
struct Relro {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
};

// Finds the object among dl_iterate_phdr's entries by base address and name and takes its
// PT_GNU_RELRO segment. With no match or no such segment, both bounds stay 0 and no slot counts as
// read-only.
Relro relroOf(const link_map *lm) {
  struct Search {
    const link_map *lm;
    Relro found;
  } search{lm, {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info *info, std::size_t, void *data) -> int {
        auto *s = static_cast<Search *>(data);
        if (info->dlpi_addr != s->lm->l_addr || info->dlpi_name == nullptr ||
            std::strcmp(info->dlpi_name, s->lm->l_name) != 0) {
          return 0;
        }
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_GNU_RELRO) {
            s->found.start = info->dlpi_addr + info->dlpi_phdr[i].p_vaddr;
            s->found.end = s->found.start + info->dlpi_phdr[i].p_memsz;
          }
        }
        // Returning 1 ends the iteration at the matching object.
        return 1;
      },
      &search);
  return search.found;
}

// Points one relocated slot of the library at replacement, keeping what it
// held. A slot under RELRO is made writable for the one write and read-only
// again; any other page keeps the protection it had.
bool patchSlot(void **slot, void *replacement, void **previous, const Relro &relro) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(slot);
  // Page sizes are powers of two, so masking rounds the slot's address down to its page.
  void *start = reinterpret_cast<void *>(at & ~(page - 1));
  const bool readOnly = at >= relro.start && at < relro.end;
  if (readOnly && ::mprotect(start, page, PROT_READ | PROT_WRITE) != 0) {
    return false;
  }
  // previous is set only while still null, so it keeps the first value seen. Because patchLibrary
  // seeds it from the atomics, that holds across libraries too.
  if (*previous == nullptr) {
    *previous = *slot;
  }
  *slot = replacement;
  if (readOnly) {
    ::mprotect(start, page, PROT_READ);
  }
  return true;
}

Status patchLibrary(void *handle) {
  link_map *lm = nullptr;
  if (::dlinfo(handle, RTLD_DI_LINKMAP, &lm) != 0 || lm == nullptr) {
    return Error("cannot read the library's link map");
  }
  const auto base = static_cast<std::uintptr_t>(lm->l_addr);
  // Some loaders keep these addresses unrelocated.
  auto addr = [base](ElfW(Addr) p) { return p < base ? p + base : p; };
  const ElfW(Sym) *symtab = nullptr;
  const char *strtab = nullptr;
  const ElfW(Rela) *rela = nullptr;
  std::size_t relaSize = 0;
  const ElfW(Rela) *jmprel = nullptr;
  std::size_t jmprelSize = 0;
  // Walks the dynamic section up to DT_NULL, collecting the symbol and string tables and both
  // relocation tables with their sizes in bytes.
  for (const ElfW(Dyn) *d = lm->l_ld; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
    case DT_SYMTAB:
      symtab = reinterpret_cast<const ElfW(Sym) *>(addr(d->d_un.d_ptr));
      break;
    case DT_STRTAB:
      strtab = reinterpret_cast<const char *>(addr(d->d_un.d_ptr));
      break;
    case DT_RELA:
      rela = reinterpret_cast<const ElfW(Rela) *>(addr(d->d_un.d_ptr));
      break;
    case DT_RELASZ:
      relaSize = d->d_un.d_val;
      break;
    case DT_JMPREL:
      jmprel = reinterpret_cast<const ElfW(Rela) *>(addr(d->d_un.d_ptr));
      break;
    case DT_PLTRELSZ:
      jmprelSize = d->d_un.d_val;
      break;
    default:
      break;
    }
  }
  if (symtab == nullptr || strtab == nullptr) {
    return Error("the library has no dynamic symbols");
  }
  void *prevOpen = reinterpret_cast<void *>(gOpen.load());
  void *prevFopen = reinterpret_cast<void *>(gFopen.load());
  void *prevCreat = reinterpret_cast<void *>(gCreat.load());
  const Relro relro = relroOf(lm);
  bool ok = true;
  // Only jump-slot and GLOB_DAT relocations hold a function's address; the ELF64 macros serve both
  // targets, which are 64-bit.
  auto scan = [&](const ElfW(Rela) * table, std::size_t bytes) {
    for (std::size_t i = 0; table != nullptr && i < bytes / sizeof(ElfW(Rela)); ++i) {
      const auto type = static_cast<std::uint32_t>(ELF64_R_TYPE(table[i].r_info));
      if (type != kJumpSlot && type != kGlobDat) {
        continue;
      }
      const char *name = strtab + symtab[ELF64_R_SYM(table[i].r_info)].st_name;
      // A large library has tens of thousands of these; most names fail here.
      if (name[0] != 'o' && name[0] != 'f' && name[0] != 'c') {
        continue;
      }
      // r_offset is relative to the load base.
      auto **slot = reinterpret_cast<void **>(base + table[i].r_offset);
      if (std::strcmp(name, "open") == 0 || std::strcmp(name, "open64") == 0) {
        // ok is combined after the call, so every matching slot is still patched after one fails.
        ok = patchSlot(slot, reinterpret_cast<void *>(&guardedOpen), &prevOpen, relro) && ok;
      } else if (std::strcmp(name, "fopen") == 0 || std::strcmp(name, "fopen64") == 0) {
        ok = patchSlot(slot, reinterpret_cast<void *>(&guardedFopen), &prevFopen, relro) && ok;
      } else if (std::strcmp(name, "creat") == 0 || std::strcmp(name, "creat64") == 0) {
        ok = patchSlot(slot, reinterpret_cast<void *>(&guardedCreat), &prevCreat, relro) && ok;
      }
    }
  };
  // Both the general relocation table and the PLT table are scanned, since a slot for open can sit
  // in either.
  scan(rela, relaSize);
  scan(jmprel, jmprelSize);
  // A slot that was never bound still reaches the C library through these.
  gOpen.store(prevOpen != nullptr ? reinterpret_cast<OpenFn>(prevOpen) : &::open);
  gFopen.store(prevFopen != nullptr ? reinterpret_cast<FopenFn>(prevFopen) : &std::fopen);
  gCreat.store(prevCreat != nullptr ? reinterpret_cast<CreatFn>(prevCreat) : &::creat);
  if (!ok) {
    return Error("cannot reroute the library's file opens");
  }
  return OkStatus();
}

#else

Status patchLibrary(void *) { return OkStatus(); }

#endif

} // namespace

// Streams are recorded on the first call only; descriptors 0 to 2 replaced later keep their old
// identities here.
Status GuardLibraryOpens(void *dlHandle) {
  static std::once_flag once;
  std::call_once(once, recordStreams);
  static std::mutex mu; // serialises patching
  // The lock keeps two callers from patching and updating the saved function pointers at the same
  // time.
  std::lock_guard lock(mu);
  return patchLibrary(dlHandle);
}

} // namespace vex
