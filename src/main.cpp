// SPDX-License-Identifier: GPL-2.0-or-later
// drovoWii: drive a two-wheeled robot by tilting a Wii Remote.
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console.hpp"
#include "drive.hpp"
#include "options.hpp"
#include "pilot.hpp"
#include "remote_record.hpp"
#include "serie.hpp"
#include "wiimote.hpp"
#include "wiimote_keyboard.hpp"
#include "wiimote_script.hpp"

namespace {

constexpr char kSerialName[] = "Drovo serial";
constexpr char kWiiName[] = "Wii Handler";

// Signals that end the program: the robot is stopped first.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals that stop the process: the robot must not drive on meanwhile.
constexpr int kPauseSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Most the end waits for a console that does not read.
constexpr auto kConsoleAtEnd = std::chrono::milliseconds{500};

sigset_t handledSignals() {
  sigset_t wSet;
  sigemptyset(&wSet);
  for (int wSignal : kEndSignals) sigaddset(&wSet, wSignal);
  for (int wSignal : kPauseSignals) sigaddset(&wSet, wSignal);
  return wSet;
}

bool isPauseSignal(int parSignal) { return std::ranges::find(kPauseSignals, parSignal) != std::end(kPauseSignals); }

// Delivers the signal with its default action to this thread alone: the
// process stops (or ends) as job control and callers expect.
void raiseAsDefault(int parSignal) {
  sigset_t wOne;
  sigemptyset(&wOne);
  sigaddset(&wOne, parSignal);
  signal(parSignal, SIG_DFL);
  raise(parSignal);
  pthread_sigmask(SIG_UNBLOCK, &wOne, nullptr);
  pthread_sigmask(SIG_BLOCK, &wOne, nullptr);
}

// Ends the process from main, the threads with it: what they hold is on
// main's stack, and goes with the process.
[[noreturn]] void endWith(Console& parConsole, int parStatus) {
  parConsole.flush(kConsoleAtEnd);
  _exit(parStatus);
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends a pipeline's reader too: a console that went away must not
  // kill us before the robot is stopped.
  signal(SIGPIPE, SIG_IGN);
  // Every thread inherits this mask, so a stop signal reaches only the wait
  // below, which stops the robot before the process ends.
  const sigset_t wSignals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &wSignals, nullptr);
  Console wConsole(STDOUT_FILENO, STDERR_FILENO);
  auto usageError = [&](const std::string& parWhy) {
    wConsole.error("drovoWii: %s\nTry 'drovoWii --help'.\n", parWhy.c_str());
    wConsole.flush(kConsoleAtEnd);
    return 2;
  };

  Options wOptions;
  std::string wError;
  if (!loadOptions(argc, argv, defaultConfigPlaces(getenv("XDG_CONFIG_HOME"), getenv("HOME")), wOptions, wError)) {
    return usageError(wError);
  }
  if (wOptions.help || wOptions.version) {
    wConsole.print("%s", (wOptions.help ? usageText() : versionText()).c_str());
    wConsole.flush(kConsoleAtEnd);
    return 0;
  }
  std::unique_ptr<RemoteBackend> wBackend;
  if (!wOptions.remoteScript.empty()) {
    RemoteScript wScript;
    if (!loadRemoteScript(wOptions.remoteScript, wScript, wError)) return usageError(wError);
    wScript.feedback = wOptions.remoteFeedback;
    wBackend = makeScriptBackend(std::move(wScript), wConsole);
  } else if (wOptions.remoteKeyboard) {
    if (std::string wWhy = keyboardUnavailable(); !wWhy.empty()) return usageError(wWhy);
    wBackend = makeKeyboardBackend(wConsole);
  } else {
    wBackend = makeXwiiBackend(wConsole);
  }
  std::unique_ptr<RemoteRecord> wRecord;
  if (!wOptions.record.empty()) {
    wRecord = std::make_unique<RemoteRecord>(wConsole);
    if (!wRecord->open(wOptions.record, wError)) {
      wConsole.error("drovoWii: %s; choose another --record path\n", wError.c_str());
      wConsole.flush(kConsoleAtEnd);
      return 255;
    }
  }
  if (wOptions.status && !wConsole.showStatusLine()) {
    wConsole.print("drovoWii: standard output is not a terminal, so --status shows the classic console lines\n");
  }

  const int wSignalFd = signalfd(-1, &wSignals, SFD_CLOEXEC);

  RobotLink wLink(wConsole, wOptions.device, wOptions.reconnect);
  if (!drovoOpenPort(wLink)) {
    wConsole.flush(kConsoleAtEnd);
    return 255;
  }

  ReaderContext wReader{kSerialName, wLink};
  PilotContext wPilot{kWiiName, wLink, *wBackend, wRecord.get(), wOptions.remote, wOptions.reconnect, wOptions.drive};
  pthread_t wThSerie;
  pthread_t wThWii;
  if (pthread_create(&wThSerie, nullptr, drovoRead, &wReader) != 0) {
    wConsole.print("Fail to create Thread : Drovo serial \n");
    endWith(wConsole, 255);
  }
  if (pthread_create(&wThWii, nullptr, wiiControl, &wPilot) != 0) {
    wConsole.print("Fail to create Thread : Wii Handler\n");
    endWith(wConsole, 255);
  }

  // A signal, or a link that failed for good, ends the run.
  int wSignal = 0;
  for (;;) {
    std::array<pollfd, 2> wWait{{{wSignalFd, POLLIN, 0}, {wLink.failedFd(), POLLIN, 0}}};
    if (poll(wWait.data(), wWait.size(), -1) < 0) continue;
    if (wWait[1].revents != 0) {
      pthread_join(wThSerie, nullptr);  // the reader has ended: the link failed for good
      break;
    }
    signalfd_siginfo wInfo{};
    if (read(wSignalFd, &wInfo, sizeof(wInfo)) != sizeof(wInfo)) continue;
    wSignal = static_cast<int>(wInfo.ssi_signo);
    if (!isPauseSignal(wSignal)) break;
    // Stopped, the program sends nothing: the robot would drive on its last
    // command until 'fg'. It is stopped first, and the pilot suspends.
    drovoWriteStop(wLink, kStopCmd);
    wConsole.print("\ndrovoWii: caught SIG%s; the robot is stopped and driving suspended\n", sigabbrev_np(wSignal));
    wConsole.flush(kConsoleAtEnd);
    raiseAsDefault(wSignal);
  }
  if (wSignal != 0) wConsole.print("\ndrovoWii: caught SIG%s; stopping the robot\n", sigabbrev_np(wSignal));
  drovoWriteLastCmd(wLink, kStopCmd);
  wConsole.endLine();  // ends the command's console line
  if (long wUnsent = wLink.takeUnsent(); wUnsent > 0) {
    wConsole.print("drovoWii: %ld drive commands could not go out while the robot's link was lost\n", wUnsent);
  }
  wiimoteAllOff(*wBackend);
  if (wRecord) wRecord->finish();
  wConsole.endStatusLine();
  if (wSignal == 0) endWith(wConsole, 255);
  wConsole.flush(kConsoleAtEnd);
  // End as the signal would have ended us, so callers see which it was.
  raiseAsDefault(wSignal);
  _exit(128 + wSignal);
}
