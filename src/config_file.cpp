// SPDX-License-Identifier: GPL-2.0-or-later
// Config files trusted from the file up to /, and read when they pass.
#include "config_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "named_file.hpp"

namespace {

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
  if (!S_ISREG(parStat.st_mode)) return wWhat + " is " + fileKind(parStat.st_mode) + ", not a regular file";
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

enum class ReadFile { ok, missing, failed };

constexpr int kMaxSymlinks = 40;  // as the kernel follows, before ELOOP

void splitInto(std::string_view parPath, std::deque<std::string>& parParts, bool parFront) {
  std::vector<std::string> wParts;
  while (!parPath.empty()) {
    const size_t wSlash = parPath.find('/');
    const std::string_view wPart = parPath.substr(0, wSlash);
    if (!wPart.empty() && wPart != ".") wParts.emplace_back(wPart);
    parPath.remove_prefix(wSlash == std::string_view::npos ? parPath.size() : wSlash + 1);
  }
  if (parFront) {
    parParts.insert(parParts.begin(), wParts.begin(), wParts.end());
  } else {
    parParts.insert(parParts.end(), wParts.begin(), wParts.end());
  }
}

std::string joined(const std::string& parFolder, const std::string& parName) {
  return parFolder == "/" ? "/" + parName : parFolder + "/" + parName;
}

// The walk of a config file's path, from /, one name at a time: each folder
// is opened without following a symlink, judged, and a symlink met is
// followed only when the folder it is in passes, so that no other user can
// swap in which file is read.
class Walk {
 public:
  Walk(const std::string& parPath, const ConfigTrust& parTrust) : mPath(parPath), mTrust(parTrust) {
    if (!parTrust.home.empty() && stat(parTrust.home.c_str(), &mHome) == 0) mHaveHome = true;
  }

