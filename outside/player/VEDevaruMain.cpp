// The player program: plays the files Quarrow hands over. The first instance
// holds the lock and takes hand-overs; a later one passes its files on and
// ends.
#include <QApplication>
#include <QPointer>

#include <cstdio>
#include <string>

#include "outside/player/HandOver.h"
#include "outside/player/PlayerWindow.h"
#include "platform/Paths.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList paths = QCoreApplication::arguments().mid(1);
  // An empty argument names no file, so it is dropped before the list is forwarded or queued.
  paths.removeAll(QString());

  player::PlayerWindow window;
  // Turns null once the window is destroyed, which the queued call below checks before touching
  // it.
  QPointer<player::PlayerWindow> target(&window);
  player::HandOverServer server;
  const auto started =
      server.start(player::kInstanceLockName, player::HandOverSocketPath(), paths, [target](const QStringList& got) {
        // Queued, so the window is changed from its own thread's event loop, whichever thread
        // reports the hand-over; one that arrives before exec() waits until the loop runs.
        QMetaObject::invokeMethod(
            target.data(),
            [target, got] {
              if (!target) return;
              target->enqueue(got);
              target->raise();
              target->activateWindow();
            },
            Qt::QueuedConnection);
      });
  if (started == player::HandOverServer::Start::kForwarded) return 0;
  if (started == player::HandOverServer::Start::kFailed) {
    std::string why;
    // Asked again only to pick the message: an empty folder comes with its reason in `why`.
    if (platform::RuntimeFolder(&why).empty())
      std::fprintf(stderr, "VEDevaru cannot start: %s\n", why.c_str());
    else
      std::fprintf(stderr, "VEDevaru: cannot take hand-overs (socket unavailable)\n");
    return 1;
  }
  window.show();
  window.enqueue(paths);
  const int code = app.exec();
  server.stop();
  return code;
}
