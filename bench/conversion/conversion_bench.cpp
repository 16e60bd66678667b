// Two figures of the conversion front-end, each printed with its ratio:
//  1. opening the conversion options dialog's data with 1,000 user profiles
//     (the store loaded, the format list and the items' jobs built), against
//     its 100 ms budget;
//  2. a job's start to its job list delivered to the real converter, against
//     a bare start and end of the same program in the same run (10 ms budget
//     for the difference).
#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/ConverterCommandLine.h"
#include "common/WideFileUtils.h"
#include "conversion/ConversionDialogRules.h"
#include "conversion/ConversionJob.h"
#include "conversion/ConverterLauncher.h"
#include "outside/media/EncoderFormats.h"
#include "platform/Process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string UserProfile(int id) {
  return "<FormatInfo ID=\"" + std::to_string(id) +
         "\" Format=\".mp4\" FourCC=\"mp4 \"><Resolution>320*240,640*480</Resolution><VideoBitrate>800 "
         "kbps</VideoBitrate><AudioBitrate>128 kbps</AudioBitrate><FrameRate>25 fps,29.97 fps</FrameRate>"
         "<Description>Profile " +
         std::to_string(id) +
         " ( *.mp4)</Description><SampleRate>44100 Hz</SampleRate><Channel>2 Channels Stereo</Channel>"
         "<AudioEnclist></AudioEnclist><VideoEnclist></VideoEnclist><EncParam><Width>640</Width><Height>480</Height>"
         "<VideoBitrate>800000</VideoBitrate><FrameRate>25000</FrameRate><SampleRate>44100</SampleRate>"
         "<AudioBitrate>128000</AudioBitrate><Channels>2</Channels><Interpolation>0</Interpolation>"
         "<ResizeStyle>0</ResizeStyle><Zoom>0</Zoom><VFourcc>0</VFourcc><AFourcc>0</AFourcc><Norm>0</Norm>"
         "<AudioEncoder></AudioEncoder><VideoEncoder></VideoEncoder></EncParam></FormatInfo>";
}

void OptionsDialogData(const fs::path& dir) {
  fs::create_directories(dir / "Profiles");
  fs::copy_file(QW_SOURCE_DIR "/data/Format.dat", dir / "Format.dat", fs::copy_options::overwrite_existing);
  {
    std::ofstream out(dir / "Profiles" / "UserFormat.Xml");
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Product>\n";
    for (int id = 9000; id < 10000; ++id) out << UserProfile(id) << "\n";
    out << "</Product>\n";
  }
  TDownloadNodeData row;
  taskrec::SetFileName(row.Task, (dir / "clip.flv").string());
  const std::vector<TDownloadNodeData> rows(10, row);
  const EncoderFormatTable& table = media::EncoderFormats();  // built once per run, as in Quarrow
  std::vector<double> runs;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = Clock::now();
    TXMLProductionFormat store(dir.string() + "/");
    auto lines = BuildFormatLines(store, table, kDialogUserSeparator, false, nullptr);
    TConverterArray items = MakeConverterArray(rows);
    ApplyFormatToItems(store, table, lines.at(0).id, u"/tmp/qw-bench-out", items);
    runs.push_back(Ms(Clock::now() - t0));
    if (store.UserCount() != 1000 || lines.size() < 1000) std::printf("unexpected list: %zu\n", lines.size());
  }
  const double median = Median(runs);
  std::printf("options dialog data, 1000 user profiles: median %.2f ms; budget 100 ms; ratio %.3f\n", median,
              median / 100.0);
}

void JobListDelivery(const fs::path& dir, const std::string& program, const char* name) {
  std::vector<double> bare, job;
  for (int i = 0; i < 15; ++i) {
    // A bare start and end of the same program (too few arguments end it at once).
    platform::SpawnOptions o;
    o.program = program;
    o.stdoutToNull = o.stderrToNull = true;
    const auto t0 = Clock::now();
    auto c = platform::Spawn(o);
    if (!c || !c->waitFor(std::chrono::seconds(10))) return;
    bare.push_back(Ms(Clock::now() - t0));

    TConsoleConverter launcher(nullptr, program);
    bool done = false;
    QObject::connect(&launcher, &TFormConverter::report, [&](int code, int, int) { done |= code == kReportAllDone; });
    TConvertElement e = MakeZeroed<TConvertElement>();
    e.Id = 1;
    WideStrPCopy(e.SourceFile, Utf8ToWide((dir / "missing.flv").string()));
    WideStrPCopy(e.OutputFile, Utf8ToWide((dir / "out.mp4").string()));
    e.EncodeParam.OutputFourCC = StringToFourCC("mp4 ");
    const auto t1 = Clock::now();
    launcher.Convert({e});
    // The list goes out on the pipe thread: wait without taking a core from the child.
    while (!launcher.jobsOut() && Clock::now() - t1 < std::chrono::seconds(10))
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    job.push_back(Ms(Clock::now() - t1));
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done && Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  const double b = Median(bare), j = Median(job);
  std::printf(
      "%s: job start to job list delivered: median %.2f ms; bare start of the same program %.2f ms; "
      "difference %.2f ms (budget 10 ms); ratio %.2f\n",
      name, j, b, j - b, j / b);
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "qw-conversion-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path dir(tmpl);
  OptionsDialogData(dir);
  // The small stand-in shows the launcher's own share; the real converter
  // adds its own start-up work between its start and its READY.
  if (fs::exists(FAKE_CONVERTER)) JobListDelivery(dir, FAKE_CONVERTER, "stand-in converter");
  JobListDelivery(dir, ConverterProgramPath(QW_BIN_DIR), "real converter");
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all("/tmp/qw-bench-out", ec);
  return 0;
}
