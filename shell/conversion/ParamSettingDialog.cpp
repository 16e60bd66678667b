/*
 * Lets the user edit the encoding values of a conversion profile, and asks for a name when they
 * are saved as a new one. formatId_ names the chosen profile and param_ holds its values;
 * FillEncoderLists and InitCombos turn both into control contents, in that order. Choosing another
 * line reloads param_ from the store and runs the two again. OK goes the other way, from the
 * controls through Values into param_ and the settings. Save As and Delete change the store,
 * rebuild the list and then call the change handler themselves, because filling_ silences it
 * during the rebuild.
 */
#include "shell/conversion/ParamSettingDialog.h"

#include <QAbstractItemView>
#include <QFontMetrics>
#include <QMessageBox>
#include <QRegularExpressionValidator>

#include "common/WideFileUtils.h"
#include "conversion/ConversionJob.h"
#include "core/LanguageTexts.h"
#include "core/SettingsKeys.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "outside/media/EncoderFormats.h"
#include "shell/conversion/CodecOptionsDialog.h"
#include "shell/widgets/LanguageText.h"

namespace {

using shelltext::Text;
QString Q(const std::u16string& s) { return QString::fromStdU16String(s); }

using shelltext::Label;

// The profile editor's notes, under the settings prompt's title.
void SettingPrompt(QWidget* owner, std::string_view key) {
  QMessageBox::information(owner, Text("Setting_Prompt"), Text(key));
}

// Selects the line whose text is `text`; otherwise line 0.
void SelectText(QComboBox* box, const QString& text) {
  const int at = box->findText(text, Qt::MatchExactly);
  // A value missing from the list silently becomes the first choice; an empty box gets -1, no
  // selection.
  box->setCurrentIndex(at >= 0 ? at : (box->count() ? 0 : -1));
}

void FillChoices(QComboBox* box, const std::u16string& list) {
  box->clear();
  for (const std::u16string& c : SplitChoices(list)) box->addItem(Q(c));
}

// Drop-downs as wide as their widest line plus 8, at least 108.
void WidenPopup(QComboBox* box) {
  int w = 108;
  const QFontMetrics fm(box->font());
  for (int i = 0; i < box->count(); ++i) w = std::max(w, fm.horizontalAdvance(box->itemText(i)) + 8);
  // Only the popup is widened; the closed box keeps the width its layout gave it.
  box->view()->setMinimumWidth(w);
}

}  // namespace

TFrmSaveAs::TFrmSaveAs(QWidget* parent) : TFramedDialog(330, 150, parent) {
  MakeTitle(new QLabel(Text("lblSaveNew_Format"), this));
  QLabel* caption = Label(this, Text("lblNewName_Caption"), 18, 56);
  edit = new QLineEdit(this);
  edit->setGeometry(caption->geometry().right() + 6, 52, width() - caption->geometry().right() - 24, 24);
  okButton = MakeButton(Text("BtnOk_Caption"));
  SkinButton* cancel = MakeButton(Text("BtnCancel_Caption"));
  // Cancel is placed first because the position of OK is derived from it.
  cancel->move(width() - 16 - cancel->width(), height() - cancel->height() - 14);
  okButton->move(cancel->x() - 8 - okButton->width(), cancel->y());
  connect(okButton, &QAbstractButton::clicked, this, &TFrmSaveAs::Accept);
  connect(cancel, &QAbstractButton::clicked, this, [this] { Done(mrCancel); });
  // The name is typed first: the field holds the focus (no default button
  // takes it away) and its Return is OK.
  connect(edit, &QLineEdit::returnPressed, this, &TFrmSaveAs::Accept);
  edit->setFocus(Qt::OtherFocusReason);
  // Kept in a public member, so the modal message can be replaced by a caller that must not block.
  emptyName = [this] { SettingPrompt(this, "INF_Name_Empty"); };
}

