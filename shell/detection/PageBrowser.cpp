/*
 * Opens an address in one hidden browser page per process and, if the sniffer switch is off, has
 * reports accepted for the length of the visit. BrowseForSniffer refuses the address, parks it
 * until the sniffer is back, or passes it to Visit, which makes the browser on first use. A visit
 * ends by time-out, through EndBrowseForSniffer or with the browser itself.
 * SnifferStateChangedForBrowser parks a running visit when the sniffer goes away and replays the
 * parked one later. Browser, gate, handler and parked visit are function-local statics used
 * without a lock, so the calls belong on the UI thread.
 */
#include "shell/detection/PageBrowser.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <optional>

#include "core/LanguageTexts.h"
#include "core/SnifferFrontEnd.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"

// ---- The visit

TfrmWebBrowser::TfrmWebBrowser(std::unique_ptr<TBrowserPage> page, std::function<bool()> snifferOn,
                               std::function<void(bool)> setAccept, QObject* parent)
    : QObject(parent), page_(std::move(page)), snifferOn_(std::move(snifferOn)), setAccept_(std::move(setAccept)) {
  tmrTimeOut_ = new QTimer(this);
  tmrTimeOut_->setInterval(kTimeOutMs);
  connect(tmrTimeOut_, &QTimer::timeout, this, [this] {
    tmrTimeOut_->stop();
    EndVisit(true);
  });
}

// The body runs while page_ and setAccept_ still exist, so acceptance that a visit switched on can
// be switched back here.
TfrmWebBrowser::~TfrmWebBrowser() { EndVisit(true); }

void TfrmWebBrowser::Visit(const QString& address) {
  // Acceptance goes on before Navigate, or the page's first requests could go unreported.
  // switchedOn_ records that the visit did this, so that EndVisit knows what to undo.
  if (snifferOn_ && !snifferOn_()) {
    if (setAccept_) setAccept_(true);
    switchedOn_ = true;
  }
  visiting_ = true;
  address_ = address;
  tmrTimeOut_->stop();
  page_->Navigate(address);
  tmrTimeOut_->start();
  page_->SetShown(true);
}

void TfrmWebBrowser::EndVisit(bool forced) {
  // In states 0 and 1 an unforced end does nothing and the visit goes on; only 3 and 4 let it end.
  if (!forced) {
    const int state = page_->ReadyState();
    if (state != 3 && state != 4) return;
  }
  // If the user has turned the sniffer switch on in the meantime, acceptance stays on, because the
  // switch now asks for it.
  if (switchedOn_ && snifferOn_ && !snifferOn_()) {
    if (setAccept_) setAccept_(false);
    switchedOn_ = false;
  }
  // Replaces the visited page, whose player could otherwise go on running out of sight.
  page_->Navigate(QStringLiteral("about:blank"));
  visiting_ = false;
  page_->SetShown(false);
}

// ---- The real page, from the browser module

namespace {

std::string& ModulePathRef() {
  static std::string path;
  return path;
}

std::function<void(bool)>& AcceptHandlerRef() {
  static std::function<void(bool)> handler;
  return handler;
}

QPointer<TfrmWebBrowser>& BrowserRef() {
  // The parent widget owns the browser and may delete it; the pointer then reads null and the next
  // visit makes a new one.
  static QPointer<TfrmWebBrowser> browser;
  return browser;
}

TWebBrowserSnifferGate& GateRef() {
  static TWebBrowserSnifferGate gate;
  return gate;
}

// The visit that waits for the sniffer to come back.
struct WaitingVisit {
  QPointer<QWidget> parent;
  // A QPointer is null both when no parent was given and when the parent has been destroyed; this
  // flag tells the two apart.
  bool hasParent = false;
  QString address;
  std::function<bool()> snifferOn;
};
std::optional<WaitingVisit>& WaitingRef() {
  static std::optional<WaitingVisit> visit;
  return visit;
}

QString Text(std::string_view key, const char16_t* fallback) {
  const std::u16string f = fallback;
  return QString::fromStdU16String(LanguageTextOrDefault(key, &f));
}

TBrowseResult Visit(QWidget* parent, const QString& address, std::function<bool()> snifferOn) {
  if (!BrowserRef()) {
    std::unique_ptr<TBrowserPage> page = MakeWebEnginePage(parent);
    if (!page) return {TBrowseOutcome::Refused, Text("msg_Browser_Missing", u"The page browser is not available.")};
    // The sniffer switch is left empty here because SetSnifferOnFlag below sets it before each
    // visit.
    BrowserRef() = new TfrmWebBrowser(
        std::move(page), {},
        [](bool accept) {
          // Looked up at each call, so a handler set or replaced after the browser was made still
          // takes effect.
          if (AcceptHandlerRef()) AcceptHandlerRef()(accept);
        },
        parent);
  }
  BrowserRef()->SetSnifferOnFlag(std::move(snifferOn));
  BrowserRef()->Visit(address);
  return {TBrowseOutcome::Visiting, {}};
}

}  // namespace

void SetWebPageModuleForTesting(const std::string& path) { ModulePathRef() = path; }

