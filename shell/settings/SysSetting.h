// The settings dialog: general and download settings on one page, the
// prompt pop-ups on the other, OK, Cancel and Apply. Its rules are in
// core/SysSettingRules; this window shows them. User-interface thread.
#pragma once

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QToolButton>

#include <functional>
#include <string>

#include "core/SysSettingRules.h"
#include "shell/widgets/FramedDialog.h"

// A spin edit whose arrows keep to a small range while typed numbers may go
// anywhere within its (wider) range.
class TStepSpinBox : public QSpinBox {
  Q_OBJECT
 public:
  TStepSpinBox(int typedMin, int typedMax, int stepMin, int stepMax, QWidget* parent);
  void stepBy(int steps) override;

 protected:
  StepEnabled stepEnabled() const override;

 private:
  int stepMin_, stepMax_;
};

// Outside effects of the dialog, so tests never block on a message box.
struct TSysSettingHooks {
  std::function<void(QWidget* owner, const QString& title, const QString& text, bool error)> message;
  std::function<bool(QWidget* owner, const QString& title, const QString& text)> ask;  // true on Yes
  // A chosen folder into `folder`; false on cancel.
  std::function<bool(QWidget* owner, const QString& title, std::u16string& folder)> pickFolder;
  // Opens the folder; what no program could open is said over `owner`.
  std::function<void(QWidget* owner, const QString& folder)> openFolder;
};

class TFrmSysSetting : public TFramedDialog {
  Q_OBJECT
 public:
  static TSysSettingHooks& Hooks();

  explicit TFrmSysSetting(QWidget* parent = nullptr);

  // Stores both pages after the folder check; false (nothing stored, the
  // folder edit focused) when the folder cannot be used.
  bool btnApplyClick();
  void btnOkClick();
  void btnCancelClick() { Done(mrCancel); }
  void btnOpenLoadfolderClick();
  void beOutdirButtonClick();
  void beOutdirExit();
  // What the controls show, as the values the store takes.
  SysSettingValues Values() const;
  // What the Applies (OK included) stored that the program takes on at once;
  // an Apply followed by Cancel counts.
  const SysSettingChanges& Changes() const { return changes_; }

  QLabel* lblSetting_Caption;
  QTabWidget* SysSetPage;
  QWidget *TabCommon, *TabPrompt;
  QGroupBox *gpboxSetting, *Gpboxcomform, *gboxprompt, *GroupBoxPoP;
  QCheckBox *cbShowCnFrm, *cbAskDelete, *ChkbshowAction, *cbSinffer, *cbPromptSinffer, *chkboxSound;
  QLabel *lblDownLoadCount, *DowmloadCountEX, *lblDownLoadPath, *lbl_PromptSinffer, *lbl_Sound;
  QLabel *lbl_NoAuto1, *lbl_NoAuto1_1, *lbl_NoAuto2;
  TStepSpinBox *RzSpDownCount, *CbTime;
  QLineEdit* beOutdir;
  QToolButton* beOutdirButton;
  SkinButton *btnOpenLoadfolder, *btnOk, *btnCancel, *btnApply;
  QRadioButton *rb_AutoName, *rb_NoAuto;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void LayOut();
  void LoadValues();
  void ShowFolderResult(const FolderEditResult& r);

  bool leaving_ = false;  // beOutdirExit runs once at a time (its boxes take the focus)
  SysSettingChanges changes_;
};
