// Renders the main window with a few downloads and conversions, its dialogs
// and the settings dialog into PNG files, for a developer to look at:
//   screenshots <folder>
// Offscreen when no display is set, else on the display (Xvfb as well).
// A tool, not a test: nothing here is checked.
#include <QApplication>
#include <QItemSelectionModel>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/Records.h"
#include "core/SettingsKeys.h"
#include "shell/conversion/ConverterPrompt.h"
#include "shell/main/MainForm.h"
#include "shell/main/SmallDialogs.h"
#include "shell/settings/SysSetting.h"
#include "tests/shell/ShellTestEnv.h"

namespace {

namespace fs = std::filesystem;

// Draws the widget into a picture and reports the outcome; a failure is returned to the caller and
// does not stop the run.
bool Save(QWidget& w, const fs::path& file) {
  const bool saved = w.grab().save(QString::fromStdString(file.string()), "PNG");
  std::printf("%s %s\n", saved ? "wrote" : "could not write", file.c_str());
  return saved;
}

// The download page with a row in each state, the converter page, and the
// dialogs beside them.
bool MainWindow(const shelltest::AppFolder& env, const fs::path& out) {
  // Set before the form is constructed, so they are already in place when it starts up.
  PZSetConfigInt(settings::DowmloadCount, 2);
  PZSetConfigInt(settings::AutoSniffer, 1);
  TMainForm form;
  TDownloadList& list = form.DownloadList();
  struct Task {
    const char* name;
    const char* source;
    int state;
    int percent;
    int speed;
    std::int64_t size;
    bool live;
  };
  // An empty source means no thumbnail. The live row has size and percent 0, as its total is not
  // known.
  const Task tasks[] = {
      {"Video12_16_26 09_41_07.flv", "testsrc", dscDownloading, 46, 356000, 48'300'000, false},
      {"Video12_16_26 09_44_51.flv", "smptebars", dscDownloading, 0, 91000, 0, true},
      {"Video12_16_26 09_45_30.flv", "mandelbrot", dscWaiting, 0, 0, 0, false},
      {"Audio12_16_26 08_02_13.mp3", "", dscPaused, 0, 0, 7'340'000, false},
      {"Video12_16_26 07_58_02.flv", "rgbtestsrc", dscFinished, 100, 0, 132'600'000, false},
  };
  int n = 0;
  for (const Task& t : tasks) {
    auto rec = MakeZeroed<TTaskRecord>();
    // The counter fills the last digit of the first group, giving {6A1F3C20-...} to
    // {6A1F3C24-...}. The ID must be unique, as it names the thumbnail file and finds the row
    // again; one digit is enough for ten rows.
    const std::string id = "{6A1F3C2" + std::to_string(n++) + "-4B7D-4E21-9C3A-7F0D2B5E8A1C}";
    SetField(rec.ID, id);
    taskrec::SetFileName(rec, (env.Downloads() / t.name).string());
    rec.TotalSize = t.size;
    rec.bFinished = t.state == dscFinished;
    if (*t.source) {
      // Draws a single frame from one of ffmpeg's built-in test sources. The quotes keep the shell
      // from interpreting the braces of the ID or a space in the path. If ffmpeg fails, the run
      // goes on.
      const std::string cmd = std::string("ffmpeg -nostdin -loglevel error -y -f lavfi -i ") + t.source +
                              "=size=320x180 -frames:v 1 '" + (env.App() / "Thumbnail" / (id + ".jpg")).string() + "'";
      if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "no thumbnail for %s (ffmpeg failed)\n", t.name);
    }
    list.TaskManagerTaskLoaded(t.name, rec);
    // The row is looked up by ID, so nothing depends on where the list put it. Percent, speed and
    // the live mark are not set in the record and are filled in here.
    const int row = list.Model()->FindById(id);
    list.Model()->Change(row, [&](TDownloadRow& d) {
      d.State = t.state;
      d.Percent = t.percent;
      d.Speed = t.speed;
      d.IsLive = t.live;
      d.HasThumbnail = *t.source != 0;
    });
  }
  // From here on row numbers follow the sorted order, not the order of the table above; the
  // selection, the converter rows and the properties dialog use them.
  list.SortDownloads();
  form.show();
  // Calls the timer's handler directly, so the picture need not wait for the timer to fire.
  form.Timer1Timer();
  // Lets Qt work through its pending events, so that layout and painting are done before the grab.
  shelltest::Pump(200);
  list.Selection()->select(list.Model()->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
  shelltest::Pump(200);
  bool ok = Save(form, out / "main.png");
  // Converter rows in each state, made from the download rows.
  const std::pair<std::uint8_t, const char*> conv[] = {{cisDone, "MP4 Video (H.264)"},
                                                       {cisConverting, "iPod Video (*.mp4)"},
                                                       {cisPaused, "3GP Phone Video (*.3gp)"},
                                                       {cisWaiting, "MP3 Audio"},
                                                       {cisFailed, "AVI Video (MPEG-4)"}};
  // The count must fit both the conv table and the five download rows, since NodeData is asked for
  // the same index.
  for (int i = 0; i < 5; ++i) {
    TConverterRow r;
    r.State = conv[i].first;
    r.Progress = 4650;
    SetProfileName(r, QString(conv[i].second).toStdU16String());
    r.Download = list.NodeData(i);
    const std::u16string outPath = u"/home/user/Documents/Quarrow/Output/clip" + std::u16string(1, u'0' + i) + u".mp4";
    std::copy(outPath.begin(), outPath.end(), r.Job.OutputFile);
    form.ConverterList().Model()->Append(r);
  }
  form.act_OpenConverterPageExecute();
  form.ConverterList().Selection()->select(form.ConverterList().Model()->index(1, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
  shelltest::Pump(100);
  // &= does not short-circuit, so the later pictures are still written after one has failed.
  ok &= Save(form, out / "main-converter.png");
  TFrmConverterPrompt prompt("/home/user/Documents/Quarrow/Output/a rather long folder name that wraps/", "clip1.mp4",
                             "Video12_16_26 09_41_07.flv");
  // The dialogs are opened with show(), which returns at once, so one wait serves the four of
  // them.
  prompt.show();
  TfrmDeleteConfirm del;
  del.show();
  TFrmCloseAction closing;
  closing.show();
  TFrmDownloadProperty props(list.NodeData(0));
  props.show();
  shelltest::Pump(100);
  ok &= Save(prompt, out / "main-convprops.png");
  ok &= Save(del, out / "main-delete.png");
  ok &= Save(closing, out / "main-close.png");
  ok &= Save(props, out / "main-properties.png");
  // Called while the form, its lists and the app folder still exist; they go away when this
  // function and then its caller's block end.
  form.Teardown();
  return ok;
}

// Both pages of the settings dialog.
bool Settings(const fs::path& out) {
  TFrmSysSetting d;
  d.show();
  shelltest::Pump(150);
  bool ok = Save(d, out / "settings.png");
  // The second page needs its own wait, as it has not been laid out before it becomes current.
  d.SysSetPage->setCurrentWidget(d.TabPrompt);
  shelltest::Pump(150);
  ok &= Save(d, out / "settings-prompt.png");
  return ok;
}

}  // namespace

// Returns 0 when the pictures were written, 1 when one could not be, and 2 for a wrong call.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder for the PNG files>\n", argv[0]);
    return 2;
  }
  // The final 0 keeps a value already in the environment, so the caller can choose another folder.
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  // Qt picks its platform when the application object is created, so this has to come first. A
  // QT_QPA_PLATFORM set by the caller wins.
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const fs::path out = fs::absolute(argv[1]);
  std::error_code ec;
  fs::create_directories(out, ec);
  bool ok;
  {
    // Each part gets its own app folder, and the block ends the first before the second is made,
    // so settings from the main window do not carry over.
    shelltest::AppFolder env;
    ok = MainWindow(env, out);
  }
  {
    shelltest::AppFolder env;
    ok &= Settings(out);
  }
  return ok ? 0 : 1;
}