std::unique_ptr<TBrowserPage> MakeWebEnginePage(QWidget* parent) {
  using Factory = TBrowserPage* (*)(QWidget*);
  // Loaded once and kept: the engine it starts lives as long as the process.
  static const Factory factory = []() -> Factory {
    const std::string path =
        ModulePathRef().empty() ? platform::ProgramFolder() + "libQuarrowWebPage.so" : ModulePathRef();
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const char* why = ::dlerror();
      PZLog("Hidden page browser unavailable: " + std::string(why ? why : path));
      return nullptr;
    }
    // A missing symbol gives a null factory and so a null page. The result is kept either way: a
    // load that failed is not tried again in this process.
    return reinterpret_cast<Factory>(::dlsym(module, "QwMakeWebEnginePage"));
  }();
  return std::unique_ptr<TBrowserPage>(factory ? factory(parent) : nullptr);
}

QString WebEngineRefusal(unsigned uid, unsigned euid, const QByteArray& disableSandbox,
                         const QByteArray& chromiumFlags) {
  // Either id being 0 counts as root, so a program started by a normal user with root's effective
  // id is checked too.
  if (uid != 0 && euid != 0) return {};
  if (!disableSandbox.isEmpty()) return {};
  // Whole words are compared: "--a --no-sandbox" matches, "--no-sandbox-x" does not.
  for (const QByteArray& flag : chromiumFlags.split(' '))
    if (flag == "--no-sandbox") return {};
  return Text("msg_Browser_Root",
              u"The page was not opened: Quarrow runs as root, and its page browser does not run as root with "
              u"its sandbox on. Start Quarrow as a normal user; or, to let the page browser run as root without "
              u"its sandbox, start Quarrow with the environment variable QTWEBENGINE_DISABLE_SANDBOX=1.");
}

QString WebEngineRefusal() {
  return WebEngineRefusal(::getuid(), ::geteuid(), qgetenv("QTWEBENGINE_DISABLE_SANDBOX"),
                          qgetenv("QTWEBENGINE_CHROMIUM_FLAGS"));
}

void SetWebBrowserAcceptHandler(std::function<void(bool)> handler) { AcceptHandlerRef() = std::move(handler); }

void SetWebBrowserSnifferGate(TWebBrowserSnifferGate gate) { GateRef() = std::move(gate); }

TBrowseResult BrowseForSniffer(QWidget* parent, const QString& address, std::function<bool()> snifferOn) {
  // Checked before the engine is loaded: once it has started it ends the
  // program itself.
  if (const QString why = WebEngineRefusal(); !why.isEmpty()) {
    PZLog("Page browser refused: runs as root with the sandbox on");
    return {TBrowseOutcome::Refused, why};
  }
  const TWebBrowserSnifferGate& gate = GateRef();
  if (gate.cannotCapture) {
    if (const std::string program = gate.cannotCapture(); !program.empty())
      return {TBrowseOutcome::Refused, TManagerSnifferUrl::CannotCaptureText(program)};
  }
  if (gate.away && gate.away()) {
    // Nothing would see the page's requests now.
    WaitingRef() = WaitingVisit{parent, parent != nullptr, address, std::move(snifferOn)};
    return {TBrowseOutcome::Waiting, {}};
  }
  // A visit that can go now replaces a parked one, which would otherwise navigate away from it
  // later.
  WaitingRef().reset();
  return Visit(parent, address, std::move(snifferOn));
}

void SnifferStateChangedForBrowser() {
  const TWebBrowserSnifferGate& gate = GateRef();
  if (gate.away && gate.away()) {
    // Ended in the middle of a visit: what the page requests from now on is
    // not seen, so the page is visited again once the sniffer is back.
    TfrmWebBrowser* b = BrowserRef();
    // A visit already parked holds the newer address and is kept; the running one is parked only
    // when nothing waits.
    if (!WaitingRef() && b && b->Visiting()) {
      auto* parent = qobject_cast<QWidget*>(b->parent());
      WaitingRef() = WaitingVisit{parent, parent != nullptr, b->Address(), b->SnifferOnFlag()};
    }
    return;
  }
  if (!WaitingRef()) return;
  // Taken out before the checks below, so the parked visit gets one try and is dropped if its
  // window is gone or the sniffer cannot capture.
  WaitingVisit w = std::move(*WaitingRef());
  WaitingRef().reset();
  if (w.hasParent && !w.parent) return;  // its window is gone
  if (gate.cannotCapture && !gate.cannotCapture().empty()) return;
  Visit(w.parent, w.address, std::move(w.snifferOn));
}

void EndBrowseForSniffer(bool forced) {
  if (BrowserRef()) BrowserRef()->EndVisit(forced);
}

TfrmWebBrowser* WebBrowser() { return BrowserRef().data(); }

void DestroyWebBrowser() {
  WaitingRef().reset();
  // The destructor ends a running visit and may call the accept handler, so what that handler uses
  // must still exist. The QPointer becomes null by itself.
  delete BrowserRef().data();
}

// Kept in this object, so that only users of this unit link what it needs.
#include "moc_PageBrowser.cpp"
