/*
 * Gives the boot loader its name back from the backup when only the backup exists.
 */
#include "sim/dos/dos_startup.h"

#include <system_error>

namespace sim {
namespace {

bool exists(const Dos& dos, const char* name) {
  auto p = dos.resolve(name);
  std::error_code ec;
  // Unresolved names, folders and failed lookups count as absent.
  return p && std::filesystem::is_regular_file(*p, ec);
}

}  // namespace

void run_autoexec(Dos& dos) {
  if (!exists(dos, kBootLoaderName) && exists(dos, kBootLoaderBackup)) dos.rename(kBootLoaderBackup, kBootLoaderName);
}

}  // namespace sim
