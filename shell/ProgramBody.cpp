#include "shell/ProgramBody.h"

#include <QEventLoop>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "common/WideFileUtils.h"
#include "conversion/ProfileStore.h"
#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "platform/InstanceLock.h"
#include "platform/Paths.h"
#include "platform/TerminationSignal.h"
#include "platform/UiPost.h"
#include "shell/detection/DetectionLinks.h"
#include "shell/main/MainForm.h"
#include "shell/main/Splash.h"
#include "shell/widgets/Skin.h"

namespace {

constexpr char kSecondInstanceLine[] = "@@@@@@@@@@@@@@,The other application is runing,application Terminate!";

std::string Utf8(const std::optional<std::u16string>& s) { return s ? WideToUtf8(*s) : std::string(); }

// The language by the start-up rule: the setting, else the product data's
// default (then stored), else English (nothing stored).
void ChooseLanguage(ConfigFileHandle sys) {
  if (std::optional<std::u16string> lang = PZGetConfigStrPtr(settings::Language)) {
    MLLoadLanguageResByName(*lang);
  } else if (std::optional<std::u16string> def = ConfigGetStrPtr(sys, settings::DefLanguage)) {
    MLLoadLanguageResByName(*def);
    PZSetConfigStr(settings::Language, *def);
  } else {
    MLLoadLanguageResByName(u"English");
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string HowToRunUnderASession() {
  return "run it in a desktop session, or under a virtual display (Debian package xvfb): xvfb-run -a " +
         platform::ProgramPath();
}

// Qt's own lines while the application opens the display. When that fails,
// Qt aborts with advice to reinstall; instead this says what is missing in
// one line, keeps Qt's lines in the log, and ends with 1.
std::mutex gOpeningMutex;
std::vector<std::string> gOpeningLines;

void OpeningDisplayHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
  std::lock_guard<std::mutex> lock(gOpeningMutex);
  gOpeningLines.push_back(message.toStdString());
  if (type != QtFatalMsg) return;
  for (const std::string& line : gOpeningLines) PZLog("Qt: " + line);
  const std::string why =
      "Quarrow cannot start: it needs a graphical session, and the display cannot be opened (DISPLAY='" +
      Env("DISPLAY") + "', WAYLAND_DISPLAY='" + Env("WAYLAND_DISPLAY") + "', QT_QPA_PLATFORM='" +
      Env("QT_QPA_PLATFORM") + "'); " + HowToRunUnderASession();
  PZLog(why);
  std::fprintf(stderr, "%s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The application, made with Qt's lines held until it has opened the display;
// they reach standard error afterwards as they would have.
class OpeningDisplay {
 public:
  OpeningDisplay() : previous_(qInstallMessageHandler(OpeningDisplayHandler)) {}
  ~OpeningDisplay() {
    qInstallMessageHandler(previous_);
    std::lock_guard<std::mutex> lock(gOpeningMutex);
    for (const std::string& line : gOpeningLines) std::fprintf(stderr, "%s\n", line.c_str());
    gOpeningLines.clear();
  }
  OpeningDisplay(const OpeningDisplay&) = delete;
  OpeningDisplay& operator=(const OpeningDisplay&) = delete;

 private:
  QtMessageHandler previous_;
};

// The program's icon, drawn once: the tray and the taskbar show it.
QIcon ProgramIcon() {
  QImage picture;
  if (LoadSkinJpeg(picture, QStringLiteral("AppIcon.png"))) return QIcon(QPixmap::fromImage(picture));
  return {};
}

}  // namespace

TQuarrowApplication::TQuarrowApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TQuarrowApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    PZLog(std::string("ApplicationOnException:") + e.what());
  } catch (...) {
    PZLog("ApplicationOnException:unknown");
  }
  return false;
}

std::string MissingGraphicalSession() {
  // Only X11 is sure to fail without its variable; any other platform named
  // (offscreen, wayland, vnc, ...) is left to try.
  const std::string platforms = Env("QT_QPA_PLATFORM");
  std::size_t at = 0;
  while (at <= platforms.size()) {
    std::size_t end = platforms.find(';', at);
    if (end == std::string::npos) end = platforms.size();
    const std::string entry = platforms.substr(at, end - at);
    const std::string name = entry.substr(0, entry.find(':'));
    if (!name.empty() && name != "xcb") return {};
    at = end + 1;
  }
  const bool xcbNamed = platforms.find("xcb") != std::string::npos;
  if (!Env("DISPLAY").empty() || (!xcbNamed && !Env("WAYLAND_DISPLAY").empty())) return {};
  return std::string("it needs a graphical session, and ") +
         (xcbNamed ? "DISPLAY is not set for QT_QPA_PLATFORM=xcb" : "neither DISPLAY nor WAYLAND_DISPLAY is set") +
         "; " + HowToRunUnderASession();
}

void PrepareDisplayEnvironment() {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY")) {
    qputenv("QT_QPA_PLATFORM", "xcb");
  }
  qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
  qputenv("QT_SCALE_FACTOR", "1");
  qputenv("QT_FONT_DPI", "96");
}

