// SPDX-License-Identifier: GPL-2.0-or-later
#include "config_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

std::string kindOf(mode_t parMode) {
  if (S_ISDIR(parMode)) return "a directory";
  if (S_ISFIFO(parMode)) return "a named pipe";
  if (S_ISCHR(parMode)) return "a character device";
  if (S_ISBLK(parMode)) return "a block device";
  if (S_ISSOCK(parMode)) return "a socket";
  return "a special file";
}

std::string modeOf(mode_t parMode) {
  char wText[8];
  std::snprintf(wText, sizeof(wText), "%04o", static_cast<unsigned>(parMode & 07777));
  return wText;
}

// Another user who may change a config file, or the folder it is in, decides
// where the robot drives and which of the operator's files are written over.
// parWhat names the file or folder; parPath is what the fix changes.
std::string ownerFault(const struct stat& parStat, uid_t parOwner, const std::string& parWhat,
                       const std::string& parPath, const char* parOrElse) {
  if (parStat.st_uid != 0 && parStat.st_uid != parOwner) {
    const std::string wWhose = "user " + std::to_string(parStat.st_uid);
    if (parOwner == 0) return parWhat + " belongs to " + wWhose + ", not to root; chown root " + parPath;
    return parWhat + " belongs to " + wWhose + ", neither to you nor to root; chown " + std::to_string(parOwner) + " " +
           parPath + ", or " + parOrElse;
  }
  if ((parStat.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    const std::string wMode = " (mode " + modeOf(parStat.st_mode) + ")";
    // Taking write away from a shared folder would break it for everyone.
    if (S_ISDIR(parStat.st_mode) && (parStat.st_mode & S_ISVTX) != 0) {
      return parWhat + " is shared, writable by others than its owner" + wMode +
             "; keep the config file in a folder of your own";
    }
    return parWhat + " is writable by others than its owner" + wMode + "; chmod go-w " + parPath;
  }
  return {};
}

}  // namespace

std::string configFileFault(const struct stat& parStat, uid_t parOwner, const std::string& parPath) {
  const std::string wWhat = "the config file " + parPath;
  if (!S_ISREG(parStat.st_mode)) return wWhat + " is " + kindOf(parStat.st_mode) + ", not a regular file";
  if (std::string wFault = ownerFault(parStat, parOwner, wWhat, parPath, "copy it to a file of your own");
      !wFault.empty()) {
    return wFault;
  }
  if (parStat.st_size > kMaxConfigBytes) {
    return wWhat + " is " + std::to_string(parStat.st_size) + " bytes, more than the " +
           std::to_string(kMaxConfigBytes / 1024) + " KiB a config file may hold";
  }
  return {};
}

std::string configFolderFault(const struct stat& parStat, uid_t parOwner, const std::string& parFolder,
                              const std::string& parFile) {
  return ownerFault(parStat, parOwner, "the folder " + parFolder + " above the config file " + parFile, parFolder,
                    "keep the config file in a folder of your own");
}

namespace {

std::string realPath(const std::string& parPath) {
  std::unique_ptr<char, decltype(&std::free)> wReal(realpath(parPath.c_str(), nullptr), &std::free);
  return wReal ? std::string(wReal.get()) : std::string();
}

}  // namespace

// The folders from the user's file up to the home folder, or to / for a file
// outside it, as OpenSSH's safe_path walks them: any one another user may
// write in could have the file replaced.
bool checkFolders(const std::string& parPath, const std::string& parHome, uid_t parOwner, std::string& parError) {
  std::string wFolder = realPath(parPath);
  if (wFolder.empty()) {
    const int wErrno = errno;
    parError = "cannot read the config file " + parPath + ": " + strerror(wErrno);
    return false;
  }
  const std::string wHome = parHome.empty() ? std::string() : realPath(parHome);
  while (wFolder != "/") {
    const size_t wSlash = wFolder.rfind('/');
    wFolder.resize(wSlash == 0 ? 1 : wSlash);
    struct stat wStat {};
    if (stat(wFolder.c_str(), &wStat) != 0) {
      const int wErrno = errno;
      parError = "cannot check the folder " + wFolder + " above the config file " + parPath + ": " + strerror(wErrno);
      return false;
    }
    parError = configFolderFault(wStat, parOwner, wFolder, parPath);
    if (!parError.empty()) return false;
    if (wFolder == wHome) break;
  }
  return true;
}

ReadFile readConfigFile(const std::string& parPath, uid_t parOwner, std::string& parText, std::string& parError) {
  const std::string wCannot = "cannot read the config file " + parPath + ": ";
  // Judged before the open too: opening a device can act on it (a modem line
  // raises DTR, a tape rewinds).
  struct stat wStat {};
  if (stat(parPath.c_str(), &wStat) != 0) {
    const int wErrno = errno;
    parError = wCannot + strerror(wErrno);
    return wErrno == ENOENT ? ReadFile::missing : ReadFile::failed;
  }
  parError = configFileFault(wStat, parOwner, parPath);
  if (!parError.empty()) return ReadFile::failed;
  // A named pipe or a device put in its place meanwhile must neither block
  // the open nor become the controlling terminal; what was opened is judged.
  const int wFd = open(parPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (wFd < 0) {
    const int wErrno = errno;
    parError = wCannot + strerror(wErrno);
    return wErrno == ENOENT ? ReadFile::missing : ReadFile::failed;
  }
  ReadFile wRead = ReadFile::ok;
  if (fstat(wFd, &wStat) != 0) {
    const int wErrno = errno;
    parError = wCannot + strerror(wErrno);
    wRead = ReadFile::failed;
  } else {
    parError = configFileFault(wStat, parOwner, parPath);
    if (!parError.empty()) wRead = ReadFile::failed;
  }
  // One byte past the most, so that a file grown since fstat is told.
  parText.assign(static_cast<size_t>(kMaxConfigBytes) + 1, '\0');
  size_t wHave = 0;
  while (wRead == ReadFile::ok && wHave < parText.size()) {
    const ssize_t wn = read(wFd, parText.data() + wHave, parText.size() - wHave);
    if (wn < 0 && errno == EINTR) continue;
    if (wn < 0) {
      const int wErrno = errno;
      parError = wCannot + strerror(wErrno);
      wRead = ReadFile::failed;
    }
    if (wn <= 0) break;
    wHave += static_cast<size_t>(wn);
  }
  close(wFd);
  parText.resize(wHave);
  if (wRead == ReadFile::ok && wHave > static_cast<size_t>(kMaxConfigBytes)) {
    parError = "the config file " + parPath + " is more than the " + std::to_string(kMaxConfigBytes / 1024) +
               " KiB a config file may hold";
    wRead = ReadFile::failed;
  }
  return wRead;
}
