// SPDX-License-Identifier: GPL-2.0-or-later
// The guardian's sockets: the pair drovoWii hands it descriptors on, and the
// name it answers at while it waits on the robot.
#include "guardian_messages.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <utility>

#include "signal_safe.hpp"

namespace {

constexpr int kAnswerWaitMs = 500;  // a guardian asked what it waits for answers at once
// Longer than any answer a guardian makes, which is one SafeLine.
constexpr size_t kAnswerMaxBytes = sizeof(SafeLine::text);

// The name a guardian waiting on a device answers at: the device's number,
// so that any path to it finds it.
socklen_t guardianAddress(dev_t parDevice, sockaddr_un& parAddress) {
  // An abstract name starts with a zero byte and is compared over its full length, so the length
  // returned counts exactly the bytes used. Device number 1088 gives a name of 22 characters and,
  // with the 2-byte family and the zero, a length of 25.
  parAddress = {};
  parAddress.sun_family = AF_UNIX;
  SafeLine wName;
  wName.add("drovowii-guardian-").add(static_cast<long>(parDevice));
  // Abstract: nothing on disk to be left behind by a guardian killed too.
  memcpy(parAddress.sun_path + 1, wName.text, wName.length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + wName.length);
}

// Any local user can bind the name first. A guardian is forked from the
// drovoWii that held the device, and so has its user: only one of ours is
// heard. The lock does not name the guardian: the kernel lists the pid of
// the drovoWii that took it, gone by then; nor are a guardian's descriptors
// ours to look at, as it is not dumpable.
bool answersAsOurs(int parSocket) {
  ucred wPeer{};
  socklen_t wSize = sizeof(wPeer);
  return getsockopt(parSocket, SOL_SOCKET, SO_PEERCRED, &wPeer, &wSize) == 0 && wPeer.uid == geteuid();
}

// The answer, whole: a guardian says one line at once, then closes. One
// that does not end within kAnswerWaitMs, or runs to kAnswerMaxBytes, is
// not a guardian's, and nothing past that is read.
std::optional<std::string> wholeAnswer(int parSocket) {
  char wAnswer[kAnswerMaxBytes];
  size_t wLength = 0;
  for (const long wUntil = monotonicMs() + kAnswerWaitMs; wLength < sizeof(wAnswer);) {
    pollfd wPoll{parSocket, POLLIN, 0};
    const long wLeft = wUntil - monotonicMs();
    if (wLeft <= 0) return std::nullopt;
    const int wReady = poll(&wPoll, 1, static_cast<int>(wLeft));
    if (wReady < 0 && errno == EINTR) continue;
    if (wReady <= 0) return std::nullopt;
    const ssize_t wn = recv(parSocket, wAnswer + wLength, sizeof(wAnswer) - wLength, 0);
    if (wn < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (wn < 0) return std::nullopt;
    if (wn == 0) return wLength == 0 ? std::nullopt : std::optional<std::string>(std::in_place, wAnswer, wLength);
    wLength += static_cast<size_t>(wn);
  }
  return std::nullopt;
}

}  // namespace

void sendGuardianMessage(int parSocket, const GuardianMessage& parMessage, int parFd) {
  alignas(cmsghdr) char wControl[CMSG_SPACE(sizeof(int))]{};
  iovec wIov{const_cast<GuardianMessage*>(&parMessage), sizeof(parMessage)};
  msghdr wMessage{};
  wMessage.msg_iov = &wIov;
  wMessage.msg_iovlen = 1;
  // Descriptor 0 is valid and is sent. Below zero, no control data is attached and the receiver
  // reports -1.
  if (parFd >= 0) {
    wMessage.msg_control = wControl;
    wMessage.msg_controllen = sizeof(wControl);
    cmsghdr* wHeader = CMSG_FIRSTHDR(&wMessage);
    wHeader->cmsg_level = SOL_SOCKET;
    wHeader->cmsg_type = SCM_RIGHTS;
    wHeader->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(wHeader), &parFd, sizeof(int));
  }
  // Just an interrupted call is repeated. Any other failure is dropped, and MSG_NOSIGNAL turns a
  // closed peer into an error instead of SIGPIPE.
  while (sendmsg(parSocket, &wMessage, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

Received receiveGuardianMessage(int parSocket, GuardianMessage& parMessage, int& parFd) {
  alignas(cmsghdr) char wControl[CMSG_SPACE(sizeof(int))];
  iovec wIov{&parMessage, sizeof(parMessage)};
  msghdr wMessage{};
  wMessage.msg_iov = &wIov;
  wMessage.msg_iovlen = 1;
  wMessage.msg_control = wControl;
  wMessage.msg_controllen = sizeof(wControl);
  ssize_t wn = 0;
  for (;;) {
    wn = recvmsg(parSocket, &wMessage, MSG_CMSG_CLOEXEC);
    if (wn < 0 && errno == EINTR) continue;
    if (wn <= 0) return Received::gone;
    break;
  }
  parFd = -1;
  for (const cmsghdr* wHeader = CMSG_FIRSTHDR(&wMessage); wHeader != nullptr;
       wHeader = CMSG_NXTHDR(&wMessage, const_cast<cmsghdr*>(wHeader))) {
    if (wHeader->cmsg_level != SOL_SOCKET || wHeader->cmsg_type != SCM_RIGHTS) continue;
    const size_t wCount = (wHeader->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < wCount; ++i) {
      int wFd = -1;
      memcpy(&wFd, CMSG_DATA(wHeader) + i * sizeof(int), sizeof(int));
      if (parFd < 0) {
        parFd = wFd;
      } else {
        close(wFd);
      }
    }
  }
  const bool wHands = parMessage.what == Handing::device || parMessage.what == Handing::terminal;
  // The kernel sets MSG_CTRUNC when it could not install the descriptor (the
  // guardian at its limit of open files) as well as when it did not fit.
  const bool wWhole = static_cast<size_t>(wn) == sizeof(parMessage) &&
                      (wMessage.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) == 0 && wHands == (parFd >= 0);
  if (wWhole) return Received::whole;
  if (parFd >= 0) close(parFd);
  parFd = -1;
  return Received::broken;
}

int listenAsWaiting(int parDevice) {
  struct stat wStat {};
  if (fstat(parDevice, &wStat) != 0) return -1;
  const int wListen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un wAddress{};
  // st_rdev is the number of the device itself; st_dev would name the filesystem its node lies on.
  const socklen_t wLength = guardianAddress(wStat.st_rdev, wAddress);
  // Binding fails when another socket already has this name, so one guardian at a time answers for
  // a device.
  if (wListen < 0 || bind(wListen, reinterpret_cast<sockaddr*>(&wAddress), wLength) != 0 || listen(wListen, 4) != 0) {
    if (wListen >= 0) close(wListen);
    return -1;
  }
  return wListen;
}

void answerAsWaiting(int parListen, const char* parDevice, long parDeadlineMs) {
  // Whoever asks is answered, unchecked: the line tells no more than ps
  // does (the pid, and the device in drovoWii's command line), it is one
  // SafeLine sent without waiting, and each wake takes one call only, so
  // that callers never hold up the stop.
  const int wAsker = accept4(parListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (wAsker < 0) return;
  SafeLine wAnswer;
  wAnswer.add("the guardian (pid ")
      .add(static_cast<long>(getpid()))
      .add(") of a drovoWii that ended, waiting up to ")
      .add((parDeadlineMs - monotonicMs() + 999) / 1000)
      .add(" s more for the robot on ")
      .add(parDevice)
      .add(" to take the stop command");
  if (send(wAsker, wAnswer.text, wAnswer.length, MSG_NOSIGNAL) < 0) {
    // It asked and went: nothing to tell.
  }
  // This close is what tells the asker that the answer is complete.
  close(wAsker);
}

std::optional<std::string> guardianHolding(const std::string& parDevice) {
  struct stat wStat {};
  if (stat(parDevice.c_str(), &wStat) != 0 || !S_ISCHR(wStat.st_mode)) return std::nullopt;
  // Non-blocking: a listener that takes no call keeps its queue full, and a
  // blocking connect would wait on it for good.
  const int wAsk = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (wAsk < 0) return std::nullopt;
  sockaddr_un wAddress{};
  const socklen_t wLength = guardianAddress(wStat.st_rdev, wAddress);
  std::optional<std::string> wAnswer;
  if (connect(wAsk, reinterpret_cast<sockaddr*>(&wAddress), wLength) == 0 && answersAsOurs(wAsk)) {
    wAnswer = wholeAnswer(wAsk);
  }
  close(wAsk);
  return wAnswer;
}
