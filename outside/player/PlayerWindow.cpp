/*
 * Builds the player's window around one Player: a picture area, a queue list and a control bar,
 * wired together by Qt signals. A path goes from enqueue() through playRow() to Player::play(),
 * and the end of a file or a failure to play it moves on through playNextAfter(). The player's
 * position comes back through showPosition(), which moves the seek bar, while clicks, drags and
 * keys become calls on the player. The list items carry the full paths, and current_ holds the row
 * last tried.
 */
#include "outside/player/PlayerWindow.h"

#include <QApplication>
#include <QBoxLayout>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QSlider>
#include <QStyle>
#include <QToolButton>

#include <cmath>
#include <cstdio>

#include "outside/player/Player.h"

namespace player {

namespace {

// The seek bar counts tenths of a second.
constexpr int kSeekSteps = 10;
constexpr double kSkipSeconds = 5.0;

}  // namespace

// Fractions are cut, not rounded: 59.9 gives 0:59 and 3725.9 gives 1:02:05.
QString FormatTime(double seconds) {
  // Converting NaN or infinity to an integer is undefined, so this has to come before the cast.
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  const long long total = static_cast<long long>(seconds);
  const long long h = total / 3600, m = (total / 60) % 60, s = total % 60;
  if (h > 0) return QString::asprintf("%lld:%02lld:%02lld", h, m, s);
  return QString::asprintf("%lld:%02lld", m, s);
}

PlayerWindow::PlayerWindow(QWidget* parent) : QWidget(parent) {
  setWindowTitle(QStringLiteral("Pellucine Player"));
  resize(800, 480);
  player_ = new Player(this);

  picture_ = new QWidget(this);
  picture_->setMinimumSize(320, 240);
  picture_->setAutoFillBackground(true);
  QPalette black = picture_->palette();
  black.setColor(QPalette::Window, Qt::black);
  picture_->setPalette(black);
  picture_->installEventFilter(this);
  player_->setVideoWidget(picture_);

  list_ = new QListWidget(this);
  list_->setMaximumWidth(240);
  connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { playRow(list_->row(item)); });

  controls_ = new QWidget(this);
  playButton_ = new QToolButton(controls_);
  connect(playButton_, &QToolButton::clicked, this, &PlayerWindow::togglePause);
  seekBar_ = new QSlider(Qt::Horizontal, controls_);
  // Empty until playRow() knows a file's duration.
  seekBar_->setRange(0, 0);
  connect(seekBar_, &QSlider::sliderPressed, this, [this] { dragging_ = true; });
  connect(seekBar_, &QSlider::sliderReleased, this, [this] {
    dragging_ = false;
    player_->seek(seekBar_->value() / static_cast<double>(kSeekSteps));
  });
  // A click on the bar (not a drag) moves the value in steps: go there too.
  connect(seekBar_, &QSlider::actionTriggered, this, [this](int action) {
    // The signal comes before the slider takes over its new value, so the seek is queued to read
    // the value after the step.
    if (action == QAbstractSlider::SliderPageStepAdd || action == QAbstractSlider::SliderPageStepSub)
      QMetaObject::invokeMethod(
          this, [this] { player_->seek(seekBar_->value() / static_cast<double>(kSeekSteps)); }, Qt::QueuedConnection);
  });
  time_ = new QLabel(FormatTime(0) + " / " + FormatTime(0), controls_);
  auto* volumeIcon = new QLabel(controls_);
  volumeIcon->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(16, 16));
  volume_ = new QSlider(Qt::Horizontal, controls_);
  volume_->setRange(0, 100);
  volume_->setValue(player_->volume());
  volume_->setMaximumWidth(100);
  connect(volume_, &QSlider::valueChanged, player_, &Player::setVolume);
  fullButton_ = new QToolButton(controls_);
  fullButton_->setIcon(style()->standardIcon(QStyle::SP_TitleBarMaxButton));
  fullButton_->setCheckable(true);
  connect(fullButton_, &QToolButton::toggled, this, &PlayerWindow::setFullScreen);

  auto* bar = new QHBoxLayout(controls_);
  bar->setContentsMargins(4, 2, 4, 2);
  bar->addWidget(playButton_);
  bar->addWidget(seekBar_, 1);
  bar->addWidget(time_);
  bar->addWidget(volumeIcon);
  bar->addWidget(volume_);
  bar->addWidget(fullButton_);

  auto* top = new QHBoxLayout;
  top->setContentsMargins(0, 0, 0, 0);
  top->setSpacing(0);
  top->addWidget(picture_, 1);
  top->addWidget(list_);
  auto* all = new QVBoxLayout(this);
  all->setContentsMargins(0, 0, 0, 0);
  all->setSpacing(0);
  all->addLayout(top, 1);
  all->addWidget(controls_);

  connect(player_, &Player::positionChanged, this, &PlayerWindow::showPosition);
  connect(player_, &Player::ended, this, [this] { playNextAfter(current_); });
  updateLook();
}