  // Opens the file, or says why not; missing when a name on the way is not there.
  ReadFile open(UniqueFd& parFile, struct stat& parStat, std::string& parError) {
    std::string wStart = mPath;
    if (!wStart.starts_with('/')) {
      std::unique_ptr<char, decltype(&std::free)> wHere(getcwd(nullptr, 0), &std::free);
      if (!wHere) return failed(parError, errno);
      wStart = std::string(wHere.get()) + "/" + wStart;
    }
    std::deque<std::string> wLeft;
    splitInto(wStart, wLeft, false);
    if (!toRoot(parError)) return ReadFile::failed;
    for (int wLinks = 0; !wLeft.empty();) {
      const std::string wName = wLeft.front();
      wLeft.pop_front();
      if (wName == "..") {
        if (!enter("..", mAt == "/" ? "/" : mAt.substr(0, std::max<size_t>(mAt.rfind('/'), 1)), parError)) {
          return ReadFile::failed;
        }
        continue;
      }
      struct stat wStat {};
      if (fstatat(mFolder.get(), wName.c_str(), &wStat, AT_SYMLINK_NOFOLLOW) != 0) {
        const int wErrno = errno;
        failed(parError, wErrno);
        return wErrno == ENOENT ? ReadFile::missing : ReadFile::failed;
      }
      if (S_ISLNK(wStat.st_mode)) {
        if (!mFolderFault.empty()) {
          parError = "the config file " + mPath + " is reached through the symlink " + joined(mAt, wName) +
                     ", in a folder others than its owner may write in, where anyone may change it; name the file "
                     "by its own path";
          return ReadFile::failed;
        }
        std::string wTarget(PATH_MAX, '\0');
        const ssize_t wn = readlinkat(mFolder.get(), wName.c_str(), wTarget.data(), wTarget.size());
        if (wn < 0) return failed(parError, errno);
        if (++wLinks > kMaxSymlinks) return failed(parError, ELOOP);
        wTarget.resize(static_cast<size_t>(wn));
        splitInto(wTarget, wLeft, true);
        if (wTarget.starts_with('/') && !toRoot(parError)) return ReadFile::failed;
        continue;
      }
      if (wLeft.empty()) {
        // Judged before the open too: opening a device can act on it (a
        // modem line raises DTR, a tape rewinds).
        parError = configFileFault(wStat, mTrust.owner, mPath);
        if (!parError.empty()) return ReadFile::failed;
        // A named pipe or a device put in its place meanwhile must neither
        // block the open nor become the controlling terminal; what was
        // opened is judged.
        parFile.reset(openat(mFolder.get(), wName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
        if (parFile.get() < 0) return failed(parError, errno);
        if (fstat(parFile.get(), &parStat) != 0) return failed(parError, errno);
        return folderVerdict(parError);
      }
      if (!S_ISDIR(wStat.st_mode)) return failed(parError, ENOTDIR);
      if (!enter(wName, joined(mAt, wName), parError)) return ReadFile::failed;
    }
    return failed(parError, EISDIR);
  }

 private:
  ReadFile failed(std::string& parError, int parErrno) const {
    parError = "cannot read the config file " + mPath + ": " + strerror(parErrno);
    return ReadFile::failed;
  }

  // From / again, as an absolute symlink sends the walk: where the file
  // lies is judged, not the way to it.
  bool toRoot(std::string& parError) {
    mInHome = false;
    mAboveHomeFault.clear();
    return enter("/", "/", parError);
  }

  // Opens parName in the folder walked so far as the next folder, and judges it.
  bool enter(const std::string& parName, const std::string& parAt, std::string& parError) {
    const int wDir = parName == "/"
                         ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : openat(mFolder.get(), parName.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (wDir < 0) {
      failed(parError, errno);
      return false;
    }
    mFolder.reset(wDir);
    mAt = parAt;
    struct stat wStat {};
    if (fstat(wDir, &wStat) != 0) {
      failed(parError, errno);
      return false;
    }
    const bool wHome = mHaveHome && wStat.st_dev == mHome.st_dev && wStat.st_ino == mHome.st_ino;
    if (wHome && mTrust.folders == FolderRule::fromHome) {
      mAboveHomeFault.clear();  // above the home folder, as OpenSSH, nothing is asked
      mInHome = true;
    }
    mFolderFault = configFolderFault(wStat, mTrust.owner, mAt, mPath);
    if (mFolderFault.empty()) return true;
    if (mTrust.folders == FolderRule::all || (mTrust.folders == FolderRule::fromHome && mInHome)) {
      parError = mFolderFault;
      return false;
    }
    if (mTrust.folders == FolderRule::fromHome && mAboveHomeFault.empty()) mAboveHomeFault = mFolderFault;
    return true;
  }

  // A file outside the home folder has every folder above it judged.
  ReadFile folderVerdict(std::string& parError) {
    if (!mInHome && !mAboveHomeFault.empty()) {
      parError = mAboveHomeFault;
      return ReadFile::failed;
    }
    return ReadFile::ok;
  }

  const std::string& mPath;
  const ConfigTrust& mTrust;
  struct stat mHome {};
  bool mHaveHome = false;
  UniqueFd mFolder;
  std::string mAt;           // the folder walked to, by the names walked
  std::string mFolderFault;  // why it is not to be trusted, or ""
  bool mInHome = false;
  std::string mAboveHomeFault;  // the first folder above the home folder that fails
};

}  // namespace

Result<std::optional<std::string>> readConfigFile(const std::string& parPath, const ConfigTrust& parTrust,
                                                  Missing parMissing) {
  const std::string wCannot = "cannot read the config file " + parPath + ": ";
  UniqueFd wFile;
  struct stat wStat {};
  std::string wError;
  switch (Walk(parPath, parTrust).open(wFile, wStat, wError)) {
    case ReadFile::missing:
      if (parMissing == Missing::isNone) return std::optional<std::string>();
      return fail(wError);
    case ReadFile::failed:
      return fail(wError);
    case ReadFile::ok:
      break;
  }
  if (std::string wFault = configFileFault(wStat, parTrust.owner, parPath); !wFault.empty()) return fail(wFault);
  // One byte past the most, so that a file grown since fstat is told.
  std::string wText(static_cast<size_t>(kMaxConfigBytes) + 1, '\0');
  size_t wHave = 0;
  while (wHave < wText.size()) {
    const ssize_t wn = read(wFile.get(), wText.data() + wHave, wText.size() - wHave);
    if (wn < 0 && errno == EINTR) continue;
    if (wn < 0) return fail(wCannot + strerror(errno));
    if (wn == 0) break;
    wHave += static_cast<size_t>(wn);
  }
  if (wHave > static_cast<size_t>(kMaxConfigBytes)) {
    return fail("the config file " + parPath + " is more than the " + std::to_string(kMaxConfigBytes / 1024) +
                " KiB a config file may hold");
  }
  wText.resize(wHave);
  return std::optional<std::string>(std::move(wText));
}
