// The window of the player program: the picture, a queue of the files handed
// over, and the controls a player has (play and pause, seek, volume, full
// screen). User-interface thread only.
#pragma once

#include <QStringList>
#include <QWidget>

class QLabel;
class QListWidget;
class QSlider;
class QToolButton;

namespace player {

class Player;

// "m:ss", or "h:mm:ss" from an hour on.
QString FormatTime(double seconds);

class PlayerWindow : public QWidget {
  Q_OBJECT

 public:
  explicit PlayerWindow(QWidget* parent = nullptr);
  ~PlayerWindow() override;

  // Adds the files to the queue and plays the first of them at once; the
  // others follow when it ends.
  void enqueue(const QStringList& paths);
  QStringList queue() const;
  int current() const { return current_; }  // row in the queue; -1 when none
  Player& player() { return *player_; }

  void togglePause();
  void setFullScreen(bool on);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void playRow(int row);
  void playNextAfter(int row);
  void showPosition(double seconds);
  void updateLook();

  Player* player_ = nullptr;
  QWidget* picture_ = nullptr;
  QWidget* controls_ = nullptr;
  QListWidget* list_ = nullptr;
  QToolButton* playButton_ = nullptr;
  QToolButton* fullButton_ = nullptr;
  QSlider* seekBar_ = nullptr;
  QSlider* volume_ = nullptr;
  QLabel* time_ = nullptr;
  int current_ = -1;
  bool dragging_ = false;
};

}  // namespace player
