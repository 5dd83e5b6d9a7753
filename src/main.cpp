// SPDX-License-Identifier: GPL-2.0-or-later
// drovoWii: drive a two-wheeled robot by tilting a Wii Remote.
#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "drive.hpp"
#include "options.hpp"
#include "pilot.hpp"
#include "serie.hpp"
#include "wiimote.hpp"
#include "wiimote_script.hpp"

namespace {

char kSerialName[] = "Drovo serial";
char kWiiName[] = "Wii Handler";

sigset_t stopSignals() {
  sigset_t wSet;
  sigemptyset(&wSet);
  sigaddset(&wSet, SIGINT);
  sigaddset(&wSet, SIGTERM);
  sigaddset(&wSet, SIGHUP);
  return wSet;
}

int usageError(const std::string& parWhy) {
  fprintf(stderr, "drovoWii: %s\nTry 'drovoWii --help'.\n", parWhy.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A console log piped to tee or a file keeps pace and keeps its tail.
  setvbuf(stdout, nullptr, _IOLBF, 0);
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
  wiiSetRemoteAddress(wOptions.remote);
  wiiSetReconnect(wOptions.reconnect);
  drovoSetReconnect(wOptions.reconnect);

  // Every thread inherits this mask, so a stop signal reaches only the wait
  // below, which stops the robot before the process ends.
  const sigset_t wSignals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &wSignals, nullptr);

  drovoOpenPort(wOptions.device.c_str());

  pthread_t wThSerie;
  pthread_t wThWii;
  if (pthread_create(&wThSerie, nullptr, drovoRead, kSerialName) != 0) {
    printf("Fail to create Thread : Drovo serial \n");
    exit(-1);
  }
  if (pthread_create(&wThWii, nullptr, wiiControl, kWiiName) != 0) {
    printf("Fail to create Thread : Wii Handler\n");
    exit(-1);
  }

  int wSignal = 0;
  while (sigwait(&wSignals, &wSignal) != 0) {
  }
  printf("\ndrovoWii: caught SIG%s; stopping the robot\n", sigabbrev_np(wSignal));
  drovoWriteLastCmd(kStopCmd);
  printf("\n");
  wiimoteAllOff();
  fflush(stdout);

  // End as the signal would have ended us, so callers see which it was.
  signal(wSignal, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &wSignals, nullptr);
  raise(wSignal);
  return 128 + wSignal;
}
