// Quarrow's program body: the fixed start-up that opens the log, settings,
// texts and product data, keeps to one instance per user, shows the splash
// and the main window and runs the loop; and the fixed shut-down after it.
#pragma once

#include <QApplication>

#include <string>

// Logs every exception that leaves an event handler; the loop goes on.
class TQuarrowApplication : public QApplication {
 public:
  TQuarrowApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

// Before the application exists: X11 where Wayland would refuse to place a
// borderless window (unless a platform was chosen), and 1:1 pixels.
void PrepareDisplayEnvironment();

// Empty when the platform Qt will use can show windows here: a display is
// named, or the platform needs none (offscreen and the like). Otherwise why
// not, in one line that says how to run Quarrow under a graphical session.
std::string MissingGraphicalSession();

int QuarrowMain(int argc, char** argv);
