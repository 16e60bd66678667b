/*
 * Shows one download prompt and plays a live preview of the address in it. The constructor builds
 * and places the form; SetContent fills in the texts, starts the preview and plays the sound. A
 * worker thread opens the address, decodes frames and posts them to the form, where ShowFrame
 * swaps the wait picture for the video. Buttons, clicks and the time-out lead to AcceptPrompt or
 * ClosePrompt, while Dismiss is the silent end for the owner. closed_ makes the end happen once
 * and turns away frames that arrive late.
 */
#include "shell/detection/PromptForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QAudioDevice>
#include <QFileInfo>
#include <QLabel>
#include <QMediaDevices>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSoundEffect>
#include <QTimer>
#include <QUrl>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/OwnTraffic.h"
#include "common/WideFileUtils.h"
#include "core/SettingsKeys.h"
#include "core/TextFormat.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "outside/media/Media.h"
#include "outside/player/VideoView.h"
#include "platform/Paths.h"
#include "platform/UiPost.h"
#include "platform/WorkerThread.h"
#include "shell/widgets/FrameDraw.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/Skin.h"
#include "shell/widgets/SkinButton.h"

namespace {

TFrmPrompt::SoundPlayer& SoundPlayerRef() {
  static TFrmPrompt::SoundPlayer player;
  return player;
}

void PlayThroughDevice(const QString& file) {
  if (QMediaDevices::audioOutputs().isEmpty()) return;
  // One effect for the whole run, so a prompt that closes does not cut it.
  static QPointer<QSoundEffect> effect;
  // Owned by the application object, not by a prompt; the QPointer notices if the effect is
  // destroyed with it.
  if (!effect) effect = new QSoundEffect(QCoreApplication::instance());
  effect->setSource(QUrl::fromLocalFile(file));
  effect->play();
}

using shelltext::Text;

// A header value from the network must stay one header line.
std::string OneLine(std::string_view v) {
  // Line breaks are dropped, not replaced: "a\r\nX: b" becomes "aX: b", so a reported value cannot
  // add a header of its own.
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

}  // namespace

// The preview worker: opens the address through the media layer and posts
// frames fitted into the preview area at the pace of their time stamps until
// told to stop.
struct TFrmPrompt::Preview {
  // Guards receiver and done, and is the mutex that SleepUntil waits with.
  std::mutex lock;
  QObject* receiver = nullptr;  // cleared when the prompt goes
  // Also handed to the media layer in Run, so that Stop can reach an open or a read in progress as
  // well as the loop.
  media::AbortFlag abort = media::MakeAbortFlag();
  std::condition_variable doneCv;
  bool done = false;
  platform::WorkerThread thread;

  static constexpr auto kOpenTimeout = std::chrono::seconds(10);
  static constexpr auto kReadTimeout = std::chrono::seconds(10);

  void Post(std::function<void()> fn) {
    // Held across the post, so Stop cannot clear receiver between reading it and using it.
    std::lock_guard<std::mutex> g(lock);
    platform::PostToObject(receiver, std::move(fn));
  }

  bool SleepUntil(std::chrono::steady_clock::time_point when) {
    std::unique_lock<std::mutex> g(lock);
    // True when the time has come, false when aborted. A time already past returns at once, so a
    // late frame is shown without a wait.
    return !doneCv.wait_until(g, when, [this] { return abort->load(); });
  }

  void Run(const std::string& address, const std::string& headers, TFrmPrompt* prompt) {
    media::OpenOptions o;
    // Only http and https, with the tcp and tls they run on; the address comes from the network
    // and must not name a local file.
    o.protocols = "http,https,tcp,tls";
    o.openTimeout = kOpenTimeout;
    o.abort = abort;
    o.httpHeaders = headers;
    auto file = media::MediaFile::Open(address, o);
    std::unique_ptr<media::VideoFrameSource> source;
    if (file) {
      media::VideoSourceOptions vo;
      // The size of previewView_, so frames arrive already fitted and the UI thread is spared
      // large pictures.
      vo.width = 125;
      vo.height = 75;
      vo.fitInside = true;
      vo.threads = 1;
      source = media::VideoFrameSource::Open(std::move(file), vo);
    }
    double firstTime = -1;
    std::chrono::steady_clock::time_point wallStart;
    while (source && !abort->load()) {
      // Renewed before each frame: the ten seconds limit one stalled read, not the length of the
      // preview.
      source->File().SetDeadline(media::Clock::now() + kReadTimeout);
      // The end of the video and a read error both end the loop; the last frame posted stays in
      // the form.
      if (!source->NextFrame()) break;
      media::VideoFrame f;
      if (!source->GetFrame(media::PixelFormat::RGB24, f)) break;
      const double t = source->FrameTime();
      // The first frame sets the clock. If it is stamped 2.0 s, a frame stamped 2.5 s is due 0.5 s
      // after wallStart. Measuring from the start and not from the previous frame keeps small
      // delays from adding up.
      if (firstTime < 0) {
        firstTime = t;
        wallStart = std::chrono::steady_clock::now();
      } else if (t > firstTime) {
        const auto due = wallStart + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(t - firstTime));
        if (!SleepUntil(due)) break;
      }
      // This QImage only wraps the pixels of f, which is gone after this round; the posted lambda
      // therefore needs the deep copy.
      QImage img(f.pixels.data(), f.width, f.height, f.stride, QImage::Format_RGB888);
      Post([prompt, img = img.copy()] { prompt->ShowFrame(img); });
    }
    // Reached as well when the address could not be opened, so PreviewRunning does not stay true
    // after a failure.
    std::lock_guard<std::mutex> g(lock);
    done = true;
    doneCv.notify_all();
  }