// The base class deletes the child widgets later, so the decoding threads are joined and the view
// is cleared while the picture panel still exists.
PlayerWindow::~PlayerWindow() { player_->stop(); }

// Appends to the queue and jumps to the first new path, even while another file plays. With three
// rows present, an empty path and two real ones add rows 3 and 4 and start row 3. Nothing but
// empty paths leaves playback alone.
void PlayerWindow::enqueue(const QStringList& paths) {
  int first = -1;
  for (const QString& path : paths) {
    if (path.isEmpty()) continue;
    auto* item = new QListWidgetItem(QFileInfo(path).fileName(), list_);
    item->setData(Qt::UserRole, path);
    item->setToolTip(path);
    if (first < 0) first = list_->row(item);
  }
  if (first >= 0) playRow(first);
}

QStringList PlayerWindow::queue() const {
  QStringList paths;
  for (int i = 0; i < list_->count(); ++i) paths << list_->item(i)->data(Qt::UserRole).toString();
  return paths;
}

void PlayerWindow::playRow(int row) {
  if (row < 0 || row >= list_->count()) return;
  const QString path = list_->item(row)->data(Qt::UserRole).toString();
  QString error;
  // Set before opening, so after a failure on the last row the play button tries that row again.
  current_ = row;
  list_->setCurrentRow(row);
  if (!player_->play(path, &error)) {
    std::fprintf(stderr, "VEDevaru: cannot play %s: %s\n", qPrintable(path), qPrintable(error));
    QFont font = list_->item(row)->font();
    font.setStrikeOut(true);
    list_->item(row)->setFont(font);
    updateLook();
    playNextAfter(row);
    return;
  }
  std::fprintf(stderr, "VEDevaru: playing %s\n", qPrintable(path));
  // The range must come before the value, which is clamped to it. 12.34 seconds give 123 steps; an
  // unknown duration is 0 and leaves the bar empty.
  seekBar_->setRange(0, static_cast<int>(std::lround(player_->duration() * kSeekSteps)));
  seekBar_->setValue(0);
  showPosition(0);
  updateLook();
}

void PlayerWindow::playNextAfter(int row) {
  if (row + 1 < list_->count()) {
    // Queued so a failing run of files never nests deeply.
    QMetaObject::invokeMethod(
        this, [this, row] { playRow(row + 1); }, Qt::QueuedConnection);
  } else {
    // After the last row has played out, the player stays loaded but paused, so the button offers
    // play and resume() starts that file from the beginning.
    updateLook();
  }
}

void PlayerWindow::togglePause() {
  switch (player_->isActive()) {
    case Player::kPlaying:
      player_->pause();
      break;
    case Player::kPaused:
      player_->resume();
      break;
    default:
      // Nothing is loaded: start the row last tried, or the first one. On an empty queue playRow()
      // rejects the row.
      playRow(current_ >= 0 ? current_ : 0);
      break;
  }
  updateLook();
}

void PlayerWindow::setFullScreen(bool on) {
  list_->setVisible(!on);
  controls_->setVisible(!on);
  if (on)
    showFullScreen();
  else
    showNormal();
  // After a key or double click the button still has the old state. setChecked() then enters this
  // method once more through toggled, where the states agree and it ends.
  if (fullButton_->isChecked() != on) fullButton_->setChecked(on);
}

void PlayerWindow::showPosition(double seconds) {
  // During a drag the handle belongs to the user; moving it here would change the target that the
  // release seeks to. setValue() triggers no seek of its own.
  if (!dragging_) seekBar_->setValue(static_cast<int>(std::lround(seconds * kSeekSteps)));
  time_->setText(FormatTime(seconds) + " / " + FormatTime(player_->duration()));
  updateLook();
}

// Reads the state from the player instead of keeping a copy, so it must run after whatever may
// change that state.
void PlayerWindow::updateLook() {
  const bool playing = player_->isActive() == Player::kPlaying;
  playButton_->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
  seekBar_->setEnabled(player_->isActive() != Player::kIdle);
}

void PlayerWindow::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Space:
      togglePause();
      return;
    case Qt::Key_F:
    case Qt::Key_F11:
      setFullScreen(!isFullScreen());
      return;
    case Qt::Key_Escape:
      if (isFullScreen()) setFullScreen(false);
      return;
    case Qt::Key_Left:
    case Qt::Key_Right:
      // seek() clamps the target: Left at 3 seconds asks for -2 and lands on 0. A paused player
      // stays paused.
      if (player_->isActive() != Player::kIdle)
        player_->seek(player_->playedTime() + (event->key() == Qt::Key_Left ? -kSkipSeconds : kSkipSeconds));
      return;
    default:
      QWidget::keyPressEvent(event);
  }
}

bool PlayerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == picture_ && event->type() == QEvent::MouseButtonDblClick) {
    setFullScreen(!isFullScreen());
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

}  // namespace player
