// SPDX-License-Identifier: GPL-2.0-or-later
// Config files as drovoWii trusts them: what makes a file, or a folder above
// it, one that another user could have written, and the reading of a file
// that passes. Errors are a Result (result.hpp), or a fault's text where
// the question is why not; errno stays inside the reading.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "result.hpp"

// The most a config file may hold: a few dozen settings fill a kilobyte, and
// a file that has no end (a device, one that grows) must not grow the program.
inline constexpr off_t kMaxConfigBytes = 64 * 1024;

// Why the config file parPath, as stat gives it, is not to be read, judged
// as ssh judges its own files: it is not a regular file, it belongs to
// neither root nor parOwner (the caller; root for the system's file), others
// than its owner may write it, or it is larger than kMaxConfigBytes. Empty
// when it may be read; else one line that names the file and the fix.
std::string configFileFault(const struct stat& parStat, uid_t parOwner, const std::string& parPath);

// Why parFolder, a folder above the user's config file parFile, is not to be
// trusted: it belongs to neither root nor parOwner, or others than its owner
// may write in it, a shared folder such as /tmp too. Empty when it may.
std::string configFolderFault(const struct stat& parStat, uid_t parOwner, const std::string& parFolder,
                              const std::string& parFile);

// Which folders on a config file's path must pass configFolderFault: none
// (the file --config names, chosen on purpose as ssh's -F), those from the
// home folder down (the user's file; all of them for one outside home), or
// all from / (the system's).
enum class FolderRule { none, fromHome, all };

struct ConfigTrust {
  uid_t owner = 0;  // who, besides root, the file and its folders may belong to
  FolderRule folders = FolderRule::all;
  std::string home = {};  // for fromHome
};

// Whether a config file that is not there is an error (the one --config
// names) or no file to read (the usual places).
enum class Missing { isAnError, isNone };

// Reads a config file, or says why not; none for a file not there that
// parMissing lets be. Its path is walked from / one name at a time, never
// following a symlink but in a folder that passes configFolderFault,
// whatever the rule; the folders the rule names must pass, and the file
// configFileFault.
Result<std::optional<std::string>> readConfigFile(const std::string& parPath, const ConfigTrust& parTrust,
                                                  Missing parMissing);