  void Stop() {
    {
      // Setting abort under the lock means SleepUntil cannot miss the wake-up. The lock is
      // released before the thread is waited for, because the worker needs it in Post, in
      // SleepUntil and at its end.
      std::lock_guard<std::mutex> g(lock);
      receiver = nullptr;
      abort->store(true);
      doneCv.notify_all();
    }
    // Past the wait it holds its own state and ends at the next check.
    thread.Stop(std::chrono::milliseconds(500), "prompt preview",
                [](const std::string& line) { PZLog(std::string_view(line)); });
  }
};

// An empty player brings back the sound device.
void TFrmPrompt::SetSoundPlayer(SoundPlayer player) { SoundPlayerRef() = std::move(player); }

int TFrmPrompt::ButtonWidth(const QString& okCaption, const QString& skipCaption) {
  // Captions of up to 11 characters give 65 (5 * 11 + 10); 12 characters give 70.
  return std::max({5 * static_cast<int>(okCaption.size()) + 10, 5 * static_cast<int>(skipCaption.size()) + 10, 65});
}

TFrmPrompt::TFrmPrompt(int index, const TSnifferReport& report)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), report_(report), index_(index) {
  TerminateFields(report_);
  // Closing the window must not free the form while its owner still keeps a pointer to it;
  // ClosePrompt and the owner do that.
  setAttribute(Qt::WA_DeleteOnClose, false);
  QFont f = font();
  f.setFamily(QStringLiteral("Sans Serif"));
  f.setPointSize(8);
  setFont(f);
  setFixedSize(kWidth, kHeight);

  lblCaption_ = new QLabel(this);
  lblCaption_->move(33, 8);
  {
    // The caption sits on the dark header band of the shape.
    QPalette pal = lblCaption_->palette();
    pal.setColor(QPalette::WindowText, QColor(0xf2, 0xf6, 0xfa));
    lblCaption_->setPalette(pal);
  }
  lblFileName_ = new QLabel(this);
  lblFileName_->setTextFormat(Qt::PlainText);  // an address from the network
  lblFileName_->setGeometry(14, 111, 197, 13);
  lblFileName_->setAlignment(Qt::AlignCenter);

  previewView_ = new QWidget(this);
  previewView_->setGeometry(50, 32, 125, 75);
  // Drawn as the player draws its pictures: in their shape, black around.
  previewPicture_ = new player::VideoView(previewView_);
  previewView_->hide();
  // Clicks on the preview and on the wait picture land on these children, so eventFilter turns
  // them into an accept.
  previewView_->installEventFilter(this);
  waitPanel_ = new QWidget(this);
  waitPanel_->setGeometry(50, 32, 125, 75);
  waitImage_ = new QLabel(waitPanel_);
  waitImage_->setGeometry(0, 0, 125, 75);
  waitImage_->setScaledContents(true);
  waitImage_->installEventFilter(this);
  waitPanel_->raise();

  auto* ok = new SkinButton(this, SkinButton::CaptionPlace::Fill);
  auto* skip = new SkinButton(this, SkinButton::CaptionPlace::Fill);
  auto* close = new SkinButton(this, SkinButton::CaptionPlace::Fill);
  for (SkinButton* b : {ok, skip, close}) b->setFocusPolicy(Qt::StrongFocus);
  btnOk_ = ok;
  btnCancel_ = skip;
  btnClose_ = close;
  ok->setGeometry(76, 130, 64, 25);
  skip->setGeometry(146, 130, 64, 25);
  close->setGeometry(178, 5, 33, 17);
  connect(ok, &QAbstractButton::clicked, this, &TFrmPrompt::AcceptPrompt);
  connect(skip, &QAbstractButton::clicked, this, &TFrmPrompt::ClosePrompt);
  connect(close, &QAbstractButton::clicked, this, &TFrmPrompt::ClosePrompt);

  timer_ = new QTimer(this);
  timer_->setSingleShot(true);
  connect(timer_, &QTimer::timeout, this, [this] {
    timer_->stop();
    ClosePrompt();
  });

  Place(index_);
  waitImage_->setPixmap(QPixmap(FindFileNoCase(QString::fromStdString(platform::AppFolder()) + "Skin/prompt.bmp")));
  ApplyShape();
  ApplyTexts();
  // 0, also the default, means that the prompt closes by itself; any other value leaves the timer
  // unstarted.
  if (ReadSettingInt(settings::AutoClosePrompt, 0) == 0) {
    int seconds = ReadSettingInt(settings::PromptTime, 0);
    // A stored 0 counts as not set and gives 30 s, that is 30000 ms below.
    if (seconds == 0) seconds = 30;
    timer_->setInterval(seconds * 1000);
    timer_->start();
  }
  ButtonSkin common;
  LoadButtonSkin(common, "common_nor.bmp", "common_on.bmp", "common_down.bmp", "common_unable.bmp");
  ok->SetSkin(common);
  skip->SetSkin(common);
}

