// The real page of the hidden browser: Qt WebEngine in a window of no size.
// Built as a module that is loaded at the first visit, so the program does
// not pay for loading the browser engine at every start.
#include <QPointer>
#include <QUrl>
#include <QWebEngineDownloadRequest>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QWidget>

#include "platform/Paths.h"
#include "platform/Socket.h"
#include "shell/detection/PageBrowser.h"

namespace {

// Reports DOMContentLoaded through a console line that the page cannot see or forge.
class ReadyPage : public QWebEnginePage {
 public:
  ReadyPage(QWebEngineProfile* profile, QObject* parent, QString token, std::function<void()> onReady)
      : QWebEnginePage(profile, parent), token_(std::move(token)), onReady_(std::move(onReady)) {}

 protected:
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int, const QString&) override {
    if (message == token_ && onReady_) onReady_();
  }

 private:
  QString token_;
  std::function<void()> onReady_;
};

class WebEnginePage : public TBrowserPage {
 public:
  explicit WebEnginePage(QWidget* parent) {
    window_ = new QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    window_->setAttribute(Qt::WA_ShowWithoutActivating);
    window_->resize(0, 0);
    // Page and profile belong to this object, not to the window, so they go in
    // the right order (page first) whoever frees the window. The profile keeps
    // nothing on disk: a named one writes under the user's data folder as it
    // is made, before any path of ours can be set, and its cache index is
    // still written after it is freed. No cache either, so that every visit
    // requests the page's media again, where the sniffer sees it.
    profile_ = new QWebEngineProfile();
    profile_->setHttpCacheType(QWebEngineProfile::NoCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    QObject::connect(profile_, &QWebEngineProfile::downloadRequested, profile_,
                     [](QWebEngineDownloadRequest* d) { d->cancel(); });
    const QString token = QStringLiteral("quarrow-ready-") + QString::fromStdString(platform::RandomHex(16));
    page_ = new ReadyPage(profile_, nullptr, token, [this] {
      if (state_ == 1) state_ = 3;
    });
    QWebEngineScript ready;
    ready.setName(QStringLiteral("ready"));
    ready.setInjectionPoint(QWebEngineScript::DocumentReady);
    ready.setWorldId(QWebEngineScript::ApplicationWorld);
    ready.setRunsOnSubFrames(false);
    ready.setSourceCode(QStringLiteral("console.log('%1');").arg(token));
    page_->scripts().insert(ready);
    page_->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    page_->setAudioMuted(true);
    QObject::connect(page_, &QWebEnginePage::loadStarted, page_, [this] { state_ = 1; });
    QObject::connect(page_, &QWebEnginePage::loadFinished, page_, [this](bool) { state_ = 4; });
    QObject::connect(page_, &QWebEnginePage::featurePermissionRequested, page_,
                     [this](const QUrl& origin, QWebEnginePage::Feature f) {
                       page_->setFeaturePermission(origin, f, QWebEnginePage::PermissionDeniedByUser);
                     });
    QObject::connect(page_, &QWebEnginePage::fileSystemAccessRequested, page_,
                     [](QWebEngineFileSystemAccessRequest r) { r.reject(); });
    auto* view = new QWebEngineView(window_);
    view->setPage(page_);
    view->resize(0, 0);
  }
  ~WebEnginePage() override {
    delete window_.data();  // with the view, which does not own the page
    delete page_;
    delete profile_;
  }

  void Navigate(const QString& url) override {
    state_ = 1;  // loading from now on, as a browser reports right after navigating
    page_->load(QUrl::fromUserInput(url));
  }
  int ReadyState() const override { return state_; }
  void SetShown(bool shown) override {
    if (!window_) return;
    window_->setVisible(shown);
    page_->setVisible(true);  // players in a page that counts as hidden may not load
  }

 private:
  QPointer<QWidget> window_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  int state_ = 0;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) TBrowserPage* QwMakeWebEnginePage(QWidget* parent) {
  return new WebEnginePage(parent);
}
