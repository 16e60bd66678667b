// The main window's outside effects: the default hooks every new window
// starts with, and the hooks it gives the download and converter lists.
#include "shell/main/MainForm.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include <filesystem>

#include "core/Folders.h"
#include "outside/media/EncoderFormats.h"
#include "platform/Paths.h"
#include "shell/conversion/ConverterPrompt.h"
#include "shell/conversion/SetConverterDialog.h"
#include "shell/detection/AddUrlDialog.h"
#include "shell/detection/PageBrowser.h"
#include "shell/main/AboutDialog.h"
#include "shell/main/SmallDialogs.h"
#include "shell/picker/CacheImport.h"
#include "shell/picker/FlvPicker.h"
#include "shell/settings/SysSetting.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/MessageBox.h"
#include "shell/widgets/OpenInBrowser.h"

using shelltext::Text;

// The lambda runs once, on the first call, and fills the function-local static. Callers get a
// non-const reference to that one object, so a hook replaced through it stays replaced for every
// later caller in the process.
TMainFormHooks& TMainForm::DefaultHooks() {
  static TMainFormHooks hooks = [] {
    TMainFormHooks h;
    h.openUrl = [](const std::string& url, platform::OpenFailed failed) {
      // A false result means the address was refused here, so the failure is reported at once.
      // `failed` is passed on without std::move because this line may still have to call it.
      if (!OpenUrlInBrowser(url, nullptr, failed)) failed("not a web address");
    };
    h.openDocument = [](const std::string& file, platform::OpenFailed failed) {
      // The error_code overload does not throw. A lookup that itself fails, for example in an
      // unreadable folder, also yields false and is reported as a missing file.
      std::error_code ec;
      if (!std::filesystem::exists(file, ec))
        failed("the file is missing");
      else
        platform::OpenWithDesktop(QUrl::fromLocalFile(QString::fromStdString(file)), nullptr, std::move(failed));
    };
    h.guideFolder = platform::ProgramFolder();
    h.closeActionDialog = [] {
      TFrmCloseAction dialog;
      return dialog.ShowModal(QApplication::activeWindow());
    };
    h.trayBackend = [] { return MakeQtTrayBackend(); };
    h.conversionOptions = [](QWidget* owner, std::vector<TConverterRow> items,
                             const std::vector<std::u16string>& taken) {
      // Hooks receive a plain QWidget, so the form is recovered by a cast. An owner that is not a
      // TMainForm, or a null one, gives a null form and the dialog then runs without a profile
      // store.
      auto* form = qobject_cast<TMainForm*>(owner);
      return RunConversionOptions(form ? form->ProfileStore() : nullptr, owner, std::move(items), taken);
    };
    h.converterLauncher = ConverterProgramLaunchers();
    // A page typed by the user is opened in the hidden browser, so the
    // sniffer sees the media it requests.
    h.addUrlDialog = [](QWidget* owner) {
      TFmAddUrl dialog(owner);
      // Any result but OK ends here, before an address is read or opened.
      if (dialog.ShowModal() != TFmAddUrl::mrOk) return;
      if (auto* form = qobject_cast<TMainForm*>(owner))
        form->AddUrl(dialog.Address());
      else
        BrowseForSniffer(owner, dialog.Address(), [] { return false; });
    };
    h.notice = ShowNotice;
    h.settingsDialog = [](QWidget* owner) {
      TFrmSysSetting dialog;  // no owner, centred on the main window
      dialog.ShowModal(owner);
      // Read whatever way the dialog was closed, since changes may have been applied before the
      // user cancelled it.
      return dialog.Changes();
    };
    h.aboutDialog = [](QWidget* owner) {
      TfrmAbout about(owner);
      about.ShowModal();
    };
    // FLV files from the browsers' disk caches become finished downloads in
    // the task manager's download folder.
    h.importDialog = [](QWidget* owner, TDownloadList& list) {
      auto* form = qobject_cast<TMainForm*>(owner);
      // The task manager is gone after Teardown, and an owner may be no main window at all. In
      // both cases the folder comes from EnsureDownloadFolder instead.
      const std::string folder =
          form && form->TaskManager() ? form->TaskManager()->DownloadFolder() : EnsureDownloadFolder();
      ImportFromBrowserCache(owner, list, folder);
    };
    // Local FLV files for the converter come from the picker's folder mode.
    h.localFilesPicker = [](QWidget* owner) {
      std::vector<std::pair<std::string, std::int64_t>> files;
      TFrmIECache picker(TFrmIECache::Folder);
      // Cancelling returns the still empty list, which the caller cannot tell from an OK with
      // nothing chosen.
      if (picker.ShowModal(owner) != TFramedDialog::mrOk) return files;
      for (const TFileInfoNode& node : picker.Chosen()) files.emplace_back(node.Path(), node.Size);
      return files;
    };
    return h;
  }();
  return hooks;
}

