// A converter's progress report, sent from another thread as the pipe thread
// sends it, until its row is repainted, with 1,000 rows in the list. Goal:
// 20 ms; the figure is printed with its ratio to the goal.
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QTreeView>

#include <chrono>
#include <cstdio>
#include <thread>

#include "shell/conversion/ConverterList.h"
#include "tests/shell/ShellTestEnv.h"

using namespace std::chrono;

namespace {

class PaintCounter : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// Keeps the list's report channel so the benchmark can send on it.
class IdleLauncher : public IConverterLauncher {
 public:
  void Convert(const std::vector<TConvertElement>&) override {}
  void Pause() override {}
  void Resume() override {}
  void Stop() override {}
};

void BM_ReportToRowRepainted(benchmark::State& state) {
  TConverterList list;
  std::function<void(int, std::int32_t, std::int32_t)> report;
  list.SetLauncherFactory([&](auto r) {
    report = r;
    return std::make_unique<IdleLauncher>();
  });
  std::vector<TConverterRow> items(1000);
  for (TConverterRow& r : items) SetProfileName(r, u"MP4 Video (H.264)");
  list.AddConverterItems(items);
  QTreeView view;
  view.setModel(list.Model());
  view.setItemDelegate(new TConverterDelegate(list.Model(), &view));
  view.setRootIsDecorated(false);
  view.setUniformRowHeights(true);
  SetConverterColumnWidths(&view);
  view.resize(648, 500);
  view.show();
  shelltest::Pump(100);
  PaintCounter counter;
  view.viewport()->installEventFilter(&counter);
  const std::int32_t id = list.Model()->Row(0).Job.Id;
  double total = 0;
  int runs = 0, percent = 0;
  for (auto _ : state) {
    const int before = counter.paints;
    const int value = ++percent % 100;
    const auto start = steady_clock::now();
    std::thread([&] { report(kReportProgress, id, value); }).join();
    shelltest::PumpUntil([&] { return counter.paints > before; }, 2000);
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
  }
  if (runs)
    std::printf("report to its row repainted: %.2f ms (goal 20 ms, %.3f of the goal)\n", total / runs,
                total / runs / 20);
}
BENCHMARK(BM_ReportToRowRepainted)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  shelltest::App();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
