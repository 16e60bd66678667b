// Quarrow's main window: the framed window with the download and converter
// pages, their tool bars, the sniffer switch, the header links, the tray
// icon and the close path. Its creation makes the program's long-lived
// objects (tray icon, task manager); its close takes them down again. Its
// outside effects (the default hooks and those it gives the two lists) are
// set in MainFormHooks.cpp. User-interface thread.
#pragma once

#include <QLabel>
#include <QMenu>
#include <QStackedWidget>
#include <QTimer>
#include <QTreeView>

#include <functional>
#include <memory>
#include <string>

#include "core/SysSettingRules.h"
#include "core/TaskManager.h"
#include "platform/FileManager.h"
#include "shell/conversion/ConverterList.h"
#include "shell/downloads/DownloadList.h"
#include "shell/downloads/DownloadView.h"
#include "shell/main/TrayIcon.h"
#include "shell/widgets/FramedWindow.h"
#include "shell/widgets/SkinButton.h"

class TXMLProductionFormat;

// Outside effects of the window, so tests can stand in for them; the dialogs
// of other parts of the program plug in here.
struct TMainFormHooks {
  // Web links and help files. `failed` runs when no program could open
  // them: at once, or later when the desktop's opener ends with a failure.
  std::function<void(const std::string& url, platform::OpenFailed failed)> openUrl;
  std::function<void(const std::string& file, platform::OpenFailed failed)> openDocument;
  // Where the user guides ship: beside the program, wherever the app folder is.
  std::string guideFolder;
  std::function<int()> closeActionDialog;  // TFramedDialog result
  std::function<std::unique_ptr<TrayBackend>()> trayBackend;
  // Dialogs built elsewhere; their buttons stay disabled while unset. The
  // settings dialog reports what its Applies changed.
  std::function<SysSettingChanges(QWidget* owner)> settingsDialog;
  std::function<void(QWidget* owner)> addUrlDialog;
  std::function<void(QWidget* owner)> aboutDialog;
  std::function<void(QWidget* owner, TDownloadList& list)> importDialog;
  // Conversion: the options dialog fills the items and returns those to
  // queue (none when cancelled); the launcher of one job; the local FLV
  // picker, which returns the chosen files (path and size).
  std::function<std::vector<TConverterRow>(QWidget* owner, std::vector<TConverterRow> items,
                                           const std::vector<std::u16string>& taken)>
      conversionOptions;
  ConverterLauncherFactory converterLauncher;
  std::function<std::vector<std::pair<std::string, std::int64_t>>(QWidget* owner)> localFilesPicker;
  // A message that does not hold up the window (detection cannot work, a
  // page was not opened).
  std::function<void(QWidget* owner, const QString& title, const QString& text)> notice;
};

class TMainForm : public TFrmDib {
  Q_OBJECT
 public:
  // Answers of the edge hit test.
  enum { HTNONE = 0, HTRIGHT = 11, HTBOTTOM = 15, HTBOTTOMRIGHT = 17 };

  static TMainFormHooks& DefaultHooks();
  // `detection` goes to the task manager this window makes (none: no detection).
  explicit TMainForm(QWidget* parent = nullptr, TaskManagerDetection detection = {});
  ~TMainForm() override;

  // ---- Parts other code reaches
  TTaskManager* TaskManager() const { return taskManager_.get(); }
  TDownloadList& DownloadList() { return list_; }
  TConverterList& ConverterList() { return conv_; }
  TAppTray* Tray() const { return tray_; }
  int SnifferOn() const { return snifferOn_; }
  const std::string& DownloadFolder() const { return downloadFolder_; }
  const std::string& ThumbnailFolder() const { return thumbFolder_; }
  // The format profiles the program body made; the conversion options use them.
  void SetProfileStore(TXMLProductionFormat* store) { profiles_ = store; }
  TXMLProductionFormat* ProfileStore() const { return profiles_; }

  // ---- Routines of the window
  void LoadCaptions();
  void LoadSkin();
  void ShowToolbar(int kind);
  void PlaceWindow(int width, int height);
  static int HitTest(const QRect& frame, const QPoint& globalPos);
  // The page-switch buttons' width for the longer caption's length.
  static int PageButtonWidth(int longerCaptionLength);
  // Left edge that centres a picture, halves rounded to even.
  static int CentredLeft(int windowWidth, int pictureWidth);
  // Lays the tool-bar buttons out left to right: each (gap before, widget).
  static void LayOutRow(int startX, const std::vector<std::pair<int, QWidget*>>& row);

