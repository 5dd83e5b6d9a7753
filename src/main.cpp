// SPDX-License-Identifier: GPL-2.0-or-later
// drovoWii: drive a two-wheeled robot by tilting a Wii Remote.
#include <pthread.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.hpp"
#include "drive.hpp"
#include "options.hpp"
#include "pilot.hpp"
#include "serie.hpp"
#include "wiimote.hpp"
#include "wiimote_keyboard.hpp"
#include "wiimote_script.hpp"

namespace {

char kSerialName[] = "Drovo serial";
char kWiiName[] = "Wii Handler";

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

int usageError(const std::string& parWhy) {
  fprintf(stderr, "drovoWii: %s\nTry 'drovoWii --help'.\n", parWhy.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Ctrl-C ends a pipeline's reader too: a console that went away must not
  // kill us before the robot is stopped.
  signal(SIGPIPE, SIG_IGN);

  Options wOptions;
  std::string wError;
  if (!parseOptions(argc, argv, wOptions, wError)) return usageError(wError);
  if (wOptions.help) {
    fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (wOptions.version) {
    fputs(versionText().c_str(), stdout);
    return 0;
  }
  if (!wOptions.remoteScript.empty()) {
    RemoteScript wScript;
    if (!loadRemoteScript(wOptions.remoteScript, wScript, wError)) return usageError(wError);
    wScript.feedback = wOptions.remoteFeedback;
    wiimoteSetFactory([wScript] { return makeScriptBackend(wScript); });
  }
  if (wOptions.remoteKeyboard) {
    if (std::string wWhy = keyboardUnavailable(); !wWhy.empty()) return usageError(wWhy);
    wiimoteSetFactory(makeKeyboardBackend);
  }
  wiiSetRemoteAddress(wOptions.remote);
  wiiSetReconnect(wOptions.reconnect);
  drovoSetReconnect(wOptions.reconnect);

  // Every thread inherits this mask, so a stop signal reaches only the wait
  // below, which stops the robot before the process ends.
  const sigset_t wSignals = handledSignals();
  pthread_sigmask(SIG_BLOCK, &wSignals, nullptr);

  drovoOpenPort(wOptions.device.c_str());

  pthread_t wThSerie;
  pthread_t wThWii;
  if (pthread_create(&wThSerie, nullptr, drovoRead, kSerialName) != 0) {
    consolePrint("Fail to create Thread : Drovo serial \n");
    consoleFlush(kConsoleAtEnd);
    exit(-1);
  }
  if (pthread_create(&wThWii, nullptr, wiiControl, kWiiName) != 0) {
    consolePrint("Fail to create Thread : Wii Handler\n");
    consoleFlush(kConsoleAtEnd);
    exit(-1);
  }

  int wSignal = 0;
  for (;;) {
    if (sigwait(&wSignals, &wSignal) != 0) continue;
    if (!isPauseSignal(wSignal)) break;
    // Stopped, the program sends nothing: the robot would drive on its last
    // command until 'fg'. It is stopped first and stays so after.
    drovoHoldDrive(kStopCmd);
    wiiSuspendOnContinue();
    consolePrint("\ndrovoWii: caught SIG%s; the robot is stopped and driving suspended\n", sigabbrev_np(wSignal));
    consoleFlush(kConsoleAtEnd);
    raiseAsDefault(wSignal);
  }
  consolePrint("\ndrovoWii: caught SIG%s; stopping the robot\n", sigabbrev_np(wSignal));
  drovoWriteLastCmd(kStopCmd);
  consolePrint("\n");
  if (long wUnsent = drovoUnsentCommands(); wUnsent > 0) {
    consolePrint("drovoWii: %ld drive commands could not go out while the robot's link was lost\n", wUnsent);
  }
  wiimoteAllOff();
  consoleFlush(kConsoleAtEnd);

  // End as the signal would have ended us, so callers see which it was.
  raiseAsDefault(wSignal);
  return 128 + wSignal;
}
