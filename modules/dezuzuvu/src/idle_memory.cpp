#include "idle_memory.hpp"

#include <link.h>
#include <malloc.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace dezuzuvu {
namespace {

// Drops the page-table entries of `info`'s segments that are never written: neither
// writable nor inside its RELRO range, so each page is still the file's own and reading
// it again gives the same bytes. The kernel's vDSO is left as it is.
int release_image_segments(dl_phdr_info* info, std::size_t, void*) {
  const auto vdso = static_cast<std::uintptr_t>(::getauxval(AT_SYSINFO_EHDR));
  std::uintptr_t relro_begin = 0, relro_end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && ph.p_offset == 0 && info->dlpi_addr + ph.p_vaddr == vdso) return 0;
    if (ph.p_type == PT_GNU_RELRO) {
      relro_begin = info->dlpi_addr + ph.p_vaddr;
      relro_end = relro_begin + ph.p_memsz;
    }
  }
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages only, so a page shared with a neighbouring segment is kept.
    std::uintptr_t begin = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
    if (relro_end > relro_begin && begin < relro_end && relro_begin < end) continue;
    if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  return 0;
}

}  // namespace

void limit_heap_arenas() { ::mallopt(M_ARENA_MAX, kIdleHeapArenas); }

void release_idle_memory() {
  ::malloc_trim(0);
  ::dl_iterate_phdr(release_image_segments, nullptr);
}

bool IdleRelease::poll(bool ready, bool activity) {
  if (!ready || activity) {
    quiet_ = 0;
    released_ = false;
    return false;
  }
  if (released_ || ++quiet_ < quiet_polls_) return false;
  released_ = true;
  return true;
}

}  // namespace dezuzuvu
