// The conversion options dialog: the chosen files with a tick each, the
// output profile, the output folder and whether to ask again. It fills the
// items in place; CommitJobs hands the ticked ones on.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStandardItemModel>
#include <QTreeView>

#include <functional>
#include <vector>

#include "conversion/ConversionDialogRules.h"
#include "conversion/ConversionJob.h"
#include "conversion/ProfileStore.h"
#include "shell/widgets/FramedDialog.h"

class TFrmSetConverter : public TFramedDialog {
  Q_OBJECT
 public:
  TFrmSetConverter(TXMLProductionFormat& store, TConverterArray& items, QWidget* parent = nullptr);

  // The accepted items; set by the main window.
  std::function<void(TConverterArray&)> OnAccept;
  // Outputs already queued, so no two jobs share one.
  std::vector<std::u16string> taken;

  // Walks the rows (overwrite questions), then fires OnAccept. False when
  // nothing was handed on.
  bool CommitJobs();
  // A profile code no table has was met: nothing may be committed.
  bool UnknownFormat() const { return unknownFormat_; }

  // 5 pixels a character of the longer caption plus 4, or 70 when under 66.
  static int SideButtonWidth(int longerCaptionLength);

  QLabel *lblTitle, *lblConverterFile, *lblFormat, *lblDir, *lbl_Ask;
  QTreeView* VST3;
  QStandardItemModel* rows;
  QComboBox* cboFormat;
  SkinButton *btnSetting, *btnBrowse, *btnOk, *btnCancel;
  QLineEdit* beOutdir;
  QCheckBox* RZcbAsk;

 private:
  void FillFormatList();
  void cboFormatChange(int index);
  void btnOkClick();
  void btnSettingClick();
  void ShowFormatMissing();
  void UpdateSettingButton(FourCC id);
  // Where the overwrite and folder questions open.
  QWidget* QuestionOwner();
  FourCC CurrentId() const;

  TXMLProductionFormat& store_;
  bool editorOpen_ = false;
  TConverterArray& items_;
  std::vector<FormatLine> lines_;
  bool unknownFormat_ = false;
  bool filling_ = false;
  std::u16string initialFolder_;
};

// The main window's batch: the dialog (or, by System.ShowConverter, none)
// and the items it accepted; none when cancelled. `store` is the profile
// store the program body made at start-up; without one nothing is queued.
std::vector<TConverterItem> RunConversionOptions(TXMLProductionFormat* store, QWidget* owner, TConverterArray items,
                                                 const std::vector<std::u16string>& taken);
