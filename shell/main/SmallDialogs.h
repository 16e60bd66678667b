// The delete confirmation, the close-action question and the download
// properties: small framed dialogs, each shown once and freed.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>

#include "core/DownloadNodeData.h"
#include "shell/widgets/FramedDialog.h"

class TfrmDeleteConfirm : public TFramedDialog {
  Q_OBJECT
 public:
  explicit TfrmDeleteConfirm(QWidget* parent = nullptr);
  void btnOkClick();
  void btnCancelClick() { Done(mrCancel); }

  QLabel* lblConfirmDel;
  QRadioButton* rbDeleteonly;
  QLabel* lblDelOnlyList;
  QLabel* lblDelOnlyList2;
  QRadioButton* rbDeleteAllFile;
  QLabel* lblInfo;
  QCheckBox* chbComfirm;
  SkinButton* btnOk;
  SkinButton* btnCancel;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

class TFrmCloseAction : public TFramedDialog {
  Q_OBJECT
 public:
  explicit TFrmCloseAction(QWidget* parent = nullptr);
  void btnOKClick();

  QLabel* lblTitle_Caption;
  QGroupBox* GpBoxAct;
  QRadioButton* rdiobtnMin;
  QRadioButton* rdiobtnExit;
  QCheckBox* chkboxAction;
  QLabel* lbl_Hint2;
  SkinButton* btnOK;
  SkinButton* btnCancel;
};

class TFrmDownloadProperty : public TFramedDialog {
  Q_OBJECT
 public:
  // Keeps its own copy of the row.
  explicit TFrmDownloadProperty(const TDownloadNodeData& row, QWidget* parent = nullptr);

  QLabel* lblDownLoadProperty;
  QLabel* lblCaptionName;
  QLabel* lblCaptionSize;
  QLabel* lblCaptionState;
  QLabel* lblCanptionUrl;
  QLabel* lblName;
  QLabel* lblSize;
  QLabel* lblState;
  QLineEdit* lblUrl;
  SkinButton* btn_ok;

  // The state text of the properties (no percentage).
  static QString StateTextOf(int state);

 private:
  TDownloadNodeData data_;
};
