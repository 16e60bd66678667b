// Opens a page in the hidden browser the way the program does, with the
// environment it was given, and tells what became of the visit; the test
// around it checks that the process is still there to tell it.
#include <QApplication>
#include <QElapsedTimer>

#include <cstdio>

#include "platform/Paths.h"
#include "shell/detection/PageBrowser.h"

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);  // as the program does
  QApplication app(argc, argv);
  SetWebPageModuleForTesting(argv[1]);
  platform::SetAppFolderForTesting(argv[3]);
  const TBrowseResult r = BrowseForSniffer(nullptr, QString::fromLocal8Bit(argv[2]), [] { return true; });
  std::printf("%s\n", r.outcome == TBrowseOutcome::Refused   ? "refused"
                      : r.outcome == TBrowseOutcome::Waiting ? "waiting"
                                                             : "visiting");
  std::printf("%s\n", r.reason.toLocal8Bit().constData());
  std::fflush(stdout);
  // Long enough for a browser engine that is going to end the process to do so.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 1500) app.processEvents(QEventLoop::AllEvents, 50);
  DestroyWebBrowser();
  std::printf("still here\n");
  return 0;
}
