/*
 * Builds and runs the program's main window: a drawn header, a stack with a download page and a
 * conversion page, one tool bar for each page, menus, a tray icon and the sniffer switch. The
 * constructor creates the controls and menus, then the task manager, and a one-shot timer later
 * sets the sniffer and asks for the task list to be loaded. Clicks go mostly straight to the two
 * list objects, whose change signals come back as one queued refresh of the button states.
 * Dialogs, notices and link opening go through hooks_, and an empty hook turns its feature off.
 * Chosen downloads or picked local files become converter rows in QueueConversion. Whichever way
 * the window ends, Teardown stops the parts in a fixed order, and it does its work once.
 */
#include "shell/main/MainForm.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDrag>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QUuid>
#include <QWindow>

#include <cmath>
#include <filesystem>

#include "core/Folders.h"
#include "core/LanguageTexts.h"
#include "core/ProductData.h"
#include "core/SettingsKeys.h"
#include "core/SnifferFrontEnd.h"
#include "core/ThumbnailMaker.h"
#include "outside/language/PZLanguage.h"
#include "outside/log/PZLog.h"
#include "platform/Paths.h"
#include "platform/UiPost.h"
#include "shell/detection/PageBrowser.h"
#include "shell/widgets/FramedDialog.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/OpenInBrowser.h"
#include "shell/widgets/Skin.h"

namespace {

const QColor kToolbarColor(0xee, 0xf1, 0xf5);
const QColor kHeaderText(0xd6, 0xe0, 0xea);
const QColor kActiveTabText(0x22, 0x2f, 0x3c);
// The header, tool bar, bottom strip and side margins frame the pages. At the start size of 660 by
// 647 this leaves a page area of 648 (660 - 2 * 6) by 497 (647 - 70 - 50 - 30).
constexpr int kHeaderHeight = 70;
constexpr int kSide = 6;
constexpr int kBottom = 30;
constexpr int kToolbarHeight = 50;

using shelltext::Text;

// A thin upright line between tool-bar groups.
class Separator : public QWidget {
 public:
  // The fixed two pixels of width match paintEvent, which draws a grey column at x 0 and a white
  // one at x 1 for an engraved look.
  explicit Separator(QWidget* parent) : QWidget(parent) { resize(2, 30); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setPen(QColor(0xc9, 0xd0, 0xd8));
    p.drawLine(0, 0, 0, height() - 1);
    p.setPen(Qt::white);
    p.drawLine(1, 0, 1, height() - 1);
  }
};

// A tool-bar strip: the light body colour with a line under it.
class ToolbarPanel : public QWidget {
 public:
  explicit ToolbarPanel(QWidget* parent) : QWidget(parent) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), kToolbarColor);
    p.setPen(QColor(0xd3, 0xd9, 0xe0));
    p.drawLine(0, height() - 1, width() - 1, height() - 1);
  }
};

// Makes a label owned by its parent, with the light text colour that reads on the dark header. The
// caller still has to give it a text, size and place.
QLabel* HeaderLabel(QWidget* parent) {
  auto* l = new QLabel(parent);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, kHeaderText);
  l->setPalette(pal);
  return l;
}

// The label owns its effect: setting a new one, or nullptr, deletes the one before. So this can be
// called on every pointer enter and leave without keeping the effect anywhere.
void SetShadow(QLabel* label, bool on) {
  if (on) {
    auto* effect = new QGraphicsDropShadowEffect(label);
    effect->setBlurRadius(2);
    effect->setOffset(1, 1);
    effect->setColor(QColor(0, 0, 0, 160));
    label->setGraphicsEffect(effect);
  } else {
    label->setGraphicsEffect(nullptr);
  }
}

}  // namespace

// The order of the steps matters: CreateMenus connects to the views made by CreateControls, the
// tray takes PopupTray from CreateMenus, and the captions and skin need both the controls and the
// menus in place.
TMainForm::TMainForm(QWidget* parent, TaskManagerDetection detection) : TFrmDib(parent), hooks_(DefaultHooks()) {
  setWindowFlag(Qt::Window);
  // The window is still hidden here, so Qt holds the resize event back until it is shown. LayOut,
  // which uses the controls through their pointers, therefore does not run before CreateControls
  // has made them.
  resize(660, 647);
  setMinimumSize(660, 180);
  // Without tracking, move events come only while a button is held, and mouseMoveEvent could not
  // change the cursor when the pointer merely passes over an edge.
  setMouseTracking(true);
  QFont f = font();
  f.setPixelSize(11);
  setFont(f);
  CreateControls();
  CreateMenus();

  // The tray icon.
  tray_ = new TAppTray(this, hooks_.trayBackend ? hooks_.trayBackend() : std::unique_ptr<TrayBackend>());
  tray_->SetPopupMenu(PopupTray);
  tray_->SetHint(QString::fromStdString(ProductFullName()));
  tray_->SetActive(true);
  // The thumbnail folder and the download folder, each written to the settings when missing.
  thumbFolder_ = EnsureThumbnailFolder();
  // The same folder goes to the model here and to the task manager below, and ConvertLocalFiles
  // writes its pictures there, so all three must stay in step.
  conv_.Model()->SetThumbnailFolder(thumbFolder_);
  downloadFolder_ = EnsureDownloadFolder();
  // The task manager, which starts the engines and the sniffer.
  taskManager_ = std::make_unique<TTaskManager>(downloadFolder_, thumbFolder_, std::move(detection));
  // The list gets a plain pointer while the unique_ptr keeps ownership. Teardown has to detach the
  // list before it destroys the manager.
  list_.Attach(taskManager_.get());
  // Said once until a save works again (the task list sees to that); every
  // failure is in the log.
  taskManager_->OnTaskListNotSaved = [this](const std::string& why) {
    // The hook is tested at the time of the failure, not when this handler is installed.
    if (hooks_.notice)
      hooks_.notice(this, Text("Info_Title"),
                    tr("The download list could not be saved: %1.\nThe changes are kept while the program runs, and "
                       "the next change tries again.")
                        .arg(QString::fromStdString(why)));
  };
  // The window colour of the language texts.
  const std::int32_t bgr = LanguageColorParam("BKColor");
  // The number holds red in its lowest byte, then green, then blue. For example 0x00F5F1EE gives
  // red 0xEE, green 0xF1 and blue 0xF5.
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF));
  setPalette(pal);
  // The frame pictures, captions and skin.
  LoadFrameImages(MainFrameImages(platform::AppFolder()));
  PZLog("InitCaption;");
  // The captions come before the skin because LoadSkin calls AdjustWidth on the tool buttons and
  // then sets them in a row by their widths, so the texts must already be there.
  LoadCaptions();
  LoadSkin();
  // No Flash here: the fallback buttons, showing the state the start-up
  // timer is going to set.
  {
    // A missing setting counts as on, as in Timer1Timer: no entry or 1 shows btnSnifOn, while 0 or
    // another number shows btnSnifOff. Only the pictures are set here; the sniffer itself is not
    // touched yet.
    int autoSniffer = 0;
    const bool present = PZGetConfigInt(settings::AutoSniffer, &autoSniffer);
    btnSnifOn->setVisible(!present || autoSniffer == 1);
    btnSnifOff->setVisible(present && autoSniffer != 1);
  }
  // The download page is the first page shown.
  act_OpenDownLoadPageExecute();
  // One second after start-up the timer sets the sniffer switch and loads the task list.
  Timer1.setSingleShot(true);
  // Single shot, so the start-up work is done once. Teardown stops the timer too, in case the
  // window is closed within that first second.
  Timer1.setInterval(1000);
  connect(&Timer1, &QTimer::timeout, this, &TMainForm::Timer1Timer);
  Timer1.start();
  // Button states follow the selection and the rows.
  connect(&list_, &TDownloadList::ButtonsMayHaveChanged, this, &TMainForm::ScheduleButtonUpdate);
  // Sets the download buttons directly once, since no signal from the list has asked for a refresh
  // yet.
  UpdateDownloadButtons();
  // Rows sorted by state.
  list_.Sort() = SortState{dcState, true};
  LayOut();
}

// Covers a window that is destroyed without having been closed. After closeEvent or the tray's
// exit entry this call returns at once.
TMainForm::~TMainForm() { Teardown(); }

