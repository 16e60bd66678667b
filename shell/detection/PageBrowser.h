// The hidden page browser: a page address the user typed is opened in an
// invisible browser so that the page's player requests its media, which the
// sniffer then reports. While the sniffer switch is off, a visit switches
// report acceptance on for its length.
#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <string>

class QTimer;
class QWidget;

// What a visit needs from a browser.
class TBrowserPage {
 public:
  virtual ~TBrowserPage() = default;
  virtual void Navigate(const QString& url) = 0;
  // 0 not started, 1 loading, 3 interactive (DOM content loaded), 4 complete.
  virtual int ReadyState() const = 0;
  virtual void SetShown(bool shown) = 0;
};

class TfrmWebBrowser : public QObject {
  Q_OBJECT
 public:
  static constexpr int kTimeOutMs = 30000;

  // `snifferOn` reads the main window's sniffer switch; `setAccept` switches
  // report acceptance.
  TfrmWebBrowser(std::unique_ptr<TBrowserPage> page, std::function<bool()> snifferOn,
                 std::function<void(bool)> setAccept, QObject* parent = nullptr);
  ~TfrmWebBrowser() override;

  void Visit(const QString& address);
  // Not forced: ends only once the page is interactive or complete.
  void EndVisit(bool forced);

  void SetSnifferOnFlag(std::function<bool()> snifferOn) { snifferOn_ = std::move(snifferOn); }
  const std::function<bool()>& SnifferOnFlag() const { return snifferOn_; }
  // The page of the current or last visit.
  const QString& Address() const { return address_; }
  bool Visiting() const { return visiting_; }
  bool SwitchedOn() const { return switchedOn_; }
  QTimer* TimeOutTimer() const { return tmrTimeOut_; }
  TBrowserPage* Page() const { return page_.get(); }

 private:
  std::unique_ptr<TBrowserPage> page_;
  std::function<bool()> snifferOn_;
  std::function<void(bool)> setAccept_;
  QTimer* tmrTimeOut_ = nullptr;
  bool visiting_ = false;
  bool switchedOn_ = false;
  QString address_;
};

// The page of the real browser (Qt WebEngine in a window of no size):
// downloads, pop-ups and permission requests are refused. It comes from a
// module beside the program; null when that cannot be loaded.
std::unique_ptr<TBrowserPage> MakeWebEnginePage(QWidget* parent);
// Tests only: where the module is, before the first page is made.
void SetWebPageModuleForTesting(const std::string& path);

// Why the browser's engine cannot run in this process, or empty. As root
// its sandbox does not start and the engine ends the whole program rather
// than run without it, unless the sandbox was switched off on purpose (the
// environment variable or the engine's flag).
QString WebEngineRefusal(unsigned uid, unsigned euid, const QByteArray& disableSandbox,
                         const QByteArray& chromiumFlags);
QString WebEngineRefusal();

// ---- The one browser of the process, created at the first visit.

// What a visit needs to know of the sniffer; set with the detection parts.
struct TWebBrowserSnifferGate {
  // Between an end of the program and its restart: a visit waits.
  std::function<bool()> away;
  // The program's path while it cannot capture, else empty.
  std::function<std::string()> cannotCapture;
};
void SetWebBrowserSnifferGate(TWebBrowserSnifferGate gate);
// The sniffer ended, is back or changed: a visit running while it ended is
// made again once it is back, and a waiting visit goes then.
void SnifferStateChangedForBrowser();

enum class TBrowseOutcome { Visiting, Waiting, Refused };
struct TBrowseResult {
  TBrowseOutcome outcome = TBrowseOutcome::Refused;
  QString reason;  // for Refused: what to tell the user
};

// Where a visit switches report acceptance; set when the detection parts are
// installed (nothing happens while unset).
void SetWebBrowserAcceptHandler(std::function<void(bool accept)> handler);
// Opens `address` in the hidden browser; `snifferOn` reads the main window's
// sniffer switch. `parent` (the main window) owns the browser. While the
// sniffer is away the visit waits for it (the latest address only); the
// visit is refused, with the reason, when the sniffer cannot capture or the
// browser cannot run.
TBrowseResult BrowseForSniffer(QWidget* parent, const QString& address, std::function<bool()> snifferOn);
// Ends the visit (not forced: only once the page is interactive or complete).
void EndBrowseForSniffer(bool forced);
// The browser, or null before the first visit.
TfrmWebBrowser* WebBrowser();
// Frees the browser and forgets a waiting visit; call at shut-down before
// the task manager goes.
void DestroyWebBrowser();
