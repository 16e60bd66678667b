#include "shell/detection/PageBrowser.h"

#include <dlfcn.h>

#include <QPointer>
#include <QTimer>
#include <QWidget>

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

TfrmWebBrowser::~TfrmWebBrowser() { EndVisit(true); }

void TfrmWebBrowser::Visit(const QString& address) {
  if (snifferOn_ && !snifferOn_()) {
    if (setAccept_) setAccept_(true);
    switchedOn_ = true;
  }
  visiting_ = true;
  tmrTimeOut_->stop();
  page_->Navigate(address);
  tmrTimeOut_->start();
  page_->SetShown(true);
}

void TfrmWebBrowser::EndVisit(bool forced) {
  if (!forced) {
    const int state = page_->ReadyState();
    if (state != 3 && state != 4) return;
  }
  if (switchedOn_ && snifferOn_ && !snifferOn_()) {
    if (setAccept_) setAccept_(false);
    switchedOn_ = false;
  }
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
  static QPointer<TfrmWebBrowser> browser;
  return browser;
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
    return reinterpret_cast<Factory>(::dlsym(module, "QwMakeWebEnginePage"));
  }();
  return std::unique_ptr<TBrowserPage>(factory ? factory(parent) : nullptr);
}

void SetWebBrowserAcceptHandler(std::function<void(bool)> handler) { AcceptHandlerRef() = std::move(handler); }

void BrowseForSniffer(QWidget* parent, const QString& address, std::function<bool()> snifferOn) {
  if (!BrowserRef()) {
    std::unique_ptr<TBrowserPage> page = MakeWebEnginePage(parent);
    if (!page) return;
    BrowserRef() = new TfrmWebBrowser(
        std::move(page), {},
        [](bool accept) {
          if (AcceptHandlerRef()) AcceptHandlerRef()(accept);
        },
        parent);
  }
  BrowserRef()->SetSnifferOnFlag(std::move(snifferOn));
  BrowserRef()->Visit(address);
}

void EndBrowseForSniffer(bool forced) {
  if (BrowserRef()) BrowserRef()->EndVisit(forced);
}

TfrmWebBrowser* WebBrowser() { return BrowserRef().data(); }

void DestroyWebBrowser() { delete BrowserRef().data(); }

// Kept in this object, so that only users of this unit link what it needs.
#include "moc_PageBrowser.cpp"