// ---- Controls ------------------------------------------------------------------

void TMainForm::CreateControls() {
  // The header comes first because CreatePages puts a filter on btnConverterTree, and
  // ConnectButtons comes after all three because it connects widgets from each of them.
  CreateHeader();
  CreateToolbars();
  CreatePages();
  ConnectButtons();
  WireListHooks();
}

// The header: product pictures, settings and help, window buttons, page
// switches and the sniffer switch.
void TMainForm::CreateHeader() {
  auto header = [this](SkinButton* b) {
    b->resize(26, 20);
    return b;
  };
  imgProName = new QLabel(this);
  imgProName->setAttribute(Qt::WA_TransparentForMouseEvents);  // presses drag the window
  imgCompanyName = new QLabel(this);
  imgCompanyName->setCursor(Qt::PointingHandCursor);
  // A QLabel has no clicked signal, so the press on this picture is picked up in eventFilter as a
  // mouse release.
  imgCompanyName->installEventFilter(this);

  btnSettings = new SkinButton(this);
  lblSettings = HeaderLabel(this);
  btnHelp = new SkinButton(this);
  lblHelp = HeaderLabel(this);
  SetShadow(lblSettings, true);
  SetShadow(lblHelp, true);
  // The filter sees the pointer enter and leave, which switches the caption's shadow, and the
  // release on btnHelp, which opens the help menu.
  for (SkinButton* b : {btnSettings, btnHelp}) b->installEventFilter(this);
  // The captions beside the two header buttons act as the buttons.
  for (QLabel* l : {lblSettings, lblHelp}) l->installEventFilter(this);
  btnFormMin = header(new SkinButton(this));
  btnFrmMax = header(new SkinButton(this));
  btnFormBack = header(new SkinButton(this));
  btnFormClose = header(new SkinButton(this));
  // Shares its place with btnFrmMax. One of the two is shown at a time, and mouseDoubleClickEvent
  // reads the window's state from which one that is.
  btnFormBack->hide();
  btnDownLoadTree = new SkinButton(this, SkinButton::CaptionPlace::Over);
  btnConverterTree = new SkinButton(this, SkinButton::CaptionPlace::Over);
  btnSnifOn = new SkinButton(this);
  btnSnifOff = new SkinButton(this);
  // Both lie on the same rectangle, so they look like one switch with two pictures;
  // ShowSnifferState keeps exactly one of them visible.
  for (SkinButton* b : {btnSnifOn, btnSnifOff}) b->setGeometry(15, 7, 55, 55);
}

// The two tool bars with their buttons and separators.
void TMainForm::CreateToolbars() {
  panelDownload = new ToolbarPanel(this);
  PanelConverter = new ToolbarPanel(this);
  // The buttons are made here without position or picture. LoadSkin later sizes them and lays them
  // out in a row.
  auto tool = [](QWidget* panel) { return new SkinButton(panel, SkinButton::CaptionPlace::Below); };
  btnAddUrl = tool(panelDownload);
  btnAddIE = tool(panelDownload);
  Image1 = new Separator(panelDownload);
  btnDownloadstart = tool(panelDownload);
  btnDownloadStop = tool(panelDownload);
  btnDownloadDel = tool(panelDownload);
  Image2 = new Separator(panelDownload);
  btnbrowse = tool(panelDownload);
  btnPlay = tool(panelDownload);
  btnconvert = tool(panelDownload);
  btnConverterLocalFile = tool(PanelConverter);
  Image3 = new Separator(PanelConverter);
  btnStartConverter = tool(PanelConverter);
  btnPauseConverter = tool(PanelConverter);
  btnStopConverter = tool(PanelConverter);
  btnDeleteConverter = tool(PanelConverter);
  btnOpenConverter = tool(PanelConverter);
}

// The two pages: the download list view and the converter list view.
void TMainForm::CreatePages() {
  RZDownloader = new QStackedWidget(this);
  VDT1 = new TDownloadView(&list_, RZDownloader);
  VDConverter = new QTreeView(RZDownloader);
  {
    VDConverter->setModel(conv_.Model());
    // This has to follow setModel: Qt's setModel installs a fresh selection model of its own, and
    // a view refuses a selection model that belongs to a different model. Sharing conv_'s
    // selection lets the list act on what the user picked in the view.
    VDConverter->setSelectionModel(conv_.Selection());
    VDConverter->setItemDelegate(new TConverterDelegate(conv_.Model(), VDConverter));
    VDConverter->setHeader(new TListHeader(VDConverter, false));
    VDConverter->header()->setFixedHeight(22);
    VDConverter->setRootIsDecorated(false);
    // Lets the view take the first row's height for all of them instead of measuring each, which
    // is correct only while the delegate gives every row the same height.
    VDConverter->setUniformRowHeights(true);
    VDConverter->setSelectionMode(QAbstractItemView::SingleSelection);
    VDConverter->setSelectionBehavior(QAbstractItemView::SelectRows);
    VDConverter->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // With scrolling per pixel, a step is counted in pixels, so one click on the scroll bar's
    // arrow moves the rows by 32.
    VDConverter->verticalScrollBar()->setSingleStep(32);
    VDConverter->setFrameShape(QFrame::NoFrame);
    VDConverter->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // With this policy the view emits customContextMenuRequested, which CreateMenus connects to
    // the conversion menu, instead of handling the menu event itself.
    VDConverter->setContextMenuPolicy(Qt::CustomContextMenu);
    SetConverterColumnWidths(VDConverter);
  }
  // The order of these two calls gives the page numbers: 0 for downloads and 1 for conversions.
  // ShowPage, LoadSkin and eventFilter rely on them.
  RZDownloader->addWidget(VDT1);
  RZDownloader->addWidget(VDConverter);
  for (QWidget* w : {static_cast<QWidget*>(VDT1), static_cast<QWidget*>(VDConverter)}) w->installEventFilter(this);
  // A scroll area gets its mouse events on the viewport and its keys on the view itself. The drag
  // code needs the first, the Delete and F2 handling the second.
  VDT1->viewport()->installEventFilter(this);
  // Qt sends drag and drop events only to widgets that accept drops, so without this the filter
  // would see none for the page switch.
  btnConverterTree->setAcceptDrops(true);
  btnConverterTree->installEventFilter(this);
}

// The buttons to their actions; a button whose dialog is not plugged in stays disabled.
void TMainForm::ConnectButtons() {
  // Window buttons and links.
  connect(btnFormMin, &QAbstractButton::clicked, this, &TMainForm::Act_formMinExecute);
  connect(btnFrmMax, &QAbstractButton::clicked, this, &TMainForm::act_FormMaxExecute);
  connect(btnFormBack, &QAbstractButton::clicked, this, &TMainForm::act_FormbacktoExecute);
  connect(btnFormClose, &QAbstractButton::clicked, this, &TMainForm::Act_formCloseExecute);
  connect(btnDownLoadTree, &QAbstractButton::clicked, this, &TMainForm::act_OpenDownLoadPageExecute);
  connect(btnConverterTree, &QAbstractButton::clicked, this, &TMainForm::act_OpenConverterPageExecute);
  connect(btnSnifOn, &QAbstractButton::clicked, this, &TMainForm::btnSnifOnClick);
  connect(btnSnifOff, &QAbstractButton::clicked, this, &TMainForm::btnSnifOffClick);
  connect(btnSettings, &QAbstractButton::clicked, this, &TMainForm::btnSettingsClick);

  // Download tool bar.
  connect(btnDownloadstart, &QAbstractButton::clicked, &list_, &TDownloadList::StartChosen);
  connect(btnDownloadStop, &QAbstractButton::clicked, &list_, &TDownloadList::PauseChosen);
  connect(btnDownloadDel, &QAbstractButton::clicked, &list_, &TDownloadList::DeleteChosen);
  connect(btnbrowse, &QAbstractButton::clicked, &list_, &TDownloadList::OpenFolder);
  connect(btnPlay, &QAbstractButton::clicked, &list_, &TDownloadList::PlayChosen);
  // The hook is tested again at the click, so an empty one does nothing even if the button is
  // enabled by other means.
  connect(btnAddUrl, &QAbstractButton::clicked, this, [this] {
    if (hooks_.addUrlDialog) hooks_.addUrlDialog(this);
  });
  connect(btnAddIE, &QAbstractButton::clicked, this, [this] {
    if (hooks_.importDialog) hooks_.importDialog(this, list_);
  });
  // Conversion tool bar.
  connect(btnconvert, &QAbstractButton::clicked, this, &TMainForm::act_BatchConverterExecute);
  connect(btnConverterLocalFile, &QAbstractButton::clicked, this, &TMainForm::act_ConverterLocalFileExecute);
  connect(btnStartConverter, &QAbstractButton::clicked, &conv_, &TConverterList::StartChosen);
  connect(btnPauseConverter, &QAbstractButton::clicked, &conv_, &TConverterList::PauseChosen);
  connect(btnStopConverter, &QAbstractButton::clicked, &conv_, &TConverterList::StopChosen);
  connect(btnDeleteConverter, &QAbstractButton::clicked, &conv_, &TConverterList::DeleteChosen);
  connect(btnOpenConverter, &QAbstractButton::clicked, &conv_, &TConverterList::OpenFolder);
  // A double click on a conversion row does the same as btnOpenConverter.
  connect(VDConverter, &QAbstractItemView::doubleClicked, &conv_, &TConverterList::OpenFolder);
  connect(&conv_, &TConverterList::ButtonsMayHaveChanged, this, &TMainForm::ScheduleButtonUpdate);
  // Stays off until the first UpdateConverterButtons, which works it out from the chosen download
  // rows and the conversionOptions hook.
  btnconvert->setEnabled(false);
  // These four states are set from the hooks once, while the window is built. A hook put in later
  // would not enable its button by itself.
  btnConverterLocalFile->setEnabled(static_cast<bool>(hooks_.localFilesPicker));
  btnAddUrl->setEnabled(static_cast<bool>(hooks_.addUrlDialog));
  btnAddIE->setEnabled(static_cast<bool>(hooks_.importDialog));
  btnSettings->setEnabled(static_cast<bool>(hooks_.settingsDialog));
}