TFrmPrompt::~TFrmPrompt() {
  // The worker holds a plain pointer to this form, so it must be cut off before the form is gone.
  if (preview_) preview_->Stop();
}

bool TFrmPrompt::PreviewRunning() const {
  if (!preview_) return false;
  std::lock_guard<std::mutex> g(preview_->lock);
  return !preview_->done;
}

void TFrmPrompt::ApplyShape() {
  if (shape_.isNull()) {
    const QString path = FindFileNoCase(QString::fromStdString(platform::AppFolder()) + "Skin/Promptfrm.png");
    QImage img(path);
    // Without the picture the window stays a plain rectangle, and the next call tries to load it
    // again.
    if (img.isNull()) return;
    shape_ = img.convertToFormat(QImage::Format_RGB888);
  }
  const QRegion region = RegionFromColorKey(shape_);
  if (!region.isEmpty()) setMask(region);
}

void TFrmPrompt::ApplyTexts() {
  const QString okText = Text("ShowInfo_ToDownLoad");
  const QString skipText = Text("btn_skip_Caption");
  btnOk_->setText(okText);
  btnCancel_->setText(skipText);
  ButtonSkin closeSkin;
  LoadButtonSkin(closeSkin, "common_close_nor.bmp", "common_close_on.BMP", "common_close_down.BMP",
                 "common_close_unable.BMP");
  // The cast holds because the constructor makes all three buttons as SkinButton.
  static_cast<SkinButton*>(btnClose_)->SetSkin(closeSkin);
  const int w = ButtonWidth(okText, skipText);
  // Laid out from the right edge with gaps of 10: at width 218 and w 65, skip starts at 143 and OK
  // at 68. Only the top and height given in the constructor survive.
  const int skipLeft = width() - w - 10;
  btnCancel_->setGeometry(skipLeft, btnCancel_->y(), w, btnCancel_->height());
  btnOk_->setGeometry(skipLeft - w - 10, btnOk_->y(), w, btnOk_->height());
}

QPoint TFrmPrompt::PlaceFor(const QRect& work, const QSize& size, int index) {
  const int w = std::max(1, size.width());
  const int h = std::max(1, size.height());
  // On a work area of 1920 x 1040 at 0,0, a prompt of 218 x 165 gets 6 rows and 8 columns, 48
  // places. Index 7 is row 1, column 1, at x = 1920 - 436 - 1 = 1483 and y = 1040 - 330 - 1 = 709;
  // index 48 is back at place 0. The minimum of 1 keeps the divisions valid on a tiny area.
  const int rows = std::max(1, (work.height() - 1) / h);
  const int columns = std::max(1, (work.width() - 1) / w);
  index = std::max(0, index) % (rows * columns);
  const int row = index % rows;
  const int column = index / rows;
  // Both exclusive; the right edge is the screen's unless a panel stands there.
  const int right = work.x() + work.width();
  const int bottom = work.y() + work.height();
  return {std::max(work.x(), right - (column + 1) * w - 1), std::max(work.y(), bottom - (row + 1) * h - 1)};
}

void TFrmPrompt::Place(int index) {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  move(PlaceFor(screen->availableGeometry(), size(), index));
}

void TFrmPrompt::SetIndex(int index) {
  index_ = index;
  Place(index_);
}

void TFrmPrompt::SetContent(const std::string& name, const std::string& address) {
  name_ = name;
  address_ = address;
  btnOk_->show();
  btnCancel_->show();
  lblCaption_->setText(Text("prompt_snifferFlv"));
  lblCaption_->adjustSize();
  lblFileName_->setText(QString::fromStdString(ShortenForDisplay(Utf8ToWide(ShowableName(address_)))));
  StartPreview();
  const QString sound = QString::fromStdString(platform::AppFolder()) + "PromptSound.wav";
  if (ReadSettingInt(settings::AutoSound, 0) == 1 && QFileInfo::exists(sound)) {
    if (SoundPlayerRef())
      SoundPlayerRef()(sound);
    else
      PlayThroughDevice(sound);
  }
  repaint();
}

