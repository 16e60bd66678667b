// Tessaly: the converter program Quarrow starts once per job.
//   Tessaly <job pipe> <control pipe> <extra pipe> <host handle> C
#include "common/ConverterCommandLine.h"
#include "converter/FrmConvert.h"
#include "converter/Language.h"
#include "outside/log/PZLog.h"
#include "platform/NamedEvent.h"
#include "platform/Paths.h"
#include "platform/UiPost.h"

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// After a newer converter took over or the peer went away, the orderly close
// gets this long before the process ends regardless.
constexpr auto kForcedEndDelay = std::chrono::seconds(2);

std::atomic<bool> g_forcedEndArmed{false};

void ArmForcedEnd() {
  if (g_forcedEndArmed.exchange(true)) return;
  std::thread([] {
    std::this_thread::sleep_for(kForcedEndDelay);
    ::_exit(0);
  }).detach();
}

// SIGTERM, SIGHUP and SIGINT end the job the way CLOSE does: the encoder
// stops and nothing of the output is left behind.
int g_signalPipe[2] = {-1, -1};

void OnEndSignal(int) {
  const char c = 1;
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

bool CatchEndSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = &OnEndSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) ::sigaction(sig, &sa, nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Fewer than five arguments: end at once, silently, touching nothing.
  if (argc - 1 < kConverterArgCount) return 0;
  ConverterArgs args{argv[1], argv[2], argv[3], argv[4], argv[5]};
  std::string devFile;
  const DeveloperSwitch sw = FindDeveloperSwitch(argc, argv, &devFile);
  if (sw == DeveloperSwitch::None && args.mode != kConverterWindowlessMode) {
    std::fprintf(stderr, "Tessaly: unknown mode \"%s\"; only \"C\" is supported\n", args.mode.c_str());
    return 2;
  }
  // No window and no message box, whatever display the parent had.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // A write past a file size limit fails as a failed job, not as a killed process.
  std::signal(SIGXFSZ, SIG_IGN);

  PZLogInit("");
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};  // Qt never sees (or eats) our arguments
  QApplication app(qtArgc, qtArgv);
  app.setQuitOnLastWindowClosed(false);

  // A newer converter ends every older one; this one goes on.
  bool existed = false;
  std::unique_ptr<platform::NamedEvent> instance = platform::NamedEvent::Create(kConverterProgramName, &existed);
  if (instance) {
    if (existed) instance->set();
    instance->reset();
  } else {
    PZLog("Tessaly: the instance event cannot be created; older converters keep running");
  }

  const std::string folder = platform::ProgramFolder();
  ConverterLanguage language;
  language.LoadFiles(folder + "Languages/Convert.dat");
  if (sw != DeveloperSwitch::None) {
    int code = WriteFormResources(sw, devFile, language) ? 0 : 1;
    PZLogUninit();
    return code;
  }
  language.Select(ReadDefLanguage(folder + kConverterProgramName + ".ini"));

  auto* form = new TFrmConvert(args);
  language.Translate(form);
  QPointer<TFrmConvert> formPtr(form);
  if (instance) {
    instance->watch([formPtr] {
      PZLog("Tessaly: a newer converter started; closing");
      ArmForcedEnd();
      platform::PostToObject(formPtr.data(), [formPtr] {
        if (formPtr) formPtr->CloseConversion();
      });
    });
  }
  form->OnPeerLost = [] { ArmForcedEnd(); };
  std::unique_ptr<QSocketNotifier> endSignal;
  if (CatchEndSignals()) {
    endSignal = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
    QObject::connect(endSignal.get(), &QSocketNotifier::activated, form, [formPtr] {
      PZLog("Tessaly: ended by a signal; closing");
      ArmForcedEnd();
      if (formPtr) formPtr->CloseConversion();
    });
  }
  int code = 0;
  if (!form->InitConversion()) {
    code = 1;
  } else {
    app.exec();
  }
  instance.reset();
  endSignal.reset();
  delete form;
  PZLogUninit();
  // Everything is written, renamed and closed. The toolkit's own teardown
  // would only start the font configuration up to shut it down again, a
  // noticeable part of a short job; the process ends here instead.
  std::fflush(nullptr);
  ::_exit(code);
}
