// The add-URL dialog: asks for the address of a web page, which the caller
// hands to the hidden page browser. It opens with the focus in the edit;
// Return means OK and Escape cancels.
#pragma once

#include <QString>

#include "shell/widgets/FramedWindow.h"

class QAbstractButton;
class QEventLoop;
class QLabel;
class QLineEdit;

// Shows `window` application-modal and runs a local loop until `result`
// stops being 0; gives `result`.
int RunModal(QWidget* window, QEventLoop& loop, const int& result);

class TFmAddUrl : public TFrmDib {
  Q_OBJECT
 public:
  enum ModalResult { mrNone = 0, mrOk = 1, mrCancel = 2 };

  explicit TFmAddUrl(QWidget* parent = nullptr);

  // Centred on the main window; gives mrOk or mrCancel.
  int ShowModal();
  int Result() const { return result_; }
  // The accepted address, blanks removed, case kept; empty until OK succeeds.
  const QString& Address() const { return address_; }

  // An address is taken when, trimmed, it is longer than 7 characters and
  // begins with "http://" in any case.
  static bool AcceptableAddress(const QString& text, QString* trimmed = nullptr);
  // "https://" in any case, trimmed: a page whose requests cannot be watched.
  static bool HttpsAddress(const QString& text);

  // Handlers.
  void edtUrlEnter();
  void btnOKClick();
  void btnCancelClick();

  QLineEdit* Edit() const { return edtUrl_; }
  QAbstractButton* OkButton() const { return btnOK_; }
  QAbstractButton* CancelButton() const { return btnCancel_; }
  QAbstractButton* CloseButton() const { return btnClose_; }
  QLabel* TitleLabel() const { return lblAddDown_; }
  // The edit has not been entered yet (placeholder state).
  bool NotYetEntered() const { return tag_ == 1; }
  bool ShowsError() const { return errorShown_; }
  // Below the edit: the example address, or why an HTTPS page is refused.
  QLabel* TipLabel() const { return lblAddURLTip_; }
  bool ShowsHttpsNote() const { return httpsNoteShown_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void Done(int result);
  void ShowError();
  // The typed address stays to be mended; the tip says why it is refused.
  void ShowHttpsNote(bool shown);

  QLabel* lblAddDown_ = nullptr;
  QLabel* lblInPut_ = nullptr;
  QLineEdit* edtUrl_ = nullptr;
  QLabel* lblAddURLTip_ = nullptr;
  QAbstractButton* btnOK_ = nullptr;
  QAbstractButton* btnCancel_ = nullptr;
  QAbstractButton* btnClose_ = nullptr;
  QString address_;
  int tag_ = 1;
  bool errorShown_ = false;
  bool httpsNoteShown_ = false;
  int result_ = mrNone;
  QEventLoop* loop_ = nullptr;
};