void TFrmPrompt::StartPreview() {
  // One preview per prompt: a later SetContent changes the texts but not the address being played.
  if (preview_ || closed_) return;
  // RTMP reports carry no address a player could open; the wait picture stays.
  const QString head = QString::fromLatin1(FieldView(report_.szProcoHead).data(),
                                           static_cast<int>(FieldView(report_.szProcoHead).size()))
                           .trimmed()
                           .toLower();
  if (head != u"http://" && head != u"https://") return;
  // Each header is a line ended by CRLF. The reported Referer and User-Agent are passed on because
  // a server may refuse the address without them; empty ones are left out.
  std::string headers = std::string(OwnTrafficHeader) + "\r\n";
  const std::string referer = OneLine(FieldView(report_.szReferer));
  const std::string agent = OneLine(FieldView(report_.szUserAgent));
  if (!referer.empty()) headers += "Referer: " + referer + "\r\n";
  if (!agent.empty()) headers += "User-Agent: " + agent + "\r\n";
  preview_ = std::make_shared<Preview>();
  // Set before the thread starts, so the first Post already finds it.
  preview_->receiver = this;
  // The worker shares ownership of the Preview and has its own copies of address and headers, so
  // it can outlast the form if Stop gives up waiting.
  preview_->thread.Start([p = preview_, address = address_, headers, self = this] { p->Run(address, headers, self); });
}

QImage TFrmPrompt::PreviewFrame() const { return previewPicture_->frame(); }

void TFrmPrompt::ShowFrame(const QImage& frame) {
  // A frame posted before the prompt closed can still arrive while the form waits for its
  // deletion.
  if (closed_) return;
  previewPicture_->setFrame(frame);
  if (!previewStarted_) {
    previewStarted_ = true;
    waitPanel_->hide();
    previewView_->show();
  }
}

void TFrmPrompt::AcceptPrompt() {
  if (closed_) return;
  // Runs before ClosePrompt, which then fires OnPromptClosed too: an accepted prompt reports both,
  // in this order.
  if (OnPromptAccepted) OnPromptAccepted(index_, name_, report_);
  ClosePrompt();
}

void TFrmPrompt::ClosePrompt() {
  if (closed_) return;
  // Set before anything else, so that a second click, the timer or a call from the handler finds
  // the prompt closed and does nothing.
  closed_ = true;
  timer_->stop();
  if (preview_) preview_->Stop();
  hide();
  if (OnPromptClosed) OnPromptClosed(index_);
  // Deferred because this often runs inside a signal of the form's own button or timer, which must
  // not be deleted under it.
  deleteLater();
}

void TFrmPrompt::Dismiss() {
  // With the handlers cleared nothing reaches the owner any more. The form does not free itself
  // here; whoever dismisses it deletes it.
  OnPromptClosed = nullptr;
  OnPromptAccepted = nullptr;
  closed_ = true;
  timer_->stop();
  if (preview_) preview_->Stop();
  hide();
}

void TFrmPrompt::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (!shape_.isNull())
    p.drawImage(0, 0, shape_);
  else
    p.fillRect(rect(), palette().window());
}

void TFrmPrompt::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ApplyShape();
}

void TFrmPrompt::mousePressEvent(QMouseEvent* e) {
  pressed_ = true;
  pressAt_ = e->globalPosition().toPoint();
  e->accept();
}

void TFrmPrompt::mouseMoveEvent(QMouseEvent* e) {
  // A press that moves drags the window; one that does not is a click.
  if (pressed_ && (e->globalPosition().toPoint() - pressAt_).manhattanLength() >= QApplication::startDragDistance()) {
    // Once the press is a drag, the release must not count as a click and accept the download.
    pressed_ = false;
    if (QWindow* w = windowHandle()) w->startSystemMove();
  }
  e->accept();
}

void TFrmPrompt::mouseReleaseEvent(QMouseEvent* e) {
  const bool click = pressed_;
  pressed_ = false;
  e->accept();
  // Last, because accepting closes the form.
  if (click) AcceptPrompt();
}

bool TFrmPrompt::eventFilter(QObject* watched, QEvent* event) {
  if ((watched == waitImage_ || watched == previewView_) && event->type() == QEvent::MouseButtonRelease) {
    AcceptPrompt();
    // Consumed, or the release could pass on to the form and be handled there a second time.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// Kept in this object, so that only users of this unit link what it needs.
#include "moc_PromptForm.cpp"