// Name() is trimmed, so a name of spaces counts as empty. A refusal leaves the dialog open with
// the field focused; only a real name reaches Done.
void TFrmSaveAs::Accept() {
  if (Name().isEmpty()) {
    if (emptyName) emptyName();
    edit->setFocus(Qt::OtherFocusReason);
    return;
  }
  Done(mrOk);
}

// The store is kept by reference and must outlive the dialog. The lines and the record are copied,
// so the caller's own stay unchanged whatever is edited here.
TFrmParamSetting::TFrmParamSetting(TXMLProductionFormat& store, FourCC id, const std::vector<FormatLine>& lines,
                                   const TEncodeParam& rec, QWidget* parent)
    : TFramedDialog(480, 430, parent), store_(store), lines_(lines), param_(rec) {
  lblTitle = MakeTitle(new QLabel(Text("Title_Setting"), this));
  const std::u16string language = ReadSettingStr(settings::Language, u"");
  QFont bold = lblTitle->font();
  bold.setBold(language.empty() || QString::fromStdU16String(language).compare("English", Qt::CaseInsensitive) == 0);
  lblTitle->setFont(bold);

  QLabel* fmt = Label(this, Text("cv_formatName"), 16, 48);
  cboformat = new QComboBox(this);
  cboformat->setMaxVisibleItems(40);
  btSaveAs = MakeButton(Text("act_SaveAs_Caption"));
  btnDelete = MakeButton(Text("act_Delete_Caption"));
  // Both as wide as 5 pixels a character of the longer caption plus 10 (70 under 60).
  const int longer = static_cast<int>(std::max(btSaveAs->text().size(), btnDelete->text().size()));
  const int sideW = 5 * longer + 10 < 60 ? 70 : 5 * longer + 10;
  for (SkinButton* b : {btSaveAs, btnDelete}) b->resize(std::max(sideW, b->width()), b->height());
  // Laid out from the right edge inwards: Delete, then Save As, and the profile box takes the
  // width left over.
  btnDelete->move(width() - 16 - btnDelete->width(), 44);
  btSaveAs->move(btnDelete->x() - 10 - btSaveAs->width(), 44);
  cboformat->setGeometry(fmt->geometry().right() + 6, 44, btSaveAs->x() - fmt->geometry().right() - 12, 24);

  auto group = [this](const char* key, int y, int h) {
    auto* g = new QGroupBox(Text(key), this);
    g->setGeometry(16, y, width() - 32, h);
    return g;
  };
  // Puts a caption at x and its box 90 pixels further right, and stores the new box in the member
  // passed by reference. The caption sits 4 pixels lower to line up with the text in the box.
  auto row = [](QWidget* g, const char* key, int x, int y, QComboBox*& box, QLabel** label = nullptr) {
    QLabel* l = Label(g, key ? Text(key) : QString(), x, y + 4);
    box = new QComboBox(g);
    box->setGeometry(x + 90, y, 110, 24);
    if (label) *label = l;
  };
  gbVideo = group("GB_Video_Caption", 80, 130);
  row(gbVideo, "LBL_Reso_Caption", 10, 24, cboReso);
  row(gbVideo, "LBL_Encoder_Caption", 224, 24, cboVEnc);
  QLabel *lblFRate = nullptr, *lblSRate = nullptr;
  row(gbVideo, "LBL_FRate_Caption", 10, 58, cboVFRate, &lblFRate);
  row(gbVideo, "LBL_BitRate_Caption", 224, 58, cboVBRate, &lblVBRate);
  cboVBRate->setMaxVisibleItems(11);
  btnSetup = MakeButton(Text("BTN_Setup_Caption"));
  btnSetup->setParent(gbVideo);
  btnSetup->move(314, 92);
  // Its position is relative to the video group, its new parent. The explicit hide keeps it from
  // appearing along with the group; InitCombos decides when it shows.
  btnSetup->hide();
  cboReso->setEditable(true);
  // Nine characters hold four digits, a separator and four digits, as in 1920x1080. The validator
  // must accept half-typed text, so an empty field or a lone "x" passes too; the complete check
  // happens when the values are taken over.
  cboReso->lineEdit()->setMaxLength(9);
  cboReso->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("^\\d{0,4}[*xX]?\\d{0,4}$")), cboReso));
  gbAudio = group("GB_Audio_Caption", 222, 100);
  row(gbAudio, "LBL_SRate_Caption", 10, 24, cboSRate, &lblSRate);
  // The Italian captions of these two are too long for one line.
  if (MLGetLanguageName(0) == u"Italian") {
    for (QLabel* l : {lblFRate, lblSRate}) {
      l->setWordWrap(true);
      l->setGeometry(l->x(), l->y() - 5, l->width(), 2 * l->height());
    }
  }
  row(gbAudio, "LBL_Encoder_Caption", 224, 24, cboAEnc);
  row(gbAudio, "LBL_Channel_Caption", 10, 58, cboChannel);
  row(gbAudio, "LBL_BitRate_Caption", 224, 58, cboABRate);

  // OK, Default, Cancel from left to right, Default as far from each, at
  // least as wide as OK, ending at the right edge of the groups.
  btnOk = MakeButton(Text("BTN_SaveSets_Caption"));
  btnDefault = MakeButton(Text("BTN_Default_Caption"));
  btnClose = MakeButton(Text("Btn_Close"));
  btnDefault->resize(std::max(5 * static_cast<int>(btnDefault->text().size()) + 10, btnOk->width()), btnOk->height());
  const int buttonsY = height() - btnOk->height() - 14;
  // QRect::right() is one less than the true edge: a group at 16 that is 448 wide reports 463, so
  // 1 is added to end the button at 464.
  btnClose->move(gbVideo->geometry().right() + 1 - btnClose->width(), buttonsY);
  btnDefault->move(btnClose->x() - 8 - btnDefault->width(), buttonsY);
  btnOk->move(btnDefault->x() - 8 - btnOk->width(), buttonsY);
  SetDefaultButton(btnOk);

  // The given lines; the given profile, else line 0.
  filling_ = true;
  for (const FormatLine& l : lines_) cboformat->addItem(Q(l.text), static_cast<uint>(l.id));
  int at = FindFormatLine(lines_, id);
  if (at < 0) at = 0;
  cboformat->setCurrentIndex(lines_.empty() ? -1 : at);
  formatId_ = lines_.empty() ? 0 : lines_[static_cast<std::size_t>(at)].id;
  filling_ = false;
  FillEncoderLists();
  InitCombos();

  // Connected only after the first fill. Otherwise selecting the initial line could reload param_
  // from the store and lose the values the caller passed in.
  connect(cboformat, &QComboBox::currentIndexChanged, this, &TFrmParamSetting::cboformatChange);
  connect(btnOk, &QAbstractButton::clicked, this, &TFrmParamSetting::btnOkClick);
  connect(btnClose, &QAbstractButton::clicked, this, [this] { Done(mrCancel); });
  connect(btnDefault, &QAbstractButton::clicked, this, &TFrmParamSetting::btnDefaultClick);
  connect(btnDelete, &QAbstractButton::clicked, this, &TFrmParamSetting::btnDeleteClick);
  connect(btSaveAs, &QAbstractButton::clicked, this, [this] {
    TXMlNodeData p;
    // Checked before asking, so that nobody types a name when there is no profile to copy.
    if (!CurrentProfile(p)) {
      SettingPrompt(this, "Settting_SaveAsFormat");
      return;
    }
    if (nameDialogOpen_) return;  // one name dialog at a time
    nameDialogOpen_ = true;
    TFrmSaveAs ask(this);
    const bool ok = ask.ShowModal(this) == mrOk;
    nameDialogOpen_ = false;
    if (ok) btSaveAsClick(ask.Name());
  });
  // The encoder's own options; an encoder without any has no dialog.
  connect(btnSetup, &QAbstractButton::clicked, this, [this] {
    ShowCodecOptions(this, static_cast<FourCC>(cboVEnc->currentData().toUInt()), cboVEnc->currentText());
  });
}