// What the lists cannot do themselves: dialogs, messages and the shell.
void TMainForm::WireListHooks() {
  conv_.SetLauncherFactory(hooks_.converterLauncher);
  // Open Folder: what the desktop could not open is named with its place.
  list_.Hooks().openFolder = [this](const std::string& folder) {
    // The inner lambda copies `folder` because the opener may fail long after this call has
    // returned, when the caller's string no longer exists.
    platform::OpenWithDesktop(QUrl::fromLocalFile(QString::fromStdString(folder)), this,
                              WhenNotOpened("the folder " + folder, [folder] { return FolderNotOpenedText(folder); }));
  };
  list_.Hooks().selectFile = [this](const std::string& file) {
    platform::ShowInFileManager(
        file, this, WhenNotOpened("the folder of " + file, [file] {
          const QFileInfo info(QString::fromStdString(file));
          // The two-argument arg() replaces both places in one pass, so a file name that itself
          // contains "%2" is shown as it is and does not take in the folder.
          return tr("No program could show the file %1. It is in the folder\n%2").arg(info.fileName(), info.path());
        }));
  };
  // The converter list has no file-manager code of its own: files and folders alike go through the
  // download list's ShowInExplorer.
  conv_.Hooks().selectFile = [this](const std::string& file) { list_.ShowInExplorer(file); };
  conv_.Hooks().openFolder = [this](const std::string& folder) { list_.ShowInExplorer(folder); };
  conv_.Hooks().defaultOutputFolder = [] { return CurrentOutputFolder(); };
  conv_.Hooks().showProperties = [this](const TConverterRow& row) {
    const QFileInfo out(QString::fromStdU16String(std::u16string(FieldView(row.Job.OutputFile))));
    const QFileInfo src(QString::fromStdU16String(std::u16string(FieldView(row.Job.SourceFile))));
    // QFileInfo::path() leaves off the trailing slash, so it is added: /v/a.mp4 is passed as "/v/"
    // and "a.mp4".
    TFrmConverterPrompt prompt(out.path() + '/', out.fileName(), src.fileName());
    return prompt.ShowModal(this) == TFramedDialog::mrOk;
  };
  // An empty string lets the job go ahead. Otherwise the refusal's key picks the translated text,
  // and its detail takes the place of every "%s" in it.
  conv_.Hooks().checkBeforeSend = [](const TConverterRow& row) {
    const JobRefusal why = CheckJobBeforeSend(row, media::EncoderFormats());
    if (why.ok()) return QString();
    return Text(why.key).replace(QStringLiteral("%s"), QString::fromStdU16String(why.detail));
  };
  conv_.Hooks().refused = [this](const QString& text) {
    // The hook may be unset, and calling an empty std::function throws, hence the test.
    if (hooks_.notice) hooks_.notice(this, Text("Info_Title"), text);
  };
  // Said over the window, where the user started, deleted or renamed.
  list_.Hooks().refused = [this](const QString& text) {
    if (hooks_.notice) hooks_.notice(this, Text("Info_Title"), text);
  };
  // The result says only whether OK was pressed. Whether files go too is not returned: the dialog
  // has stored that under settings::DoDeleFiles by the time this returns.
  list_.Hooks().confirmDelete = [this] {
    TfrmDeleteConfirm dialog;
    return dialog.ShowModal(this) == TFramedDialog::mrOk;
  };
  list_.Hooks().showProperties = [this](const TDownloadNodeData& row) {
    TFrmDownloadProperty dialog(row);
    dialog.ShowModal(this);
  };
  list_.Hooks().message = [this](const QString& title, const QString& text, bool failure) {
    QMessageBox box(failure ? QMessageBox::Warning : QMessageBox::Information, title, text, QMessageBox::Ok, this);
    // Without this Qt guesses the format, and a name or path that looks like markup would be
    // rendered instead of shown literally.
    box.setTextFormat(Qt::PlainText);
    WidenForTitle(box);
    box.exec();
  };
}
