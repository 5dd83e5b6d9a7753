// SPDX-License-Identifier: GPL-2.0-or-later
// Files a person names, and what they are.
#include "named_file.hpp"

std::string fileKind(mode_t parMode) {
  if (S_ISDIR(parMode)) return "a directory";
  if (S_ISFIFO(parMode)) return "a named pipe";
  if (S_ISCHR(parMode)) return "a character device";
  if (S_ISBLK(parMode)) return "a block device";
  if (S_ISSOCK(parMode)) return "a socket";
  return "a special file";
}
