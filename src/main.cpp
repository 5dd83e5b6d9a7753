// SPDX-License-Identifier: GPL-2.0-or-later
// drovoWii: drive a two-wheeled robot by tilting a Wii Remote. Here, its
// entry: the start-up order, the threads, and main's wait for the signals
// that end, stop or continue it.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "console.hpp"
#include "drive.hpp"
#include "ending.hpp"
#include "fault_stop.hpp"
#include "guardian.hpp"
#include "guardian_process.hpp"
#include "key_terminal.hpp"
#include "named_file.hpp"
#include "options.hpp"
#include "pilot.hpp"
#include "remote_record.hpp"
#include "robot_text.hpp"
#include "serie.hpp"
#include "signal_table.hpp"
#include "sim_link.hpp"
#include "wiimote.hpp"
#include "wiimote_keyboard.hpp"
#include "wiimote_script.hpp"
#include "wire_stop.hpp"

namespace {

constexpr char kSerialName[] = "Drovo serial";
constexpr char kWiiName[] = "Wii Handler";

// Most the end waits for a console that does not read.
constexpr auto kConsoleAtEnd = std::chrono::milliseconds{500};

// Before anything is opened: a closed standard stream is opened on
// /dev/null, so that the robot's device never becomes one of them.
void openStandardStreams() {
  for (int wStream = 0; wStream <= 2; ++wStream) {
    if (fcntl(wStream, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one.
    if (open("/dev/null", wStream == 0 ? O_RDONLY : O_WRONLY) != wStream) return;
  }
}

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

// What main does when it hears of the guardian: a stopped one is continued,
// one that ended is replaced. Without one, a SIGKILL would leave the robot
// driving: it is stopped and driving stays suspended, unless --unguarded.
class GuardianWatch {
 public:
  GuardianWatch(Guardian& parGuardian, RobotLink& parLink, Console& parConsole, bool parUnguarded)
      : mGuardian(parGuardian), mLink(parLink), mConsole(parConsole), mUnguarded(parUnguarded) {}

  // How long main may wait before retry() is due: -1 while one runs.
  int retryInMs() const { return mRetrying ? kRetryEveryMs : -1; }

  // After SIGCHLD.
  void heard() {
    int wStatus = 0;
    const pid_t wPid = mGuardian.pid();
    switch (mGuardian.heard(wStatus)) {
      case GuardianEvent::none:
        return;
      case GuardianEvent::stopped:
        kill(wPid, SIGCONT);
        mConsole.note(
            "drovoWii: the guardian (pid %d) was stopped by SIG%s; continued it, as it stops the robot "
            "should drovoWii be killed\n",
            static_cast<int>(wPid), signalName(WSTOPSIG(wStatus)).c_str());
        return;
      case GuardianEvent::notTaken:
        // Handed the device as it was attached: the robot was told to stop
        // then, and nothing drove it since.
        none(false);
        return;
      case GuardianEvent::ended:
        break;
    }
    const std::string wHow = WIFSIGNALED(wStatus) ? "killed by SIG" + signalName(WTERMSIG(wStatus))
                                                  : "exit status " + std::to_string(WEXITSTATUS(wStatus));
    mConsole.note("drovoWii: the guardian (pid %d) ended (%s); starting a new one\n", static_cast<int>(wPid),
                  wHow.c_str());
    if (mGuardian.start()) {
      mConsole.note("drovoWii: a new guardian (pid %d) holds the robot's device\n", static_cast<int>(mGuardian.pid()));
      return;
    }
    none();
  }

  // When a new one could not be started, or at start (parDriving false:
  // nothing was driven yet, and nothing is sent before the text commands).
  void none(bool parDriving = true) {
    // Told once: a guardian ended for what it did not get is heard of again
    // as its end.
    if (mNone) return;
    mNone = true;
    mConsole.guarded(false);
    if (mUnguarded) {
      mConsole.note(
          "drovoWii: no guardian process could be started (%s); driving on unguarded (--unguarded): a "
          "SIGKILL would now leave the robot driving\n",
          mGuardian.whyNone().c_str());
      return;
    }
    mRetrying = true;
    mLink.setGuarded(false);
    if (parDriving) drovoWriteStop(mLink, kStopCmd);
    mConsole.drivingSuspended();
    mConsole.note(
        "drovoWii: no guardian process could be started (%s), and a SIGKILL would now leave the robot "
        "driving; the robot is stopped and driving suspended, trying again every second "
        "(--unguarded drives on without one)\n",
        mGuardian.whyNone().c_str());
  }

  void retry() {
    if (!mGuardian.start()) return;
    mRetrying = false;
    mNone = false;
    // Driving goes on suspended, as after any stop: A, near neutral.
    drovoWriteStop(mLink, kStopCmd);
    mLink.setGuarded(true);
    mConsole.guarded(true);
    mConsole.note(
        "drovoWii: a guardian (pid %d) holds the robot's device again; level the Wii Remote and press A "
        "to drive on\n",
        static_cast<int>(mGuardian.pid()));
  }

 private:
  static constexpr int kRetryEveryMs = 1000;
  Guardian& mGuardian;
  RobotLink& mLink;
  Console& mConsole;
  const bool mUnguarded;
  bool mRetrying = false;
  bool mNone = false;  // none guards the robot, and that was said
};

}  // namespace

int main(int argc, char** argv) {
  openStandardStreams();
  // Ctrl-C ends a pipeline's reader too: a console that went away must not
  // kill us before the robot is stopped.
  signal(SIGPIPE, SIG_IGN);
  // Every thread inherits this mask, so a signal that ends, stops or
  // continues the process reaches only the wait below, which stops the
  // robot first.
  // A change of the terminal's size comes the same way, for the status line.
  sigset_t wSignals = waitedSignals();
  sigaddset(&wSignals, SIGWINCH);
  // The guardian's end or stop, heard as its parent.
  sigaddset(&wSignals, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &wSignals, nullptr);

  const Result<Options> wLoaded =
      loadOptions(argc, argv, defaultConfigPlaces(getenv("XDG_CONFIG_HOME"), getenv("HOME")));
  const bool wUsable = wLoaded.ok();
  Options wOptions = wUsable ? *wLoaded : defaultOptions();
  // Forked before any thread exists, and only for a run that drives.
  WireShare& wShare = WireShare::make();
  std::optional<Guardian> wGuardian;
  if (wUsable && !wOptions.help && !wOptions.version && !wOptions.showConfig && !wOptions.listRemotes) {
    wGuardian.emplace(wShare, wOptions.realtime != Realtime::no);
  }

  Console wConsole(STDOUT_FILENO, STDERR_FILENO, wOptions.robotRaw ? RobotBytes::raw : RobotBytes::escaped);
  auto usageError = [&](const std::string& parWhy) {
    // Arguments, config values and file names are in it as given.
    wConsole.error("drovoWii: %s\nTry 'drovoWii --help'.\n", echoedText(parWhy).c_str());
    wConsole.flush(kConsoleAtEnd);
    return 2;
  };
  // A file the run needs that cannot be had, and starting again as it is
  // would not change that.
  auto cannotStart = [&](const std::string& parWhy) {
    wConsole.error("drovoWii: %s\n", echoedText(parWhy).c_str());
    wConsole.flush(kConsoleAtEnd);
    return 255;
  };
  if (!wUsable) return usageError(wLoaded.error());
  if (wOptions.help || wOptions.version) {
    wConsole.print("%s", (wOptions.help ? usageText() : versionText()).c_str());
    wConsole.flush(kConsoleAtEnd);
    return 0;
  }
  if (wOptions.showConfig) {
    wConsole.print("%s", showConfigText(wOptions).c_str());
    wConsole.flush(kConsoleAtEnd);
    return 0;
  }
  if (wOptions.listRemotes) {
    const int wStatus = listRemotes(wConsole, wOptions.remote);
    wConsole.flush(kConsoleAtEnd);
    return wStatus;
  }
  // Before anything is opened or created: the record may name a file that
  // drovoWii reads or drives, and would overwrite it.
  if (const Result<> wClash = wOptions.record.empty() ? Result<>{} : recordClash(wOptions); !wClash) {
    return usageError(wClash.error());
  }
  std::unique_ptr<RemoteBackend> wBackend;
  if (!wOptions.remoteScript.empty()) {
    Result<RemoteScript> wScript = loadRemoteScript(wOptions.remoteScript);
    if (!wScript) return usageError(wScript.error());
    if (!wOptions.remoteFeedback.empty()) {
      // Opened before any other thread can give feedback.
      Result<UniqueFd> wFeedback = openToWrite(wOptions.remoteFeedback, "the remote's feedback", "--remote-feedback");
      if (!wFeedback) return cannotStart(wFeedback.error());
      wScript->feedback = std::move(*wFeedback);
    }
    wBackend = makeScriptBackend(std::move(*wScript), wConsole);
  } else if (wOptions.remoteKeyboard) {
    if (const Result<> wKeyboard = keyboardUnavailable(); !wKeyboard) return usageError(wKeyboard.error());
    wBackend = makeKeyboardBackend(wConsole);
  } else {
    wBackend = makeXwiiBackend(wConsole);
  }
  std::unique_ptr<RemoteRecord> wRecord;
  if (!wOptions.record.empty()) {
    wRecord = std::make_unique<RemoteRecord>(wConsole);
    // Judged again as opened: the name may have been swapped since.
    if (const Result<> wOpened = wRecord->open(wOptions.record, keptFiles(wOptions)); !wOpened) {
      return cannotStart(wOpened.error());
    }
  }
  // The keyboard's key map, printed at the start, stays in view where the
  // status line takes the place of ten command lines a second; status = no
  // in a config file keeps them.
  const bool wKeyboardStatus = wOptions.remoteKeyboard && !wOptions.origins.contains("status");
  if (wOptions.status || wKeyboardStatus) {
    const Result<> wShown = wConsole.showStatusLine(getenv("TERM"));
    if (!wShown && wOptions.status) {
      wConsole.print("drovoWii: %s, so --status shows the classic console lines\n", echoedText(wShown.error()).c_str());
    }
  }

  const int wSignalFd = signalfd(-1, &wSignals, SFD_CLOEXEC);
  // The faults' own signals sent from outside come through this pipe.
  int wOutside[2];
  if (pipe2(wOutside, O_CLOEXEC | O_NONBLOCK) != 0) wOutside[0] = wOutside[1] = -1;
  handleFaults(wShare, wOutside[1]);

  RobotLink wLink(wConsole, wOptions.device, wOptions.reconnect, &wShare, wGuardian ? &*wGuardian : nullptr);
  const auto wDeviceFrom = wOptions.origins.find("device");
  const RobotLink::OpenEnd wOpened =
      drovoOpenPort(wLink, wDeviceFrom != wOptions.origins.end() ? wDeviceFrom->second : std::string());
  // With --reconnect, a robot that does not answer yet is waited for as a
  // lost one.
  if (wOpened != RobotLink::OpenEnd::ok && !(wOpened == RobotLink::OpenEnd::hungUp && wOptions.reconnect)) {
    // A first try from the keyboard at a desk has no robot yet: the simulated one stands in.
    if (wOpened == RobotLink::OpenEnd::cannotOpen && wOptions.remoteKeyboard &&
        access(wOptions.device.c_str(), F_OK) != 0 && errno == ENOENT) {
      const std::string wAdvice = simulatorAdvice(argv[0], simulatorLink(getenv("XDG_RUNTIME_DIR"), getuid()));
      wConsole.error("%s\n", echoedText(wAdvice).c_str());
    }
    wConsole.endStatusLine();
    wConsole.flush(kConsoleAtEnd);
    // A person's terminal, or one that cannot be a serial link, is no
    // robot: a usage error, not a failure.
    return wOpened == RobotLink::OpenEnd::ownTerminal || wOpened == RobotLink::OpenEnd::unsettable ? 2 : 255;
  }

  std::optional<GuardianWatch> wWatch;
  if (wGuardian) {
    wWatch.emplace(*wGuardian, wLink, wConsole, wOptions.unguarded);
    if (!wGuardian->running()) wWatch->none(false);
  }
  // The keyboard's terminal as the shell left it: what a SIGKILL's guardian
  // gives back.
  if (termios wFound{}; wGuardian && wOptions.remoteKeyboard && tcgetattr(STDIN_FILENO, &wFound) == 0) {
    wGuardian->holdTerminal(STDIN_FILENO, wFound);
  }

  wBackend->atStart();

  ReaderContext wReader{kSerialName, wLink};
  PilotContext wPilot{kWiiName,        wConsole,           wLink,         *wBackend, wRecord.get(),
                      wOptions.remote, wOptions.reconnect, wOptions.drive};
  wPilot.realtime = wOptions.realtime != Realtime::no;
  wPilot.sayRealtime = wOptions.realtime == Realtime::yes;
  wPilot.staleTilt = std::chrono::milliseconds(wOptions.staleTiltMs);
  wPilot.latePass = std::chrono::milliseconds(wOptions.latePassMs);
  const int wGivenUp = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wPilot.givenUpFd = wGivenUp;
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

  // The ending as the pilot: the last stop must not wait for busy programs.
  if (wPilot.realtime) runAtRealtime();

  // A signal, a link that failed for good, or a remote given up ends the run.
  int wSignal = 0;
  std::string wCause;  // what the ending's line says ended the run
  for (;;) {
    std::array<pollfd, 4> wWait{
        {{wSignalFd, POLLIN, 0}, {wOutside[0], POLLIN, 0}, {wLink.failedFd(), POLLIN, 0}, {wGivenUp, POLLIN, 0}}};
    const int wReady = poll(wWait.data(), wWait.size(), wWatch ? wWatch->retryInMs() : -1);
    if (wReady == 0 && wWatch) wWatch->retry();
    if (wReady <= 0) continue;
    if (wWait[2].revents != 0) {
      pthread_join(wThSerie, nullptr);  // the reader has ended: the link failed for good
      break;
    }
    // The pilot has said what to fix first: waiting on would change nothing.
    if (wWait[3].revents != 0) {
      pthread_join(wThWii, nullptr);  // giving up was the pilot's last act
      break;
    }
    if (unsigned char wFault = 0; wWait[1].revents != 0 && read(wOutside[0], &wFault, 1) == 1) {
      wSignal = wFault;
      wCause = endingCause(wSignal, SI_USER, 0, 0);
      break;
    }
    // Stopped by anything (SIGSTOP too), the robot may have driven on its
    // last command meanwhile; continued, it is stopped, and stays so until
    // A. The stop goes first, while the continue is still pending: until
    // then the link refuses the frames computed before it.
    sigset_t wPending;
    const bool wContinued = sigpending(&wPending) == 0 && sigismember(&wPending, SIGCONT) == 1;
    if (wContinued) drovoWriteStop(wLink, kStopCmd);
    signalfd_siginfo wInfo{};
    if (read(wSignalFd, &wInfo, sizeof(wInfo)) != sizeof(wInfo)) continue;
    // Only a signal that ends the run is kept for its end: a link that
    // fails after a Ctrl-Z or a resize ends with 255, not by that signal.
    const int wCaught = static_cast<int>(wInfo.ssi_signo);
    if (wCaught == SIGWINCH) {
      wConsole.resized();
      continue;
    }
    if (wCaught == SIGCHLD) {
      if (wWatch) wWatch->heard();
      continue;
    }
    const SignalKind wKind = kindOf(wCaught);
    if (wKind == SignalKind::resume) {
      if (!wContinued) drovoWriteStop(wLink, kStopCmd);
      wConsole.drivingSuspended();
      wBackend->afterContinue();
      // In the foreground the keyboard takes the terminal again; in the
      // background the shell has it, and a guardian must leave it be.
      const pid_t wForeground = tcgetpgrp(STDIN_FILENO);
      wShare.terminalTaken = wForeground < 0 || wForeground == getpgrp();
      wConsole.note("drovoWii: continued; the robot is stopped until the Wii Remote is level and A is pressed\n");
      continue;
    }
    if (wKind != SignalKind::pause) {
      wSignal = wCaught;
      wCause = endingCause(wSignal, wInfo.ssi_code, static_cast<pid_t>(wInfo.ssi_pid), wInfo.ssi_int);
      break;
    }
    // Stopped, the program sends nothing: the robot would drive on its last
    // command until 'fg'. It is stopped first, and the pilot suspends.
    drovoWriteStop(wLink, kStopCmd);
    wConsole.drivingSuspended();
    wConsole.print("\ndrovoWii: caught SIG%s; the robot is stopped and driving suspended\n",
                   signalName(wCaught).c_str());
    // The shell has the terminal while this one is stopped.
    wShare.terminalTaken = false;
    wBackend->beforeStop();
    wConsole.flush(kConsoleAtEnd);
    raiseAsDefault(wCaught);
  }
  // Its stop may have come with the end, unheard yet: it is to take over
  // what this end cannot finish, and to let go of the device.
  if (wGuardian) wGuardian->continueStopped();
  wConsole.beginEnding();
  if (wSignal != 0) wConsole.print("\ndrovoWii: %s; stopping the robot\n", wCause.c_str());
  drovoWriteLastCmd(wLink, kStopCmd);
  wLink.restore();
  wConsole.endLine();  // ends the command's console line
  if (!wLink.stopOut() && wLink.guardianCanStop() && wGuardian && wGuardian->running()) {
    wConsole.print(
        "drovoWii: the stop command did not reach the robot; its guardian (pid %d) goes on sending it for up to "
        "%d s after this end\n",
        static_cast<int>(wGuardian->pid()), kGuardianStopBoundS);
  }
  if (long wUnsent = wLink.takeUnsent(); wUnsent > 0) {
    wConsole.print("drovoWii: %ld drive commands could not go out while the robot's link was lost\n", wUnsent);
  }
  wiimoteAllOff(*wBackend);
  // The guardian, seeing the end, leaves them as they are now.
  wShare.givenBack = true;
  if (wRecord) wRecord->finish();
  wConsole.endStatusLine();
  if (wSignal == 0) endWith(wConsole, 255);
  wConsole.flush(kConsoleAtEnd);
  // End as the signal would have ended us, so callers see which it was.
  raiseAsDefault(wSignal);
  _exit(128 + wSignal);
}
