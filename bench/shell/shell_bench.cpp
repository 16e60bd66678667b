// Start-up to the main window shown (beyond the one-second splash), loading
// and sorting 1,000 tasks, and one status until its row is repainted.
// Goals: 300 ms, 200 ms and 20 ms; each figure is printed with its ratio to
// the goal.
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QPainter>

#include <signal.h>
#include <cstdio>
#include <numeric>

#include "common/Records.h"
#include "core/TaskManager.h"
#include "shell/downloads/DownloadList.h"
#include "shell/downloads/DownloadView.h"
#include "tests/shell/ProgramRun.h"
#include "tests/shell/ShellTestEnv.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

void Report(const char* what, double ms, double goal) {
  std::printf("%s: %.1f ms (goal %.0f ms, %.2f of the goal)\n", what, ms, goal, ms / goal);
}

// The log's own time stamps: start of the first line to the shown line.
double LogMillis(const std::string& line) {
  // "YYYY-MM-DD HH:MM:SS.mmm [pid] text"
  const int h = std::stoi(line.substr(11, 2)), m = std::stoi(line.substr(14, 2));
  const double s = std::stod(line.substr(17, 6));
  return (h * 3600 + m * 60) * 1000.0 + s * 1000.0;
}

// The log line holding `text`.
std::string LineWith(const std::string& log, const std::string& text) {
  const auto at = log.find(text);
  if (at == std::string::npos) return {};
  const auto start = log.rfind('\n', at);
  return log.substr(start == std::string::npos ? 0 : start + 1);
}

void BM_StartToMainWindowShown(benchmark::State& state) {
  shelltest::ProgramTree tree;
  double total = 0, own = 0;
  int runs = 0;
  for (auto _ : state) {
    fs::remove(tree.Bin() / "Quarrow.log");
    const auto start = steady_clock::now();
    auto child = tree.Start();
    if (!child || !tree.WaitForLog("Main Form Shown", 30000)) {
      state.SkipWithError("Quarrow did not start");
      break;
    }
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count() - 1000.0;
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
    // The program's own part, from its log: everything from its first line
    // on, less the splash's second (the shared libraries load before it).
    const std::string log = tree.Log();
    own += LogMillis(LineWith(log, "Main Form Shown")) - LogMillis(LineWith(log, "CreateMutex")) - 1000.0;
    ::kill(child->pid(), SIGTERM);
    child->waitOrKill(20s);
  }
  if (runs) {
    Report("start to main window shown, beyond the splash (whole process)", total / runs, 300);
    Report("  of it the program's own work after its libraries loaded", own / runs, 300);
  }
}
// The same libraries loaded by a program that does nothing else.
void BM_LibrariesOnly(benchmark::State& state) {
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    platform::SpawnOptions o;
    o.program = QW_LIBRARIES_ONLY;
    const auto start = steady_clock::now();
    auto child = platform::Spawn(o);
    if (!child || !child->waitFor(30s)) {
      state.SkipWithError("the library-only program did not run");
      break;
    }
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
  }
  if (runs) std::printf("  the same shared libraries loaded by an empty program: %.1f ms\n", total / runs);
}
BENCHMARK(BM_LibrariesOnly)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_StartToMainWindowShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

struct ListBench {
  shelltest::AppFolder env;
  std::unique_ptr<TTaskManager> tm;
  TDownloadList list;

  explicit ListBench(int tasks) {
    {
      TXMLTaskList xml(env.Folder());
      for (int i = 0; i < tasks; ++i) {
        auto rec = MakeZeroed<TTaskRecord>();
        char id[40];
        std::snprintf(id, sizeof id, "{%08X-0000-4000-8000-000000000000}", i);
        SetField(rec.ID, id);
        const fs::path file = env.Downloads() / ("Video " + std::to_string((i * 7919) % tasks) + ".flv");
        shelltest::WriteFile(file, "");
        taskrec::SetFileName(rec, file.string());
        rec.bFinished = i % 3 == 0;
        SetField(rec.report.szUrl, "/v/clip" + std::to_string(i) + ".flv");
        xml.Add(rec);
      }
      xml.SaveAndReload();
    }
    tm = std::make_unique<TTaskManager>(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
    list.Attach(tm.get());
  }
  ~ListBench() { list.Attach(nullptr); }
};

void BM_Load1000TasksAndSort(benchmark::State& state) {
  ListBench b(1000);
  double total = 0;
  int runs = 0;
  for (auto _ : state) {
    b.list.Model()->BeginBatch();
    b.list.Model()->RemoveRows([&] {
      std::vector<int> all(b.list.Model()->Rows().size());
      std::iota(all.begin(), all.end(), 0);
      return all;
    }());
    b.list.Model()->EndBatch();
    const auto start = steady_clock::now();
    b.list.WMLoadTaskList();
    b.list.HeaderClick(dcFile);  // and once more by name
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
  }
  if (b.list.Model()->rowCount() != 1000) state.SkipWithError("not every task was loaded");
  if (runs) Report("1000 tasks loaded and sorted", total / runs, 200);
}
BENCHMARK(BM_Load1000TasksAndSort)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// Counts the view's paints.
class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

void BM_StatusToRowRepainted(benchmark::State& state) {
  ListBench b(1000);
  b.list.WMLoadTaskList();
  TDownloadView view(&b.list);
  view.resize(648, 500);
  view.show();
  shelltest::Pump(100);
  PaintCounter counter;
  view.viewport()->installEventFilter(&counter);
  const std::string id = taskrec::TrimmedId(b.list.Model()->Row(2).Task);
  b.list.Model()->Change(2, [](TDownloadNodeData& r) { r.State = dscDownloading; });
  const int loadsBefore = b.list.Model()->ThumbnailLoads();
  double total = 0;
  int runs = 0, percent = 0;
  for (auto _ : state) {
    TDownloadStatus st = taskrec::MakeStatus(id, dscDownloading);
    st.percent = ++percent % 100;
    st.speed = 1000 + percent;
    const int before = counter.paints;
    const auto start = steady_clock::now();
    b.list.TaskManagerStatus(st);
    shelltest::PumpUntil([&] { return counter.paints > before; }, 2000);
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
  }
  if (b.list.Model()->ThumbnailLoads() != loadsBefore) state.SkipWithError("a repaint read a picture from disk");
  if (runs) Report("status to its row repainted", total / runs, 20);
}
BENCHMARK(BM_StatusToRowRepainted)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QW_BIN_DIR", QW_BIN_DIR, 0);
  shelltest::App();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