// The entries are created without text. LoadCaptions names them by position, so an entry added,
// removed or moved here needs the same change in its key list there.
void TMainForm::CreateMenus() {
  topMenuDownLoad = new QMenu(this);
  actStart_ = topMenuDownLoad->addAction(QString(), &list_, &TDownloadList::StartChosen);
  actPause_ = topMenuDownLoad->addAction(QString(), &list_, &TDownloadList::PauseChosen);
  actDelete_ = topMenuDownLoad->addAction(QString(), &list_, &TDownloadList::DeleteChosen);
  topMenuDownLoad->addSeparator();
  actRepair_ = topMenuDownLoad->addAction(QString(), &list_, &TDownloadList::RepairChosen);
  actRename_ = topMenuDownLoad->addAction(QString(), VDT1, &TDownloadView::Rename);
  actOpenFile_ = topMenuDownLoad->addAction(QString(), &list_, &TDownloadList::OpenFolder);
  topMenuDownLoad->addSeparator();
  actProperties_ = topMenuDownLoad->addAction(QString(), &list_, &TDownloadList::PropertiesOfChosen);
  connect(VDT1, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // Refreshes the entries right before the menu opens, because a queued refresh may still be
    // waiting and the menu would show old states.
    UpdateDownloadButtons();
    topMenuDownLoad->popup(VDT1->viewport()->mapToGlobal(at));
  });

  topMenuConverter = new QMenu(this);
  actConvPause_ = topMenuConverter->addAction(QString(), &conv_, &TConverterList::PauseChosen);
  actConvStart_ = topMenuConverter->addAction(QString(), &conv_, &TConverterList::StartChosen);
  actConvDelete_ = topMenuConverter->addAction(QString(), &conv_, &TConverterList::DeleteChosen);
  actConvBrowse_ = topMenuConverter->addAction(QString(), &conv_, &TConverterList::BrowseTarget);
  actConvDeleteAll_ = topMenuConverter->addAction(QString(), &conv_, &TConverterList::DeleteAll);
  actConvProperties_ = topMenuConverter->addAction(QString(), &conv_, &TConverterList::PropertiesOfChosen);
  connect(VDConverter, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    // For a scroll area the signal's point is in viewport coordinates, which is what indexAt
    // expects and why mapToGlobal below goes through the viewport.
    const QModelIndex under = VDConverter->indexAt(at);
    // The menu's actions work on the selection, so a right click first moves it to the row under
    // the pointer. A click on empty space clears it, so that no action hits a row chosen earlier.
    if (under.isValid())
      conv_.Selection()->setCurrentIndex(under, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    else
      conv_.Selection()->clear();
    UpdateConverterButtons();
    topMenuConverter->popup(VDConverter->viewport()->mapToGlobal(at));
  });

  topMenu_Help = new QMenu(this);
  topMenu_Help->addAction(QString(), this, &TMainForm::HelpContent_MenuClick);
  topMenu_Help->addAction(QString(), this, &TMainForm::Support_MenuClick);
  topMenu_Help->addAction(QString(), this, &TMainForm::producepage_menuClick);
  actAbout_ = topMenu_Help->addAction(QString(), this, [this] {
    if (hooks_.aboutDialog) hooks_.aboutDialog(this);
  });
  // The entry stays visible but greyed when there is no dialog to show.
  actAbout_->setEnabled(static_cast<bool>(hooks_.aboutDialog));

  PopupTray = new QMenu(this);
  actSnifOn_ = PopupTray->addAction(QString(), this, &TMainForm::menu_opensinfferClick);
  actSnifOff_ = PopupTray->addAction(QString(), this, &TMainForm::menu_ClosesinfferClick);
  PopupTray->addAction(QString(), this, &TMainForm::menu_restortClick);
  PopupTray->addSeparator();
  PopupTray->addAction(QString(), this, &TMainForm::menu_exitClick);
}

// ---- Texts and pictures ----------------------------------------------------------

int TMainForm::PageButtonWidth(int longer) { return std::max(100, 6 * longer + 4); }

// Halves as a floating number and rounds to the nearest pixel; in the default rounding mode an
// exact half goes to the even one. For a 660 wide window, a 201 wide picture gives 229.5 and so
// 230, and a 203 wide one gives 228.5 and so 228.
int TMainForm::CentredLeft(int windowWidth, int pictureWidth) {
  return static_cast<int>(std::nearbyint((windowWidth - pictureWidth) / 2.0));
}

// Places the widgets from left to right, each after its own gap, and keeps the y they have. With x
// 58, a gap of 6 and a 40 wide widget, it lands at 64 and the next gap starts at 104. A hidden
// widget takes up its room as well.
void TMainForm::LayOutRow(int x, const std::vector<std::pair<int, QWidget*>>& row) {
  for (const auto& [gap, w] : row) {
    x += gap;
    w->move(x, w->y());
    x += w->width();
  }
}