  // ---- Actions
  void act_openSinfferExecute();
  void act_ClosesinfferExecute();
  void btnSnifOnClick();
  void btnSnifOffClick();
  void menu_opensinfferClick();
  void menu_ClosesinfferClick();
  void menu_restortClick();
  void menu_exitClick();
  void Act_formCloseExecute();
  void Act_formMinExecute();
  void act_FormMaxExecute();
  void act_FormbacktoExecute();
  void act_OpenDownLoadPageExecute();
  void act_OpenConverterPageExecute();
  void Timer1Timer();
  void HelpContent_MenuClick();
  void Support_MenuClick();
  void producepage_menuClick();
  void imgCompanyNameClick();
  void btnSettingsClick();
  void UpdateDownloadButtons();
  // ---- Conversion
  // Queues the chosen download rows through the options dialog.
  void act_BatchConverterExecute();
  void act_ConverterLocalFileExecute();
  // Items for local files (path, size); files that no longer exist are skipped.
  std::vector<TConverterRow> ConvertLocalFiles(const std::vector<std::pair<std::string, std::int64_t>>& files);
  void UpdateConverterButtons();
  // Frees the running conversion's launcher; every way out calls it.
  void FreeConverter() { conv_.FreeConverter(); }
  // Stops the sniffer watchdog and frees the task manager; safe to call twice.
  void Teardown();
  // Brought to the front by a second start.
  void ComeToFront();
  // Tells the user why a page was not opened, or that detection cannot work.
  void Notice(const QString& text);
  // An address from the add-URL dialog: one whose download the list holds
  // already is said so; any other is opened in the hidden page browser.
  void AddUrl(const QString& address);

  // ---- Controls
  QLabel* imgProName;
  QLabel* imgCompanyName;
  SkinButton *btnSettings, *btnHelp;
  QLabel *lblSettings, *lblHelp;
  SkinButton *btnFormMin, *btnFrmMax, *btnFormBack, *btnFormClose;
  SkinButton *btnDownLoadTree, *btnConverterTree;
  SkinButton *btnSnifOn, *btnSnifOff;
  QStackedWidget* RZDownloader;
  TDownloadView* VDT1;
  QTreeView* VDConverter;
  QWidget *panelDownload, *PanelConverter;
  SkinButton *btnAddUrl, *btnAddIE, *btnDownloadstart, *btnDownloadStop, *btnDownloadDel, *btnbrowse, *btnPlay,
      *btnconvert;
  QWidget *Image1, *Image2, *Image3;
  SkinButton *btnConverterLocalFile, *btnStartConverter, *btnPauseConverter, *btnStopConverter, *btnDeleteConverter,
      *btnOpenConverter;
  QMenu *topMenuDownLoad, *topMenuConverter, *topMenu_Help, *PopupTray;
  QTimer Timer1;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void CreateControls();
  void CreateHeader();
  void CreateToolbars();
  void CreatePages();
  void ConnectButtons();
  // The lists' hooks (MainFormHooks.cpp).
  void WireListHooks();
  void CreateMenus();
  void LayOut();
  void ShowSnifferState();
  void ShowPage(int page);
  void ShowPageTabs(int page);
  void OpenProductLink(std::string_view key, bool builtinWhenEmpty);
  // What an opening that failed says: the log line names `what` and the
  // reason, the notice is `message`. Safe to run after the window is gone.
  platform::OpenFailed WhenNotOpened(std::string what, std::function<QString()> message);
  void ScheduleButtonUpdate();

  TMainFormHooks hooks_;
  TXMLProductionFormat* profiles_ = nullptr;
  TAppTray* tray_ = nullptr;
  std::unique_ptr<TTaskManager> taskManager_;
  TDownloadList list_;
  TConverterList conv_;
  std::uint8_t snifferOn_ = 0;
  std::uint8_t edge_ = 0;
  std::string downloadFolder_, thumbFolder_;
  QSize normalSize_;
  bool maximized_ = false;
  bool buttonUpdatePending_ = false;
  bool tornDown_ = false;
  QPoint resizeOrigin_;
  QSize resizeStart_;
  int resizing_ = HTNONE;

  // Menu actions, whose enabled states follow the chosen rows.
  QAction *actStart_ = nullptr, *actPause_ = nullptr, *actDelete_ = nullptr, *actRepair_ = nullptr,
          *actRename_ = nullptr, *actOpenFile_ = nullptr, *actProperties_ = nullptr;
  QAction *actSnifOn_ = nullptr, *actSnifOff_ = nullptr;
  QAction* actAbout_ = nullptr;
  QAction *actConvPause_ = nullptr, *actConvStart_ = nullptr, *actConvDelete_ = nullptr, *actConvBrowse_ = nullptr,
          *actConvDeleteAll_ = nullptr, *actConvProperties_ = nullptr;
  // Runs the batch: the dialog (or not, by the setting) and the queue.
  void QueueConversion(std::vector<TConverterRow> items);
  // Download rows dragged from the list onto the converter tab are converted.
  bool DragToConverterTab(QObject* watched, QEvent* e);
  QPoint dragStart_{-1, -1};
};