// Id 0 stands for a separator or an empty list and fails without a lookup.
bool TFrmParamSetting::CurrentProfile(TXMlNodeData& p) const {
  return formatId_ != 0 && store_.FindByID(Utf8ToWide(FourCCToString(formatId_)), p);
}

void TFrmParamSetting::Message(std::string_view key) { QMessageBox::information(this, Text("Info_Title"), Text(key)); }

// Offers the codecs of the output format in param_, so param_ and formatId_ must be set before the
// call. Both boxes are cleared before the format is looked up; an unknown format therefore leaves
// them empty, with a message.
void TFrmParamSetting::FillEncoderLists() {
  TXMlNodeData p;
  CurrentProfile(p);
  const EncoderFormatTable& table = media::EncoderFormats();
  const int at = IndexOfFourCC(table, param_.OutputFourCC);
  cboVEnc->clear();
  cboAEnc->clear();
  if (at < 0) {
    PZLog(std::to_string(param_.OutputFourCC) + " is not exists");
    Message("INF_UnKnw_Fourcc");
    return;
  }
  const EncoderFormat& f = table[static_cast<std::size_t>(at)];
  // A group is disabled when the output format has no codecs of its kind.
  gbVideo->setEnabled(!f.video.empty());
  gbAudio->setEnabled(!f.audio.empty());
  int sel = -1;
  for (const CodecLine& c : CodecLines(f.video, p.VideoEnclist, param_.VFourCC, &sel))
    cboVEnc->addItem(Q(c.name), static_cast<uint>(c.code));
  // Set after the loop, because adding the first item to an empty combo box selects it by itself.
  cboVEnc->setCurrentIndex(sel);
  cboVEnc->setMaxVisibleItems(std::max(1, cboVEnc->count()));  // every codec without scrolling
  for (const CodecLine& c : CodecLines(f.audio, p.AudioEnclist, param_.AFourCC, &sel))
    cboAEnc->addItem(Q(c.name), static_cast<uint>(c.code));
  cboAEnc->setCurrentIndex(sel);
}

