// The profile editor: the profile list with Save As and Delete, and the
// video and audio values of the chosen profile. OK keeps the values in the
// settings and in the dialog's own record; the profile itself is unchanged.
#pragma once

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include <functional>
#include <vector>

#include "conversion/ConversionDialogRules.h"
#include "conversion/ProfileStore.h"
#include "shell/widgets/FramedDialog.h"

class TFrmParamSetting : public TFramedDialog {
  Q_OBJECT
 public:
  TFrmParamSetting(TXMLProductionFormat& store, FourCC id, const std::vector<FormatLine>& lines,
                   const TEncodeParam& rec, QWidget* parent = nullptr);

  FourCC FormatID() const { return formatId_; }
  const TEncodeParam& Param() const { return param_; }
  // The values the controls hold.
  EditorValues Values() const;

  void btnOkClick();
  void btSaveAsClick(const QString& name);  // the name the name dialog gave
  void btnDeleteClick();
  void btnDefaultClick();

  QLabel* lblTitle;
  QComboBox* cboformat;
  SkinButton *btSaveAs, *btnDelete, *btnSetup, *btnOk, *btnDefault, *btnClose;
  QGroupBox *gbVideo, *gbAudio;
  QComboBox *cboReso, *cboVEnc, *cboVFRate, *cboVBRate, *cboSRate, *cboAEnc, *cboChannel, *cboABRate;
  QLabel* lblVBRate;

 private:
  void FillEncoderLists();
  void InitCombos();
  void FillProfileList();
  void cboformatChange(int index);
  void Message(std::string_view key);
  // The refusal of a resolution text, naming the size when it is too large.
  void ResolutionMessage(const std::u16string& text);
  bool CurrentProfile(TXMlNodeData& p) const;

  TXMLProductionFormat& store_;
  std::vector<FormatLine> lines_;
  TEncodeParam param_;
  FourCC formatId_ = 0;
  bool filling_ = false;
  bool nameDialogOpen_ = false;
};

// The name of a new profile.
class TFrmSaveAs : public TFramedDialog {
  Q_OBJECT
 public:
  explicit TFrmSaveAs(QWidget* parent = nullptr);
  QString Name() const { return edit->text().trimmed(); }
  // OK and Return in the name field: an empty name is refused with a message.
  void Accept();
  QLineEdit* edit;
  SkinButton* okButton;
  std::function<void()> emptyName;  // says that a name is needed
};