// Runs at start-up and again after the settings dialog, so it sets every text from scratch and may
// be called any number of times. The label and tab places it works out are set once more by
// LayOut.
void TMainForm::LoadCaptions() {
  struct Caption {
    QWidget* widget;
    const char* caption;
    const char* hint;
  };
  const Caption captions[] = {
      {lblSettings, "BTN_Setup_Caption", nullptr},
      {lblHelp, "BTNH_Help", nullptr},
      {btnSettings, nullptr, "BTNH_Settings"},
      {btnHelp, nullptr, "BTNH_Help"},
      {btnFormMin, nullptr, "BTNH_Min"},
      {btnFrmMax, nullptr, "BTNH_Max"},
      {btnFormClose, nullptr, "BTNH_Close"},
      {btnDownLoadTree, "BTN_DownLoading", nullptr},
      {btnConverterTree, "BTN_ConvertList", nullptr},
      {btnAddUrl, "Pop_AddNetFile", "Pop_AddNetFile"},
      {btnAddIE, "btn_Add_IE_File", "hint_Add_IEFile"},
      {btnDownloadstart, "btn_Start_Caption", "btn_Start_Caption"},
      {btnDownloadStop, "Stop_player_captin", "Stop_player_captin"},
      {btnDownloadDel, "TopMuManager_Delete", "TopMuManager_Delete"},
      {btnbrowse, "BTN_BrowseFile", "BTN_BrowseFile"},
      {btnPlay, "BTN_Play", "BTN_Play"},
      {btnconvert, "Convter_btn_Caption", "Convter_btn_Caption"},
      {btnConverterLocalFile, "Pop_AddLocalFile", "Pop_AddLocalFile"},
      {btnDeleteConverter, "TopMuManager_Delete", "TopMuManager_Delete"},
      {btnOpenConverter, "BTN_BrowseFile", "BTN_BrowseFile"},
      {btnStartConverter, "BTN_StartConvert", "BTN_StartConvert"},
      {btnPauseConverter, "BTN_PauseConvert", "BTN_PauseConvert"},
  };
  // A null caption leaves the widget's text alone and a null hint its tool tip. Labels and buttons
  // have no common setText, hence the two casts.
  for (const Caption& c : captions) {
    if (c.caption) {
      if (auto* l = qobject_cast<QLabel*>(c.widget))
        l->setText(Text(c.caption));
      else if (auto* b = qobject_cast<QAbstractButton*>(c.widget))
        b->setText(Text(c.caption));
    }
    if (c.hint) c.widget->setToolTip(Text(c.hint));
  }
  // The language file has no text for this button: it always reads "Stop".
  btnStopConverter->setText(QStringLiteral("Stop"));

  // Both tables are read up to dcCount, so each needs at least that many entries. Column 0 has an
  // empty key and gets an empty heading without a lookup.
  const char* downloadColumns[] = {"", "VDT1_AbbreviativeMap", "VDT1_File", "VDT1_DownLoadState", "btn_network_speed"};
  const char* converterColumns[] = {"", "VDConverter_AbbreviativeMap", "VDConverter_File", "VDConverter_ConvertState",
                                    "VDConverter_TargetFormat"};
  QStringList down, conv;
  for (int i = 0; i < dcCount; ++i) {
    down << (i ? Text(downloadColumns[i]) : QString());
    conv << (i ? Text(converterColumns[i]) : QString());
  }
  list_.Model()->SetHeaderTexts(down);
  conv_.Model()->SetHeaderTexts(conv);

  const struct {
    QMenu* menu;
    std::vector<const char*> keys;
  } menus[] = {
      {topMenuDownLoad,
       {"btn_Start_Caption", "Stop_player_captin", "TopMenuDownLoad_DelDownLoad", "repair_File", "BTN_RenameFile",
        "BTN_BrowseFile", "TopMenuDownLoad_Property"}},
      {topMenuConverter,
       {"TopMenuConverter_Pause", "TopMenuConverter_Start", "TopMenuConverter_Delete", "TopMenuConverter_BrowseFile",
        "TopMenuConverter_ConvertAll", "TopMenuConverter_Property"}},
      {topMenu_Help, {"HelpContent_menu", "Support_Menu", "ProducePage_Menu", "About_Menu"}},
      {PopupTray, {"hint_Sniffer_on", "hint_Sniffer_Off", "Display_panel", "menu_Exit_pro"}},
  };
  for (const auto& m : menus) {
    // k counts the texts used, not the entries, so separators take none. In topMenuDownLoad the
    // fourth key, repair_File, lands on the fifth entry, after the separator. Entries beyond the
    // list of keys keep the text they have.
    std::size_t k = 0;
    for (QAction* a : m.menu->actions()) {
      if (!a->isSeparator() && k < m.keys.size()) a->setText(Text(m.keys[k++]));
    }
  }

  // Page switch: one width for both, right-aligned under the header.
  const int longer = std::max(btnDownLoadTree->text().size(), btnConverterTree->text().size());
  // Six pixels a character and 4 more, but at least 100: up to 16 characters give 100, and 20 give
  // 124. The longer caption decides for both switches.
  const int w = PageButtonWidth(longer);
  // At a window width of 660 and a switch width of 100, the converter switch starts at 551 and the
  // download switch at 451. Both start at y 44, so their lower edge meets the tool bar at 70.
  btnConverterTree->setGeometry(width() - w - 9, kHeaderHeight - 26, w, 26);
  btnDownLoadTree->setGeometry(btnConverterTree->x() - w, kHeaderHeight - 26, w, 26);
  // The labels take their new text's size first, since the lines below centre them by height and
  // put btnHelp after the right edge of lblSettings.
  for (QLabel* l : {lblSettings, lblHelp}) l->adjustSize();
  lblSettings->move(btnSettings->x() + 22, btnSettings->y() + (18 - lblSettings->height()) / 2);
  // QRect's right() is the last pixel inside, so the + 1 gives the first free pixel and the 10 is
  // the gap.
  btnHelp->move(lblSettings->geometry().right() + 1 + 10, btnSettings->y());
  lblHelp->move(btnHelp->x() + 20, lblSettings->y());
}

// Runs after LoadCaptions, both at start-up and after the settings dialog. It loads the pictures
// first, then fits the button sizes, and last sets the rows, as each step uses the result of the
// one before.
void TMainForm::LoadSkin() {
  QImage picture;
  if (LoadSkinJpeg(picture, QStringLiteral("Common/ProName.bmp")))
    imgCompanyName->setPixmap(QPixmap::fromImage(picture));
  if (LoadSkinJpeg(picture, QStringLiteral("Common/TitlePro.bmp"))) imgProName->setPixmap(QPixmap::fromImage(picture));
  // Fits the labels to their pictures, as the centring here and in LayOut works with their sizes.
  imgCompanyName->adjustSize();
  imgProName->adjustSize();

  // Each set names its pictures in the order normal, pointer over, pressed and disabled. Buttons
  // with the same look share one set.
  const struct {
    std::vector<SkinButton*> buttons;
    const char* names[4];
  } skins[] = {
      {{btnOpenConverter}, {"Browser_nor.bmp", "Browser_on.BMP", "Browser_down.BMP", "Browser_unable.BMP"}},
      {{btnStartConverter}, {"resume_nor.BMP", "resume_on.BMP", "resume_down.BMP", "resume_unable.BMP"}},
      {{btnDeleteConverter, btnDownloadDel},
       {"Delete_nor.bmp", "Delete_on.BMP", "Delete_down.BMP", "Delete_unable.bmp"}},
      {{btnPauseConverter}, {"pause_nor.bmp", "pause_on.BMP", "pause_down.BMP", "pause_unable.BMP"}},
      {{btnStopConverter, btnDownloadStop}, {"Stop_nor.bmp", "stop_on.BMP", "stop_down.BMP", "stop_unable.BMP"}},
      {{btnConverterLocalFile}, {"AddFiles_nor.bmp", "AddFiles_on.BMP", "AddFiles_down.BMP", "AddFiles_unable.BMP"}},
      {{btnAddUrl}, {"AddURL_nor.bmp", "AddURL_on.BMP", "AddURL_down.bmp", "AddURL_unable.BMP"}},
      {{btnAddIE}, {"AddIE_nor.bmp", "AddIE_on.BMP", "AddIE_down.bmp", "AddIE_unable.BMP"}},
      {{btnDownloadstart}, {"Start_nor.BMP", "Start_on.BMP", "Start_down.BMP", "Start_unable.BMP"}},
      {{btnbrowse}, {"Browser_nor.bmp", "Browser_on.BMP", "Browser_down.bmp", "Browser_unable.BMP"}},
      {{btnPlay}, {"play_nor.bmp", "play_on.BMP", "Play_down.bmp", "Play_unable.BMP"}},
      {{btnconvert}, {"Converte_nor.bmp", "Converte_on.BMP", "Converte_down.bmp", "Converte_unable.BMP"}},
      {{btnFrmMax}, {"max_nor.bmp", "max_on.BMP", "max_down.BMP", "max_unable.BMP"}},
      {{btnFormMin}, {"min_nor.BMP", "min_on.BMP", "min_down.BMP", "min_unable.BMP"}},
      {{btnFormBack}, {"returnback_nor.bmp", "returnback_on.BMP", "returnback_down.BMP", "returnback_unable.bmp"}},
      {{btnFormClose}, {"close_nor.bmp", "close_on.BMP", "close_down.BMP", "close_unable.BMP"}},
      {{btnHelp}, {"help.bmp", "help_on.bmp", "help.bmp", "help.bmp"}},
      {{btnSettings}, {"setting.bmp", "setting_on.bmp", "setting.bmp", "setting.bmp"}},
  };
  // A missing picture is logged by the loader and leaves its button plain.
  for (const auto& s : skins) {
    for (SkinButton* b : s.buttons) b->LoadSkin(s.names[0], s.names[1], s.names[2], s.names[3]);
  }
  // The page switches keep the active page's look and its readable caption.
  ShowPageTabs(RZDownloader->currentIndex() == 1 ? 1 : 0);
  // The disabled picture is the pressed one here, as the set has no picture of its own for that
  // state.
  btnSnifOff->LoadSkin("Flash_off.bmp", "Flash_off_on.BMP", "Flash_off_down.bmp", "Flash_off_down.bmp");
  btnSnifOn->LoadSkin("Flash_nor.bmp", "Flash_on.BMP", "Flash_down.bmp", "Flash_down.BMP");
  btnSnifOff->setToolTip(Text("hint_Sniffer_Off"));
  btnSnifOn->setToolTip(Text("hint_Sniffer_on"));
  // The size hint is taken after the skins are loaded, so it can follow the picture; LayOut places
  // the captions at fixed distances from these buttons.
  for (SkinButton* b : {btnSettings, btnHelp}) b->resize(b->sizeHint());

  for (SkinButton* b : {btnAddUrl, btnAddIE, btnDownloadstart, btnDownloadStop, btnDownloadDel, btnbrowse, btnPlay,
                        btnconvert, btnConverterLocalFile, btnStartConverter, btnPauseConverter, btnStopConverter,
                        btnDeleteConverter, btnOpenConverter}) {
    // The vertical place is computed after the size is settled: a button 40 high in the 50 high
    // bar gets y 5. LayOutRow later changes x alone.
    b->AdjustWidth();
    b->move(b->x(), (kToolbarHeight - b->height()) / 2);
  }
  for (QWidget* sep : {Image1, Image2, Image3}) sep->move(sep->x(), (kToolbarHeight - sep->height()) / 2);
  btnAddUrl->move(8, btnAddUrl->y());
  // The row starts at btnAddUrl's right edge. If that button is 50 wide it ends at 58, and
  // btnAddIE starts at 64.
  LayOutRow(btnAddUrl->geometry().right() + 1, {{6, btnAddIE},
                                                {6, Image1},
                                                {6, btnDownloadstart},
                                                {6, btnDownloadStop},
                                                {6, btnDownloadDel},
                                                {6, Image2},
                                                {6, btnbrowse},
                                                {6, btnPlay},
                                                {6, btnconvert}});
  btnConverterLocalFile->move(8, btnConverterLocalFile->y());
  LayOutRow(btnConverterLocalFile->geometry().right() + 1, {{8, Image3},
                                                            {8, btnStartConverter},
                                                            {1, btnPauseConverter},
                                                            {1, btnStopConverter},
                                                            {1, btnDeleteConverter},
                                                            {1, btnOpenConverter}});
  // Centres by the picture when there is one and by the label's own width when the file was
  // missing.
  const int pw = imgProName->pixmap().isNull() ? imgProName->width() : imgProName->pixmap().width();
  imgProName->move(CentredLeft(width(), pw), 12);
}