// Fills the choices from the stored profile but selects the values in param_, which may differ
// from it. Without a profile the boxes keep what they had and only the log tells.
void TFrmParamSetting::InitCombos() {
  TXMlNodeData p;
  if (!CurrentProfile(p)) {
    PZLog("(Setting Form) function InitiCombo Read Format Wrong! ");
    return;
  }
  FillChoices(cboReso, p.ResolutionList);
  FillChoices(cboVFRate, p.FrameRateList);
  FillChoices(cboVBRate, p.VideoBitrateList);
  FillChoices(cboSRate, p.SampleRateList);
  FillChoices(cboChannel, p.ChannelList);
  FillChoices(cboABRate, p.AudioBitrateList);
  const QString reso = Q(ResolutionText(param_.Width, param_.Height));
  // A size outside the profile's list is added, so a custom resolution survives; the other values
  // fall back to the first line instead.
  if (cboReso->findText(reso, Qt::MatchExactly) < 0) cboReso->addItem(reso);
  SelectText(cboReso, reso);
  SelectText(cboVFRate, Q(FrameRateText(param_.FrameRate)));
  SelectText(cboVBRate, Q(KbpsText(param_.VideoBitrate)));
  SelectText(cboSRate, Q(SampleRateText(param_.SampleRate)));
  SelectText(cboChannel, Q(ChannelsText(param_.Channels)));
  SelectText(cboABRate, Q(KbpsText(param_.AudioBitrate)));
  // For WAVI the Setup button replaces the video bitrate. The hidden box is still filled, and
  // Values still reads it.
  const bool wavi = param_.OutputFourCC == StringToFourCC("WAVI");
  cboVBRate->setVisible(!wavi);
  lblVBRate->setVisible(!wavi);
  btnSetup->setVisible(wavi);
  for (QComboBox* b : {cboformat, cboReso, cboVEnc, cboVFRate, cboVBRate, cboSRate, cboAEnc, cboChannel, cboABRate})
    WidenPopup(b);
}

