// The pop-up that asks whether to download a detected video: a small shaped
// window at the bottom right of the work area, with a live preview of the
// address, a sound, and a time-out.
#pragma once

#include <QImage>
#include <QPoint>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "common/Records.h"

class QAbstractButton;
class QLabel;
class QTimer;

namespace player {
class VideoView;
}

class TFrmPrompt : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kWidth = 218;
  static constexpr int kHeight = 165;

  // Copies the report and places the form for `index`.
  TFrmPrompt(int index, const TSnifferReport& report);
  ~TFrmPrompt() override;

  // Fired once, whichever way the prompt closes; the form frees itself after.
  std::function<void(int index)> OnPromptClosed;
  std::function<void(int index, const std::string& name, const TSnifferReport& report)> OnPromptAccepted;

  void SetContent(const std::string& name, const std::string& address);
  void SetIndex(int index);
  int Index() const { return index_; }
  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }
  // top = bottom of the work area - (index + 1) * height - 1,
  // left = right of the work area - width - 1.
  void Place(int index);
  // Where prompt `index` goes: stacked upwards from the bottom right of the
  // work area; a column that is full goes on in the next one to its left,
  // and when every column is full the places are used again, so a prompt is
  // always on the work area.
  static QPoint PlaceFor(const QRect& work, const QSize& size, int index);

  // Accepting (download button, a click on the form or on the wait picture)
  // and closing (skip, close button, time-out).
  void AcceptPrompt();
  void ClosePrompt();
  // Ends the prompt without firing anything (its owner is going away).
  void Dismiss();

  // Both buttons get the wider of 5 * caption length + 10, at least 65.
  static int ButtonWidth(const QString& okCaption, const QString& skipCaption);

  // How the sound is played; tests put a recorder here. The default plays
  // through the sound device when there is one.
  using SoundPlayer = std::function<void(const QString& file)>;
  static void SetSoundPlayer(SoundPlayer player);

  // Inspection.
  QTimer* AutoCloseTimer() const { return timer_; }
  QWidget* WaitPanel() const { return waitPanel_; }
  QAbstractButton* OkButton() const { return btnOk_; }
  QAbstractButton* SkipButton() const { return btnCancel_; }
  QAbstractButton* CloseButton() const { return btnClose_; }
  QLabel* CaptionLabel() const { return lblCaption_; }
  QLabel* FileNameLabel() const { return lblFileName_; }
  bool PreviewStarted() const { return previewStarted_; }
  bool PreviewRunning() const;
  QImage PreviewFrame() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Preview;
  void ApplyShape();
  void ApplyTexts();
  void StartPreview();
  void ShowFrame(const QImage& frame);

  TSnifferReport report_;
  int index_ = 0;
  std::string name_;
  std::string address_;
  QImage shape_;
  bool closed_ = false;
  bool pressed_ = false;
  QPoint pressAt_;
  bool previewStarted_ = false;

  QLabel* lblCaption_ = nullptr;
  QLabel* lblFileName_ = nullptr;
  QWidget* waitPanel_ = nullptr;
  QLabel* waitImage_ = nullptr;
  QWidget* previewView_ = nullptr;
  player::VideoView* previewPicture_ = nullptr;
  QAbstractButton* btnOk_ = nullptr;
  QAbstractButton* btnCancel_ = nullptr;
  QAbstractButton* btnClose_ = nullptr;
  QTimer* timer_ = nullptr;
  std::shared_ptr<Preview> preview_;
};