// The pieces whose place follows the window's size.
void TMainForm::LayOut() {
  // Works from the present window size alone, so it can be called at any time once the controls
  // exist. Each place is derived from the one set before it, from right to left for the window
  // buttons and from left to right for the captions.
  const int W = width(), H = height();
  // With 26 wide buttons and a 660 wide window, close starts at 624 (660 - 6 - 4 - 26), maximise
  // at 598 and minimise at 572.
  btnFormClose->move(W - kSide - 4 - btnFormClose->width(), 6);
  btnFrmMax->move(btnFormClose->x() - btnFrmMax->width(), 6);
  btnFormBack->move(btnFrmMax->pos());
  btnFormMin->move(btnFrmMax->x() - btnFormMin->width(), 6);
  const int tabW = btnConverterTree->width();
  btnConverterTree->move(W - tabW - 9, kHeaderHeight - 26);
  btnDownLoadTree->move(btnConverterTree->x() - btnDownLoadTree->width(), kHeaderHeight - 26);
  btnSettings->move(84, kHeaderHeight - 24);
  lblSettings->move(btnSettings->x() + 22, btnSettings->y() + (18 - lblSettings->height()) / 2);
  btnHelp->move(lblSettings->geometry().right() + 1 + 10, btnSettings->y());
  lblHelp->move(btnHelp->x() + 20, lblSettings->y());
  const int pw = imgProName->pixmap().isNull() ? imgProName->width() : imgProName->pixmap().width();
  imgProName->move(CentredLeft(W, pw), 12);
  // Centres the company picture across the window and within the 30 pixel strip below the pages.
  imgCompanyName->move((W - imgCompanyName->width()) / 2, H - kBottom + (kBottom - imgCompanyName->height()) / 2);
  panelDownload->setGeometry(kSide, kHeaderHeight, W - 2 * kSide, kToolbarHeight);
  // Both tool bars cover the same rectangle, and ShowToolbar decides which one is seen.
  PanelConverter->setGeometry(panelDownload->geometry());
  RZDownloader->setGeometry(kSide, kHeaderHeight + kToolbarHeight, W - 2 * kSide,
                            H - kHeaderHeight - kToolbarHeight - kBottom);
}

void TMainForm::resizeEvent(QResizeEvent* e) {
  // The base class handles the new size first, then the controls are placed on top of it.
  TFrmDib::resizeEvent(e);
  LayOut();
}

// Kind 1 is the conversion bar and kind 2 the download bar; any other number changes nothing.
void TMainForm::ShowToolbar(int kind) {
  if (kind == 1) {
    PanelConverter->show();
    panelDownload->hide();
  } else if (kind == 2) {
    panelDownload->show();
    PanelConverter->hide();
  }
}

void TMainForm::act_OpenDownLoadPageExecute() { ShowPage(0); }
void TMainForm::act_OpenConverterPageExecute() { ShowPage(1); }

// Page 0 is the downloads (tool bar 2), page 1 the conversions (tool bar 1);
// the page's own switch shows as the active tab.
void TMainForm::ShowPage(int page) {
  RZDownloader->setCurrentIndex(page);
  ShowToolbar(page == 0 ? 2 : 1);
  ShowPageTabs(page);
}

// Page 0 marks the download switch, any other number the converter switch. The active one has the
// same picture in all four states, so it does not react to the pointer. Colours are set together
// with the pictures, so the caption stays readable on either.
void TMainForm::ShowPageTabs(int page) {
  SkinButton* active = page == 0 ? btnDownLoadTree : btnConverterTree;
  SkinButton* other = page == 0 ? btnConverterTree : btnDownLoadTree;
  active->LoadSkin("tag_active.bmp", "tag_active.bmp", "tag_active.bmp", "tag_active.bmp");
  other->LoadSkin("tag_nor.bmp", "tag_on.BMP", "tag_down.bmp", "tag_down.bmp");
  active->SetCaptionColor(kActiveTabText);
  other->SetCaptionColor(kHeaderText);
}

// ---- Sniffer switch ------------------------------------------------------------

void TMainForm::ShowSnifferState() {
  // Both lines test for 1, so exactly one button is visible whatever value snifferOn_ holds.
  btnSnifOn->setVisible(snifferOn_ == 1);
  btnSnifOff->setVisible(snifferOn_ != 1);
}

void TMainForm::Notice(const QString& text) {
  // Without a notice hook the text is dropped silently.
  if (hooks_.notice) hooks_.notice(this, Text("msg_Detection_Title"), text);
}

// Refuses an address already in the list and otherwise opens it in the browser that feeds the
// sniffer. An empty name from ListedNameOf means the address is not listed.
void TMainForm::AddUrl(const QString& address) {
  // Its report would be dropped as a listed name, without a word.
  if (const std::string listed = list_.ListedNameOf(address.toStdString()); !listed.empty()) {
    Notice(tr("The download list holds this address already, as \"%1\":\n%2")
               .arg(QString::fromStdString(listed), address.trimmed()));
    return;
  }
  // The browser can ask whether the sniffer is on after this window is gone. The QPointer is null
  // by then and the answer is no. Of the outcomes, only a refusal is told to the user.
  const TBrowseResult r =
      BrowseForSniffer(this, address, [form = QPointer<TMainForm>(this)] { return form && form->SnifferOn() != 0; });
  if (r.outcome == TBrowseOutcome::Refused) Notice(r.reason);
}

