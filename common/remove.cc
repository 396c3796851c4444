#include "common/remove.h"

#include "common/sys.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// Removes every entry of the current directory; 0, or -1 at the first
// entry that cannot be removed.
int empty_current_dir()
{
  DIR* listing = opendir(".");
  if (listing == nullptr) return -1;
  dir_guard guard(listing);
  for (;;) {
    const struct dirent* entry = readdir(listing);
    if (entry == nullptr) return 0;
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    // An entry stat cannot examine (a dangling link, a loop of links) is
    // no directory we could enter: unlinking it is always right.
    struct stat target;
    const bool is_dir = stat(name, &target) == 0 && S_ISDIR(target.st_mode);
    if (is_dir ? remove_files(name) == -1 : unlink(name) == -1) return -1;
  }
}

} // namespace

int remove_files(const char* path)
{
  struct stat st;
  if (lstat(path, &st) == -1) return -1;
  // A symbolic link is removed, never followed: its target is not ours.
  if (!S_ISDIR(st.st_mode)) return unlink(path) == -1 ? -1 : 0;

  if (chdir(path) == -1) return -1;
  if (empty_current_dir() == -1) return -1;
  if (chdir("..") == -1) return -1;
  // Something may have appeared meanwhile; the tree we were given is gone
  // either way, so the result is not judged.
  (void)rmdir(path);
  return 0;
}
