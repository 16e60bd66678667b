// The small framed dialogs' common frame: the dialog frame pictures, a bold
// title on the header band, the frame's close button, skinned buttons, and a
// modal run centred on a window. From the keyboard: Return presses the
// default button (or the focused one), Escape cancels, Tab visits every button.
#pragma once

#include <QEventLoop>
#include <QLabel>

#include "shell/widgets/FramedWindow.h"
#include "shell/widgets/SkinButton.h"

class TFramedDialog : public TFrmDib {
  Q_OBJECT
 public:
  enum Result { mrNone = 0, mrOk = 1, mrCancel = 2 };

  TFramedDialog(int width, int height, QWidget* parent = nullptr);

  // Shows the dialog modally, centred on `over` (the screen when null), and
  // gives the result it ended with.
  int ShowModal(QWidget* over = nullptr);
  void Done(int result);
  int ModalResult() const { return result_; }
  // The button Return presses; it has the focus when the dialog opens.
  void SetDefaultButton(SkinButton* b);
  SkinButton* DefaultButton() const { return default_; }
  // The frame's close button, kept at the top right whatever the width.
  SkinButton* CloseButton() const { return closeButton_; }

 protected:
  QLabel* MakeTitle(QLabel* label);
  // A text button skinned with the "common" pictures.
  SkinButton* MakeButton(const QString& caption);
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void PlaceCloseButton();
  SkinButton* closeButton_;
  SkinButton* default_ = nullptr;
  int result_ = mrNone;
  QEventLoop* loop_ = nullptr;
};
