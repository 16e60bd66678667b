// Turns SIGTERM and SIGINT into a readable descriptor, so that the program's
// event loop can ask for the same orderly stop as its own exit. Signal
// dispositions belong to the whole process: one at a time, made and dropped
// by the program body on its main thread.
#pragma once

#include <memory>

namespace platform {

class TerminationSignal {
 public:
  // Installs the handlers; null when the descriptor pair cannot be had (the
  // signals then keep their default action).
  static std::unique_ptr<TerminationSignal> Install();
  // Gives the signals their default action back.
  ~TerminationSignal();
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

  // Readable once a signal came.
  int fd() const { return readFd_; }
  // Takes one pending notice.
  void Consume();

 private:
  TerminationSignal(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}
  int readFd_;
  int writeFd_;
};

}  // namespace platform