// Turns detection on. A program name from SnifferCannotCapture means capturing is not possible,
// and then the whole switch-off path runs, so that the task manager, snifferOn_ and the buttons
// agree.
void TMainForm::act_openSinfferExecute() {
  if (taskManager_) {
    if (const std::string program = taskManager_->SnifferCannotCapture(); !program.empty()) {
      // Detection cannot work: shown off, with the command that allows it.
      Notice(TManagerSnifferUrl::CannotCaptureText(program));
      act_ClosesinfferExecute();
      return;
    }
  }
  if (taskManager_) taskManager_->EnableSniffer();
  snifferOn_ = 1;
  ShowSnifferState();
}

void TMainForm::act_ClosesinfferExecute() {
  // The manager is gone after Teardown, so it is tested, while the flag and the buttons are still
  // set.
  if (taskManager_) taskManager_->DisableSniffer();
  snifferOn_ = 0;
  ShowSnifferState();
}

// Each button shows the present state and a click leaves it: pressing the "on" picture switches
// off, and pressing the "off" picture switches on.
void TMainForm::btnSnifOnClick() { act_ClosesinfferExecute(); }
void TMainForm::btnSnifOffClick() { act_openSinfferExecute(); }

void TMainForm::menu_opensinfferClick() {
  // Both tray entries stay in the menu whatever the state, so choosing the one that already holds
  // is ignored.
  if (snifferOn_ == 0) act_openSinfferExecute();
}

void TMainForm::menu_ClosesinfferClick() {
  if (snifferOn_ == 1) act_ClosesinfferExecute();
}

void TMainForm::Timer1Timer() {
  Timer1.stop();
  int autoSniffer = 0;
  // The opposite of the constructor's test, with the same result: switch off only if the setting
  // exists and is not 1, so a missing entry turns the sniffer on.
  if (PZGetConfigInt(settings::AutoSniffer, &autoSniffer) && autoSniffer != 1)
    act_ClosesinfferExecute();
  else
    act_openSinfferExecute();
  // The list is loaded through a message to it, sent after the sniffer switch has been set.
  platform::PostMessageTo(&list_, TDownloadList::WM_LOAD_TASK_LIST);
}

// ---- Tray and close path ----------------------------------------------------------

void TMainForm::menu_restortClick() { tray_->PostRestore(); }

void TMainForm::ComeToFront() {
  PZLog("Asked to come to the front by a second start");
  // While the tray icon is shown, the window may be hidden in the tray, so the tray brings it
  // back. Otherwise the window leaves the minimised state, then is shown, raised and made active.
  if (tray_->IconShown()) {
    tray_->Restore();
    return;
  }
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void TMainForm::menu_exitClick() {
  // The same orderly stop as closing the window, without the question.
  hide();
  Teardown();
  QCoreApplication::quit();
}

// The close button, Alt+F4 and any other close from the window manager all
// end in closeEvent, so each asks the same question.
void TMainForm::Act_formCloseExecute() { close(); }

// Called from closeEvent, the tray's exit entry and the destructor. The flag is set before the
// work, so a second or nested call returns at once.
void TMainForm::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  // Stopped first, or a late tick could switch the sniffer back on and ask for the list while the
  // parts are being taken down.
  Timer1.stop();
  if (taskManager_) taskManager_->StopSniffer();
  DestroyWebBrowser();  // before the task manager it reports to
  FreeConverter();
  // The list lets go of its pointer before the manager is destroyed on the next line.
  list_.Attach(nullptr);
  taskManager_.reset();  // engines stopped with their bounded waits
}

void TMainForm::closeEvent(QCloseEvent* e) {
  // After a Teardown there is nothing left to ask about or to keep in the tray, so the close goes
  // straight through.
  if (!tornDown_) {
    // ShowCloseAction 0, also the default, means ask each time. Anything but mrOk, or no dialog at
    // all, cancels the close and leaves everything running.
    if (ReadSettingInt(settings::ShowCloseAction, 0) == 0) {
      if (!hooks_.closeActionDialog || hooks_.closeActionDialog() != TFramedDialog::mrOk) {
        e->ignore();
        return;
      }
    }
    // Read after the dialog, so a choice stored there counts for this very close. The value 1
    // sends the window to the tray; the default 0 and other values end the program.
    if (ReadSettingInt(settings::CloseAction, 0) == 1) {
      e->ignore();
      tray_->MinimizeToTray();
      return;
    }
  }
  Teardown();
  e->accept();
  QCoreApplication::quit();
}

void TMainForm::Act_formMinExecute() { showMinimized(); }

void TMainForm::act_FormMaxExecute() {
  // The size must be kept before PlaceWindow changes it, as act_FormbacktoExecute returns to it.
  normalSize_ = size();
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  maximized_ = true;
  // Passing the full screen size is the sign by which PlaceWindow fills the usable area instead of
  // centring a window.
  if (s) PlaceWindow(s->geometry().width(), s->geometry().height());
  // In the window manager's maximised state too: an undecorated window only
  // sized to cover its screen is taken for an old-style full-screen one
  // (openbox), and stacked over the windows kept above the others, the
  // detection pop-ups among them. Set after the size, which would clear it.
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
  btnFrmMax->hide();
  btnFormBack->show();
}

void TMainForm::act_FormbacktoExecute() {
  maximized_ = false;
  // normalSize_ is invalid until the window has been maximised once, and then the start size is
  // used.
  const QSize back = normalSize_.isValid() ? normalSize_ : QSize(660, 647);
  PlaceWindow(back.width(), back.height());
  btnFrmMax->show();
  btnFormBack->hide();
}

// Either fills the usable area, when asked for exactly the screen's size, or centres the window in
// it. On a 1920 by 1080 screen with a 40 pixel panel at the bottom, 660 by 647 is placed at 630,
// 196. Without a screen nothing changes.
void TMainForm::PlaceWindow(int w, int h) {
  QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
  if (!s) return;
  const QRect area = s->availableGeometry();
  if (w == s->geometry().width() && h == s->geometry().height()) {
    setGeometry(area);
    return;
  }
  // Leaves the minimised or maximised state first, because a window manager can hold a maximised
  // window to its own size and the geometry below would not take effect.
  if (isMinimized() || isMaximized()) showNormal();
  setGeometry(area.x() + (area.width() - w) / 2, area.y() + (area.height() - h) / 2, w, h);
}

// Both the frame and the point are in screen coordinates. For a frame of 660 by 647 at 0, 0, the
// point 656, 643 is the corner, 658, 300 the right edge and 300, 645 the bottom edge. The corner
// is tested first because its square overlaps both edges. The left and top edges do not resize.
int TMainForm::HitTest(const QRect& frame, const QPoint& p) {
  // Left plus width, since QRect's right() is one pixel less.
  const int right = frame.left() + frame.width();
  const int bottom = frame.top() + frame.height();
  if (p.x() >= right - 5 && p.y() >= bottom - 5) return HTBOTTOMRIGHT;
  if (p.x() >= right - 2) return HTRIGHT;
  if (p.y() >= bottom - 2) return HTBOTTOM;
  return HTNONE;
}

void TMainForm::mousePressEvent(QMouseEvent* e) {
  // A maximised window has no edges to pull, so each press goes on to the base class.
  const int hit = maximized_ ? HTNONE : HitTest(frameGeometry(), e->globalPosition().toPoint());
  if (hit == HTNONE || e->button() != Qt::LeftButton) {
    TFrmDib::mousePressEvent(e);
    return;
  }
  edge_ = 1;
  const Qt::Edges edges = hit == HTRIGHT    ? Qt::RightEdge
                          : hit == HTBOTTOM ? Qt::BottomEdge
                                            : (Qt::RightEdge | Qt::BottomEdge);
  // When the window manager takes over the resize, resizing_ stays HTNONE and mouseMoveEvent does
  // not resize a second time.
  if (windowHandle() && windowHandle()->startSystemResize(edges)) return;
  // No window manager to do it: resize by hand until the button is let go.
  resizing_ = hit;
  // The start point and start size are kept, so each move is worked out from them and not from the
  // last step, which would drift once the minimum size is reached.
  resizeOrigin_ = e->globalPosition().toPoint();
  resizeStart_ = size();
}

