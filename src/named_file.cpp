// SPDX-License-Identifier: GPL-2.0-or-later
// Files a person names, opened once without waiting.
#include "named_file.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

std::string fileKind(mode_t parMode) {
  if (S_ISDIR(parMode)) return "a directory";
  if (S_ISFIFO(parMode)) return "a named pipe";
  if (S_ISCHR(parMode)) return "a character device";
  if (S_ISBLK(parMode)) return "a block device";
  if (S_ISSOCK(parMode)) return "a socket";
  return "a special file";
}

Result<UniqueFd> openToWrite(const std::string& parPath, const std::string& parWhat, const std::string& parOption,
                             const std::function<Result<>(const struct stat&)>& parJudge) {
  const std::string wCannot = "cannot write " + parWhat + " to " + parPath + ": ";
  // O_NOCTTY: a terminal named here must not become the controlling one.
  // Emptied only once judged: the name may have been swapped for a file
  // the run reads since it was last looked at.
  UniqueFd wFd(open(parPath.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644));
  if (wFd.get() >= 0) {
    struct stat wStat {};
    if (fstat(wFd.get(), &wStat) != 0) return fail(wCannot + strerror(errno));
    if (parJudge) {
      if (Result<> wJudged = parJudge(wStat); !wJudged) return wJudged.failure();
    }
    if (S_ISREG(wStat.st_mode) && ftruncate(wFd.get(), 0) != 0) return fail(wCannot + strerror(errno));
    return wFd;
  }
  const int wErrno = errno;
  // A blocking open would wait for a reader for good, with the signals
  // blocked. The name is looked at again only to word the message.
  if (struct stat wStat{}; wErrno == ENXIO && stat(parPath.c_str(), &wStat) == 0 && S_ISFIFO(wStat.st_mode)) {
    return fail(wCannot +
                "no program reads that named pipe; start the program that reads it first, then start "
                "drovoWii again");
  }
  return fail(wCannot + strerror(wErrno) + "; choose another " + parOption + " path");
}