int QuarrowMain(int argc, char** argv) {
  // The folder of the programs, where settings, texts and product data live.
  const std::string folder = platform::AppFolder();
  // Until this start knows whether it goes on running, its lines wait for the log.
  PZLogHold();
  // The product data, whose full name names the instance lock.
  ConfigFileHandle sys = ConfigFileInit(folder + std::string(settings::kProductDataFile));
  const std::string fullName = Utf8(ConfigGetStrPtr(sys, settings::FullName));
  SetProductFullName(fullName);
  // When a lock cannot be had: say so, never that another copy runs.
  auto cannotStart = [&](const std::string& why) {
    PZLogAppend("");
    PZLog("Quarrow cannot start: " + why);
    std::fprintf(stderr, "Quarrow cannot start: %s\n", why.c_str());
    ConfigFileDestroy(sys);
    ShutdownGlobalConfig();
    PZLogUninit();
    return 1;
  };
  // Without a private runtime folder there is no lock to take.
  if (std::string why; platform::RuntimeFolder(&why).empty()) return cannotStart(why);
  // One instance per user and program folder, whatever runtime folder the
  // environment names: the folder of the task list holds a lock of its own.
  bool folderHeld = false;
  std::string folderWhy;
  std::unique_ptr<platform::FolderLock> folderLock =
      platform::FolderLock::TryAcquire(folder, "Quarrow", folderHeld, folderWhy);
  if (!folderLock && !folderHeld) return cannotStart(folderWhy);
  // One instance per user: a second start asks the first to come to the front.
  // Only the instance that goes on running moves the old log aside; a second
  // start adds its lines to the running one's log.
  std::unique_ptr<platform::InstanceLock> lock = folderLock ? platform::InstanceLock::TryAcquire(fullName) : nullptr;
  if (!lock) {
    PZLogAppend("");
    PZLog("CreateMutex");
    PZLog(kSecondInstanceLine);
    // The first may run under another runtime folder: beside the folder's
    // lock it said where it takes the request.
    const std::string address = folderHeld ? platform::FolderLock::ReadPublished(folder, "Quarrow") : std::string();
    if (address.empty() || !platform::InstanceLock::RequestActivateAt(address))
      platform::InstanceLock::RequestActivate(fullName);
    ConfigFileDestroy(sys);
    PZLogUninit();
    return 0;
  }
  // Only the start that goes on running needs a display; without one Qt
  // would abort.
  if (std::string why = MissingGraphicalSession(); !why.empty()) return cannotStart(why);
  // A later start finds this one here, whatever runtime folder it has.
  if (const std::string address = lock->ActivateAddress(); !address.empty()) folderLock->Publish(address);
  // Log, settings and language texts.
  PZLogInit("", -1, 0, 0);
  PZLog("CreateMutex");
  InitGlobalConfig(folder + std::string(settings::kConfigFile));
  MLInit(folder + "Languages/");

  int result = 0;
  std::unique_ptr<TMainForm> mainForm;
  std::unique_ptr<TXMLProductionFormat> profiles;
  {
    // The language, the link key and the display before the application exists.
    ChooseLanguage(sys);
    SetCodeKey2(Utf8(ConfigGetStrPtr(sys, settings::CodeKey2)));
    PrepareDisplayEnvironment();
    // The hidden page browser needs contexts shared before the application exists.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    auto opening = std::make_unique<OpeningDisplay>();
    TQuarrowApplication app(argc, argv);
    opening.reset();
    QFont font = QApplication::font();
    font.setFamily(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    QApplication::setFont(font);
    QApplication::setWindowIcon(ProgramIcon());
    // The detection parts outlive the main window's task manager; the task
    // manager starts the sniffer Ravelock once its task list is open.
    TDetectionLinks detection("Ravelock", fullName);
    try {
      // The splash, painted at once.
      auto splash = std::make_unique<TfrmSplash>();
      splash->show();
      splash->repaint();
      QCoreApplication::processEvents();
      // The media layer needs no start. Missing settings get their defaults.
      InitDefaultSettings();
      // The splash keeps painting meanwhile.
      {
        QEventLoop wait;
        QTimer::singleShot(1000, &wait, &QEventLoop::quit);
        wait.exec();
      }
      // The splash goes; the main window comes.
      splash.reset();
      PZLog("@@@@@@@@@@@@@@,Create Main Form");
      // The format profiles live until the event loop has ended; the main
      // window is handed them.
      profiles = std::make_unique<TXMLProductionFormat>();
      // The main window, which a second start brings to the front.
      mainForm = std::make_unique<TMainForm>(nullptr, detection.Parts());
      mainForm->SetProfileStore(profiles.get());
      mainForm->setWindowTitle(QString::fromStdString(fullName));
      QApplication::setApplicationDisplayName(QString::fromStdString(fullName));
      TMainForm* form = mainForm.get();
      lock->setActivateHandler([form] { platform::PostToObject(form, [form] { form->ComeToFront(); }); });
      // A logout or kill asks for the same orderly stop as the tray's exit.
      std::unique_ptr<platform::TerminationSignal> terminationSignal = platform::TerminationSignal::Install();
      std::unique_ptr<QSocketNotifier> termination;
      if (terminationSignal) {
        termination = std::make_unique<QSocketNotifier>(terminationSignal->fd(), QSocketNotifier::Read);
        QObject::connect(termination.get(), &QSocketNotifier::activated, form, [form, sig = terminationSignal.get()] {
          sig->Consume();
          PZLog("Termination requested");
          form->menu_exitClick();
        });
      }
      mainForm->show();
      QCoreApplication::processEvents();
      PZLog("@@@@@@@@@@@@@@,Main Form Shown");
      // The event loop, until the main window closes.
      result = QApplication::exec();
      termination.reset();
      terminationSignal.reset();  // the default action again
    } catch (const std::exception& e) {
      PZLog(std::string("ApplicationOnException:") + e.what());
      std::fprintf(stderr, "Quarrow: %s\n", e.what());
      result = 1;
    }
    // No engine or thread outlives the loop, whichever way it ended.
    if (mainForm) mainForm->Teardown();
    mainForm.reset();
    profiles.reset();
  }

  // Shut-down. Settings reach the file before another instance can start.
  PZConfigFlush();
  PZLog("Settings flushed");
  lock.reset();
  folderLock.reset();
  PZLog("Instance released");
  ConfigFileDestroy(sys);
  ShutdownGlobalConfig();
  MLClose();
  PZLog("@@@@@@@@@@@@@@,Shut down");
  ClearProductTexts();
  PZLogUninit();
  return result;
}