void TMainForm::mouseMoveEvent(QMouseEvent* e) {
  const QPoint g = e->globalPosition().toPoint();
  if (resizing_ != HTNONE && (e->buttons() & Qt::LeftButton)) {
    const QPoint d = g - resizeOrigin_;
    QSize s = resizeStart_;
    // The right edge changes the width alone, the bottom edge the height alone, and the corner
    // both. From 660 by 647, a move of 40, -20 gives 700 by 647 at the right edge and 700 by 627
    // at the corner.
    if (resizing_ != HTBOTTOM) s.setWidth(s.width() + d.x());
    if (resizing_ != HTRIGHT) s.setHeight(s.height() + d.y());
    // Keeps the size at 660 by 180 or more, even when the pointer goes further in.
    resize(s.expandedTo(minimumSize()));
    return;
  }
  // Ends a resize by hand at the first move without the left button, so no release handler is
  // needed for it here.
  if (!(e->buttons() & Qt::LeftButton)) {
    resizing_ = HTNONE;
    edge_ = 0;
  }
  const int hit = maximized_ ? HTNONE : HitTest(frameGeometry(), g);
  setCursor(hit == HTBOTTOMRIGHT ? Qt::SizeFDiagCursor
            : hit == HTRIGHT     ? Qt::SizeHorCursor
            : hit == HTBOTTOM    ? Qt::SizeVerCursor
                                 : Qt::ArrowCursor);
  TFrmDib::mouseMoveEvent(e);
}

void TMainForm::mouseDoubleClickEvent(QMouseEvent*) {
  // btnFrmMax is hidden while the window is maximised, so its visibility tells which way to
  // switch.
  if (btnFrmMax->isVisible())
    act_FormMaxExecute();
  else
    act_FormbacktoExecute();
}

// ---- Links and settings -------------------------------------------------------

void TMainForm::HelpContent_MenuClick() {
  // German gets the PDF guide, and every other language, or none set, the HTML one. The name is
  // appended directly, so guideFolder has to end with a separator.
  const std::u16string language = ReadSettingStr(settings::Language, u"");
  const char* name = language == u"German" ? "User Guide.pdf" : "User Guide.html";
  const std::string file = hooks_.guideFolder + name;
  if (!hooks_.openDocument) return;
  // Without a program to show it the guide stays readable: say where it is.
  hooks_.openDocument(file, WhenNotOpened("the user guide " + file, [file] {
                        // The file is looked up when the message is made, not at the click. The
                        // error_code form does not throw, and a failed lookup counts as missing.
                        std::error_code ec;
                        return (std::filesystem::exists(file, ec)
                                    ? tr("No program could open the user guide. It is the file\n%1")
                                    : tr("The user guide is missing. It should be the file\n%1"))
                            .arg(QString::fromStdString(file));
                      }));
}

// With builtinWhenEmpty the built-in home page is passed along as the fallback. If the address is
// still empty, or there is no openUrl hook, nothing happens.
void TMainForm::OpenProductLink(std::string_view key, bool builtinWhenEmpty) {
  const std::string url = ReadProductLink(key, builtinWhenEmpty ? settings::kBuiltinHomePageURL : std::string_view());
  if (url.empty() || !hooks_.openUrl) return;
  hooks_.openUrl(url, WhenNotOpened(url, [url] { return PageNotOpenedText(url); }));
}

// Opening can fail after this window has been destroyed, so the returned handler holds a QPointer
// and says nothing to a window that is gone.
platform::OpenFailed TMainForm::WhenNotOpened(std::string what, std::function<QString()> message) {
  return LogAndSayNotOpened(std::move(what), std::move(message),
                            [form = QPointer<TMainForm>(this)](const QString& text) {
                              if (form && form->hooks_.notice) form->hooks_.notice(form, Text("Info_Title"), text);
                            });
}

void TMainForm::Support_MenuClick() { OpenProductLink(settings::SupportPageURL, true); }
void TMainForm::producepage_menuClick() { OpenProductLink(settings::HomePageURL, true); }
// No fallback here, unlike the two menu entries: without a link in the product data, a press on
// the picture does nothing.
void TMainForm::imgCompanyNameClick() { OpenProductLink(settings::HomePageURL, false); }

void TMainForm::btnSettingsClick() {
  if (!hooks_.settingsDialog) return;
  // Whatever the dialog ended with: an Apply may have changed the folder,
  // which the task manager takes on.
  const SysSettingChanges changed = hooks_.settingsDialog(this);
  // The folder is set only when the dialog changed it. It is read back from the manager
  // afterwards, so downloadFolder_ holds what the manager really uses.
  if (changed.downloadFolder) {
    downloadFolder_ = *changed.downloadFolder;
    if (taskManager_) {
      taskManager_->SetDownloadFolder(downloadFolder_);
      downloadFolder_ = taskManager_->DownloadFolder();
    }
  }
  // The same order as at start-up: the texts, then the button widths that depend on them, then the
  // places that follow the window.
  LoadCaptions();
  LoadSkin();
  LayOut();
}

// ---- Button states ---------------------------------------------------------

void TMainForm::ScheduleButtonUpdate() {
  // Folds many signals into one refresh: if 50 rows change before the event loop runs again, the
  // buttons are updated once.
  if (buttonUpdatePending_) return;
  buttonUpdatePending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the two updates, so a change signalled during them queues another pass
        // instead of being lost.
        buttonUpdatePending_ = false;
        UpdateDownloadButtons();
        UpdateConverterButtons();
      },
      Qt::QueuedConnection);
}

void TMainForm::UpdateDownloadButtons() {
  // The states are read once, so a button and its menu entry get the same answer.
  const DownloadButtonStates b = list_.ButtonStates();
  btnDownloadstart->setEnabled(b.start);
  actStart_->setEnabled(b.start);
  btnDownloadStop->setEnabled(b.pause);
  actPause_->setEnabled(b.pause);
  btnPlay->setEnabled(b.play);
  actRename_->setEnabled(b.rename);
  actRepair_->setEnabled(b.repair);
  actProperties_->setEnabled(b.properties);
  actDelete_->setEnabled(b.del);
  btnDownloadDel->setEnabled(b.del);
  actOpenFile_->setEnabled(b.openFile);
}

// Also sets btnconvert on the download tool bar, which UpdateDownloadButtons leaves alone. A
// change in the download selection must therefore lead here too, as ScheduleButtonUpdate sees to.
void TMainForm::UpdateConverterButtons() {
  const ConverterButtonStates b = conv_.ButtonStates();
  btnStartConverter->setEnabled(b.start);
  actConvStart_->setEnabled(b.start);
  btnPauseConverter->setEnabled(b.pause);
  actConvPause_->setEnabled(b.pause);
  btnStopConverter->setEnabled(b.stop);
  btnDeleteConverter->setEnabled(b.del);
  actConvDelete_->setEnabled(b.del);
  actConvBrowse_->setEnabled(b.browse);
  actConvProperties_->setEnabled(b.properties);
  actConvDeleteAll_->setEnabled(b.deleteAll);
  btnOpenConverter->setEnabled(true);
  // The download page's convert button follows its own rows.
  btnconvert->setEnabled(list_.ButtonStates().convert && static_cast<bool>(hooks_.conversionOptions));
}

// ---- Conversion ------------------------------------------------------------------

void TMainForm::act_BatchConverterExecute() {
  // Turns the chosen download rows into converter rows, each with its own copy of the row's data,
  // in the order ChosenRows gives. The drop on the converter switch ends here as well.
  std::vector<TConverterRow> items;
  for (int row : list_.ChosenRows()) {
    TConverterRow item;
    item.Download = list_.NodeData(row);
    items.push_back(std::move(item));
  }
  QueueConversion(std::move(items));
}

void TMainForm::act_ConverterLocalFileExecute() {
  if (!hooks_.localFilesPicker) return;
  const auto files = hooks_.localFilesPicker(this);
  // Lets waiting paint events run after the picker has closed, before the thumbnails keep this
  // thread busy.
  QCoreApplication::processEvents();
  QueueConversion(ConvertLocalFiles(files));
}