// Rebuilds lines_ and the box together, since a box index is used directly as an index into
// lines_. Clearing and refilling emits index changes, which filling_ suppresses; formatId_ and
// param_ are thus still the old ones afterwards, and the caller must select a line and run
// cboformatChange.
void TFrmParamSetting::FillProfileList() {
  filling_ = true;
  lines_ = BuildFormatLines(store_, media::EncoderFormats(), kEditorUserSeparator, true,
                            [](std::u16string_view id, const std::u16string& fallback) {
                              return LanguageTextOrDefault(WideToUtf8(id), &fallback);
                            });
  cboformat->clear();
  for (const FormatLine& l : lines_) cboformat->addItem(Q(l.text), static_cast<uint>(l.id));
  filling_ = false;
}

void TFrmParamSetting::cboformatChange(int index) {
  if (filling_ || index < 0 || index >= static_cast<int>(lines_.size())) return;
  try {
    const FourCC id = lines_[static_cast<std::size_t>(index)].id;
    if (id == 0) {
      // A separator cannot be chosen. Moving to the fallback line emits the index change again,
      // and that nested call loads the profile, so this one just returns.
      const int to = SeparatorFallbackLine(lines_, index, store_, formatId_);
      if (to < 0) {
        formatId_ = 0;
        return;
      }
      cboformat->setCurrentIndex(to);
      return;
    }
    // Only OK stores the choice: a closed editor leaves the options dialog's profile alone.
    formatId_ = id;
    // The order matters: both calls below look up the profile by formatId_ and read the freshly
    // loaded param_.
    LoadEncodeParam(store_, media::EncoderFormats(), id, param_);
    FillEncoderLists();
    InitCombos();
  } catch (const std::exception& e) {
    PZLog(std::string("ApplicationOnException:") + e.what());
  }
}

// The codecs come from the item data, not the visible names; with nothing selected they read as 0.
// The video flag comes from param_, as no control holds it.
EditorValues TFrmParamSetting::Values() const {
  EditorValues v;
  v.resolution = cboReso->currentText().toStdU16String();
  v.videoBitrate = cboVBRate->currentText().toStdU16String();
  v.frameRate = cboVFRate->currentText().toStdU16String();
  v.sampleRate = cboSRate->currentText().toStdU16String();
  v.audioBitrate = cboABRate->currentText().toStdU16String();
  v.channels = cboChannel->currentText().toStdU16String();
  v.vFourCC = static_cast<FourCC>(cboVEnc->currentData().toUInt());
  v.aFourCC = static_cast<FourCC>(cboAEnc->currentData().toUInt());
  v.video = param_.NoVideo == 0;
  return v;
}

// Validates the text again to learn why it was refused, then selects it all so that typing
// replaces it.
void TFrmParamSetting::ResolutionMessage(const std::u16string& text) {
  const Resolution r = ValidateResolution(text);
  if (r.tooLarge()) {
    QString m = Text("INF_Reso_TooLarge");
    m.replace(QStringLiteral("%s"), Q(ResolutionText(r.width, r.height)));
    QMessageBox::information(this, Text("Info_Title"), m);
  } else {
    Message(r.messageKey());
  }
  cboReso->setFocus(Qt::OtherFocusReason);
  cboReso->lineEdit()->selectAll();
}

// Works on a copy, so a refused resolution leaves param_ and the settings untouched and the dialog
// open. Choosing lines in the list changes param_ and formatId_ even without OK, so a caller
// should read Param() and FormatID() only after mrOk.
void TFrmParamSetting::btnOkClick() {
  const EditorValues v = Values();
  TEncodeParam p = param_;
  if (!ControlsToParam(v, p)) {
    ResolutionMessage(v.resolution);
    return;
  }
  PZSetConfigInt(settings::Width, p.Width);
  PZSetConfigInt(settings::Height, p.Height);
  PZSetConfigInt(settings::VBitrate, p.VideoBitrate);
  PZSetConfigInt(settings::VFourCC, static_cast<int>(p.VFourCC));
  PZSetConfigDbl(settings::Frame, p.FrameRate);
  PZSetConfigInt(settings::SampleR, p.SampleRate);
  PZSetConfigInt(settings::ABitrate, p.AudioBitrate);
  PZSetConfigInt(settings::Channels, p.Channels);
  PZSetConfigInt(settings::AFourCC, static_cast<int>(p.AFourCC));
  PZSetConfigInt(settings::FormatID, static_cast<int>(formatId_));
  param_ = p;
  Done(mrOk);
}