// Gives each local file the form of a finished download, so the converter can treat both kinds of
// row alike. The result can be shorter than the input, or empty.
std::vector<TConverterRow> TMainForm::ConvertLocalFiles(
    const std::vector<std::pair<std::string, std::int64_t>>& files) {
  std::vector<TConverterRow> items;
  const std::string local = Text("Converter_Local_File").toStdString();
  for (const auto& [path, size] : files) {
    std::error_code ec;
    // Folders and files that are gone are skipped without a message. The error_code form keeps a
    // path that cannot be read from throwing and ending the whole batch.
    if (!std::filesystem::is_regular_file(path, ec)) continue;
    TConverterRow item;
    // A new id for each file, even when the same path is picked twice, so the thumbnails named
    // after it do not overwrite one another.
    const std::string id = QUuid::createUuid().toString(QUuid::WithBraces).toUpper().toStdString();
    SetField(item.Download.Task.ID, id);
    taskrec::SetFileName(item.Download.Task, path);
    // The address column names it a local file.
    SetField(item.Download.Task.report.szUrl, local);
    // A failed thumbnail does not drop the file; the row just records that it has none.
    item.Download.HasThumbnail = MakeThumbnail(path, std::filesystem::path(thumbFolder_) / (id + ".jpg"));
    item.Download.State = dscFinished;
    item.Download.Task.TotalSize = size;
    items.push_back(std::move(item));
  }
  return items;
}

void TMainForm::QueueConversion(std::vector<TConverterRow> items) {
  // With nothing to convert, or no options dialog, the function returns before the page is
  // switched.
  if (items.empty() || !hooks_.conversionOptions) return;
  act_OpenConverterPageExecute();
  try {
    // Outputs of rows still to run, so a new job never shares one.
    std::vector<std::u16string> taken;
    // A row that has no OutputPath yet counts with the name from its job. Rows in other states,
    // such as finished ones, are left out, so their outputs are not held as taken.
    for (const TConverterRow& r : conv_.Model()->Rows())
      if (r.State == cisWaiting || r.State == cisConverting || r.State == cisPaused)
        taken.push_back(r.OutputPath.empty() ? std::u16string(FieldView(r.Job.OutputFile)) : r.OutputPath);
    conv_.AddConverterItems(hooks_.conversionOptions(this, std::move(items), taken));
  } catch (const std::exception& e) {
    // Something thrown by the options dialog or while adding the rows is logged here and does not
    // reach Qt's event loop, which is not made to carry exceptions.
    PZLog(std::string("ApplicationOnException:") + e.what());
  }
}

// ---- Events --------------------------------------------------------------------

namespace {
const QString kDownloadRowsMime = QStringLiteral("application/x-quarrow-download-rows");
}

// Follows a drag from the download rows to the converter switch: the press notes the place, a far
// enough move starts the drag, and the drop queues the conversion. True means the event is used up
// and goes no further.
bool TMainForm::DragToConverterTab(QObject* watched, QEvent* e) {
  if (watched == VDT1->viewport()) {
    if (e->type() == QEvent::MouseButtonPress) {
      auto* m = static_cast<QMouseEvent*>(e);
      // A negative x means no drag is being prepared; a press with another button also resets it.
      dragStart_ = m->button() == Qt::LeftButton ? m->position().toPoint() : QPoint(-1, -1);
    } else if (e->type() == QEvent::MouseMove && dragStart_.x() >= 0) {
      auto* m = static_cast<QMouseEvent*>(e);
      if (!(m->buttons() & Qt::LeftButton)) return false;
      // Short moves still count as a click. With a start distance of 10, a move of 6 across and 3
      // down adds up to 9 and does not start a drag yet.
      if ((m->position().toPoint() - dragStart_).manhattanLength() < QApplication::startDragDistance()) return false;
      const QModelIndex at = VDT1->indexAt(dragStart_);
      // Reset before the row is tested, so one press gives at most one try. A drag from an
      // unselected row or from empty space is left to the view.
      dragStart_ = {-1, -1};
      if (!at.isValid() || !list_.Selection()->isRowSelected(at.row())) return false;
      auto* drag = new QDrag(VDT1);
      auto* mime = new QMimeData;
      // The data is empty because the format name is only a mark. The rows themselves are read
      // from the selection after the drop.
      mime->setData(kDownloadRowsMime, {});
      drag->setMimeData(mime);
      // Runs until the drag ends. The drag object owns the mime data, and Qt deletes the drag
      // object afterwards.
      drag->exec(Qt::CopyAction);
      return true;
    }
    return false;
  }
  if (watched != btnConverterTree) return false;
  if (e->type() == QEvent::DragEnter || e->type() == QEvent::DragMove) {
    // Enter and move events derive from QDropEvent in Qt, so this cast holds for both. They have
    // to be accepted here, or the drop would not be delivered.
    auto* d = static_cast<QDropEvent*>(e);
    // Both tests are needed: the source must be this window's own list, and the mark must show
    // that rows are being dragged.
    if (d->source() == VDT1 && d->mimeData()->hasFormat(kDownloadRowsMime)) {
      btnConverterTree->setFocus();
      d->acceptProposedAction();
      return true;
    }
  } else if (e->type() == QEvent::Drop) {
    auto* d = static_cast<QDropEvent*>(e);
    if (d->source() == VDT1 && d->mimeData()->hasFormat(kDownloadRowsMime)) {
      d->acceptProposedAction();
      // After the drag has ended, so a dialog does not open inside it.
      QMetaObject::invokeMethod(this, &TMainForm::act_BatchConverterExecute, Qt::QueuedConnection);
      return true;
    }
  }
  return false;
}

bool TMainForm::eventFilter(QObject* watched, QEvent* e) {
  // The drag code sees each event first, and what it uses up does not reach the cases below.
  if (DragToConverterTab(watched, e)) return true;
  if (e->type() == QEvent::KeyPress && (watched == VDT1 || watched == VDConverter)) {
    auto* key = static_cast<QKeyEvent*>(e);
    // The key acts on the page that is shown, so Delete removes downloads or conversions, and F2
    // renames on the download page only.
    const bool downloadPage = RZDownloader->currentIndex() == 0;
    if (key->key() == Qt::Key_Delete && downloadPage) {
      list_.DeleteChosen();
      return true;
    }
    if (key->key() == Qt::Key_Delete && !downloadPage) {
      conv_.DeleteChosen();
      return true;
    }
    if (key->key() == Qt::Key_F2 && downloadPage) {
      VDT1->Rename();
      return true;
    }
  } else if (watched == imgCompanyName && e->type() == QEvent::MouseButtonRelease) {
    imgCompanyNameClick();
    return true;
  } else if ((watched == btnSettings || watched == btnHelp) &&
             (e->type() == QEvent::Enter || e->type() == QEvent::Leave)) {
    // The shadow goes while the pointer is over the button and comes back when it leaves.
    SetShadow(watched == btnSettings ? lblSettings : lblHelp, e->type() == QEvent::Leave);
  } else if ((watched == lblSettings || watched == lblHelp) &&
             (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease)) {
    // Taken here so a press on a caption never starts moving the window.
    if (e->type() == QEvent::MouseButtonRelease && static_cast<QMouseEvent*>(e)->button() == Qt::LeftButton) {
      // click() does what a press on the button itself does. The test is written out because the
      // label stays active while btnSettings is disabled.
      if (watched == lblSettings && btnSettings->isEnabled()) btnSettings->click();
      if (watched == lblHelp) topMenu_Help->popup(lblHelp->mapToGlobal(QPoint(0, lblHelp->height())));
    }
    return true;
  } else if (watched == btnHelp && e->type() == QEvent::MouseButtonRelease) {
    auto* m = static_cast<QMouseEvent*>(e);
    QPoint at = m->position().toPoint();
    // A release outside the button is moved to its right or lower edge, also from the left or
    // above. On an 18 wide button a release at x -5 opens the menu at x 18.
    if (at.x() < 0 || at.x() > btnHelp->width()) at.setX(btnHelp->width());
    if (at.y() < 0 || at.y() > btnHelp->height()) at.setY(btnHelp->height());
    topMenu_Help->popup(btnHelp->mapToGlobal(at));
  }
  // A release on btnHelp comes here too and is not used up, so the button can finish its own
  // press.
  return TFrmDib::eventFilter(watched, e);
}