// The new profile starts as a copy of the current one, so whatever the controls do not cover is
// carried over; the controls' values and the new description then replace the copied ones.
void TFrmParamSetting::btSaveAsClick(const QString& name) {
  TXMlNodeData d;
  if (!CurrentProfile(d)) {
    SettingPrompt(this, "Settting_SaveAsFormat");
    return;
  }
  if (name.trimmed().isEmpty()) return;
  const EditorValues v = Values();
  if (!ControlsToNodeData(v, d)) {
    ResolutionMessage(v.resolution);
    return;
  }
  d.Description = SaveAsDescription(name.trimmed().toStdU16String(), d.Format);
  if (!store_.AddUser(d)) {
    PZLog("Save As Format Wrong!");
    return;
  }
  FillProfileList();
  const int last = cboformat->count() - 1;
  cboformat->setCurrentIndex(last);
  // Called directly as well, because no signal comes when the last line is already current, as in
  // a list of one line. When the signal did come, the same profile is simply loaded twice.
  cboformatChange(last);
}

void TFrmParamSetting::btnDeleteClick() {
  const std::u16string id = Utf8ToWide(FourCCToString(formatId_));
  // Only user profiles can be deleted; the others are refused before the store is touched.
  if (!store_.UserIDExists(id)) {
    SettingPrompt(this, "Setting_DelWrong");
    return;
  }
  if (!store_.DeleteUser(id)) {
    SettingPrompt(this, "Setting_DelProfile");
    return;
  }
  // Read before the rebuild, which resets the current index.
  const int at = cboformat->currentIndex();
  FillProfileList();
  int to = std::min(at - 1, cboformat->count() - 1);
  if (to >= 0 && lines_[static_cast<std::size_t>(to)].id == 0) --to;
  to = std::max(to, 0);
  cboformat->setCurrentIndex(to);
  cboformatChange(to);
}

// Puts the stored profile's values back into the controls only; param_ and the settings change
// when OK is pressed.
void TFrmParamSetting::btnDefaultClick() {
  TXMlNodeData p;
  if (!CurrentProfile(p)) return;
  const QString reso = Q(ResolutionText(p.Width, p.Height));
  if (cboReso->findText(reso, Qt::MatchExactly) < 0) cboReso->addItem(reso);
  SelectText(cboReso, reso);
  // The profile keeps the frame rate in thousandths, unlike param_: 25000 is shown as 25.
  SelectText(cboVFRate, Q(FrameRateText(p.FrameRate / 1000.0)));
  SelectText(cboVBRate, Q(KbpsText(p.VideoBitrate)));
  SelectText(cboSRate, Q(SampleRateText(p.SampleRate)));
  SelectText(cboChannel, Q(ChannelsText(p.Channels)));
  SelectText(cboABRate, Q(KbpsText(p.AudioBitrate)));
  // Ids starting with 9 are treated as user profiles and get their stored codecs back. Other
  // profiles take the first codec of each list, as does a stored codec no longer offered.
  const bool user = !p.ID.empty() && p.ID[0] == u'9';
  const int v = user ? cboVEnc->findData(static_cast<uint>(p.VFourcc)) : 0;
  const int a = user ? cboAEnc->findData(static_cast<uint>(p.AFourcc)) : 0;
  cboVEnc->setCurrentIndex(v >= 0 ? v : 0);
  cboAEnc->setCurrentIndex(a >= 0 ? a : 0);
}
