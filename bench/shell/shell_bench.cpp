// Start-up to the main window shown (beyond the one-second splash), loading
// and sorting tasks, and one status until its row is repainted. Goals: 300 ms,
// 30 ms a thousand tasks (300 ms at 10,000) and 20 ms; each figure is printed
// with its ratio to the goal. With 1,000 and 10,000 tasks: the real program's
// list loaded, the program idle after its main window (goal 1 s at 10,000),
// its CPU from start to idle (goal 1 s at 10,000) and its memory above the
// same program with an empty list (goal 1 KB a task); and deleting every row
// (goal 1 s at 10,000, the window's thread never held over 100 ms). With
// 10,000 finished tasks: the program's memory 4 s after its main window
// (goal under 10 MB above an empty list, with one task edited by hand too),
// its heap's peak under heaptrack,
// and the first saves after the load (goal: the thread held under 100 ms).
// With 100,000 tasks: the list loaded, a change saved and loaded again.
#include <benchmark/benchmark.h>

#include <QEvent>
#include <QPainter>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numeric>
#include <optional>
#include <sstream>
#include <thread>

#include "common/Records.h"
#include "common/WideFileUtils.h"
#include "core/SettingsKeys.h"
#include "core/TaskManager.h"
#include "outside/log/PZLog.h"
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

// How the tasks of a written list look.
struct TaskShape {
  bool shuffled = false;     // names out of the list's order
  bool allFinished = false;  // else a third of them
  bool full = false;         // every field a sniffed HTTP task fills, as a user's list holds them
  bool handEdit = false;     // the middle task given a child of the user's own, laid out by hand
};

// The user's own child, on lines of its own, at the end of the middle task
// of the UTF-16 list the program wrote.
void EditMiddleTaskByHand(const fs::path& list, int tasks) {
  const std::string bytes = testsupport::ReadFile(list);
  std::u16string wide;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
    wide.push_back(
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8));
  std::string text = WideToUtf8(wide);
  std::size_t at = 0;
  for (int i = 0; i <= tasks / 2 && at != std::string::npos; ++i) at = text.find("\n\t</TaskNode>", at + 1);
  if (at == std::string::npos) return;
  text.insert(at, "\n\t\t<Note by=\"me\">\n\t\t\t<Seen>yes</Seen>\n\t\t</Note>");
  std::string out = "\xFF\xFE";
  for (const char16_t u : Utf8ToWide(text)) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  }
  shelltest::WriteFile(list, out);
}

// A task list of `tasks` tasks in `folder`, each with an empty file in `files`.
void WriteTasks(const std::string& folder, const fs::path& files, int tasks, TaskShape shape) {
  TXMLTaskList xml(folder);
  xml.HoldSaves();
  for (int i = 0; i < tasks; ++i) {
    auto rec = MakeZeroed<TTaskRecord>();
    char id[40];
    std::snprintf(id, sizeof id, "{%08X-0000-4000-8000-000000000000}", i);
    SetField(rec.ID, id);
    const fs::path file = files / ("Video " + std::to_string(shape.shuffled ? (i * 7919) % tasks : i) + ".flv");
    shelltest::WriteFile(file, "");
    taskrec::SetFileName(rec, file.string());
    rec.bFinished = shape.allFinished || i % 3 == 0;
    SetField(rec.report.szUrl, "/v/clip" + std::to_string(i) + ".flv");
    if (shape.full) {
      SetField(rec.report.szFileExt, ".flv");
      SetField(rec.report.szProtocol, "HTTP");
      SetField(rec.report.szHost, "media.example.com");
      SetField(rec.report.szUrl, "/videos/" + std::to_string(i) + "/clip.flv?token=abcdef0123456789");
      SetField(rec.report.szReferer, "http://www.example.com/watch?v=" + std::to_string(i));
      SetField(rec.report.szUserAgent, "Mozilla/5.0 (X11; Linux x86_64)");
      rec.TotalSize = 123456789;
    }
    xml.Add(rec);
  }
  xml.ReleaseSaves();
  if (shape.handEdit) EditMiddleTaskByHand(folder + "TaskList.xml", tasks);
}
void WriteTasks(const std::string& folder, const fs::path& files, int tasks, bool shuffled) {
  WriteTasks(folder, files, tasks, TaskShape{.shuffled = shuffled});
}

struct ListBench {
  shelltest::AppFolder env;
  std::unique_ptr<TTaskManager> tm;
  TDownloadList list;

  explicit ListBench(int tasks, TaskShape shape = TaskShape{.shuffled = true}) {
    WriteTasks(env.Folder(), env.Downloads(), tasks, shape);
    tm = std::make_unique<TTaskManager>(env.Downloads().string() + "/", env.Folder() + "Thumbnail/");
    list.Attach(tm.get());
  }
  ~ListBench() { list.Attach(nullptr); }
};

// Heap bytes in use, large blocks included (the allocator's own count).
double HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

void BM_LoadTasksAndSort(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  ListBench b(tasks);
  double total = 0, heap = 0;
  int runs = 0;
  for (auto _ : state) {
    b.list.Model()->Clear();
    const double before = HeapInUse();
    const auto start = steady_clock::now();
    b.list.WMLoadTaskList();
    b.list.HeaderClick(dcFile);  // and once more by name
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    // The first load starts from no rows at all; later ones reuse the row array.
    if (runs == 0) heap = HeapInUse() - before;
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    ++runs;
  }
  if (b.list.Model()->rowCount() != tasks) state.SkipWithError("not every task was loaded");
  if (runs) {
    Report((std::to_string(tasks) + " tasks loaded and sorted").c_str(), total / runs, tasks * 0.03);
    std::printf("  the list's rows hold %.0f bytes a task\n", heap / tasks);
  }
}
BENCHMARK(BM_LoadTasksAndSort)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Fields of /proc/<pid>/stat, counted from 1.
std::vector<long long> StatFields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::vector<long long> fields(3, 0);  // pid, name and state are not numbers here
  for (std::string field; fields.size() <= 15 && rest >> field;)
    fields.push_back(field.find_first_not_of("-0123456789") == std::string::npos ? std::stoll(field) : 0);
  return fields;
}

// CPU ticks (user and system) of a process so far.
long long CpuTicks(pid_t pid) {
  const std::vector<long long> f = StatFields(pid);
  return f.size() > 15 ? f[14] + f[15] : -1;
}

// Pages the process touched for the first time so far (minor faults): each
// one costs the kernel a fault, the larger part of a start-up's CPU.
long long MinorFaults(pid_t pid) {
  const std::vector<long long> f = StatFields(pid);
  return f.size() > 10 ? f[10] : -1;
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM").
double StatusKb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return -1;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Starts the program on a fresh log and waits for its main window and then
// its list; `shown` is when the window was seen. Empty (with the error said)
// when either never came.
std::optional<platform::ChildProcess> StartToListLoaded(const shelltest::ProgramTree& tree, benchmark::State& state,
                                                        steady_clock::time_point& shown) {
  fs::remove(tree.Bin() / "Quarrow.log");
  auto child = tree.Start();
  if (!child || !tree.WaitForLog("Main Form Shown", 60000)) {
    state.SkipWithError("Quarrow did not start");
    return std::nullopt;
  }
  shown = steady_clock::now();
  // The list is loaded by the main window's one-second timer.
  if (!tree.WaitForLog("Task list loaded", 60000)) {
    state.SkipWithError("the list was not loaded");
    return std::nullopt;
  }
  return child;
}

// The program's figures with an empty list, which the others are measured above.
struct ProgramFigures {
  double cpuSeconds = 0, rssKb = 0, peakKb = 0, faults = 0;
};
ProgramFigures gEmptyList;

// The real program with `tasks` tasks in its list: from "Main Form Shown"
// to its list loaded (its log; the main window starts the load from a
// one-second timer made with the window), and to the first 100 ms in which
// it used no CPU at all (idle); its CPU from start to idle and its memory
// when idle and at its peak, median of 3. With 0 tasks: the figures the
// others are measured above.
void BM_ProgramListLoadAfterMainWindow(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  shelltest::ProgramTree tree;
  const fs::path files = tree.Bin().parent_path() / "files";
  fs::create_directories(files);
  WriteTasks(tree.Bin().string() + "/", files, tasks, false);
  std::vector<double> loaded, idle, load, cpu, rss, peak, faults;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (auto _ : state) {
    steady_clock::time_point shown;
    auto child = StartToListLoaded(tree, state, shown);
    if (!child) break;
    // Idle: no CPU tick in five samples 20 ms apart.
    long long last = CpuTicks(child->pid());
    auto quietSince = steady_clock::now();
    int quiet = 0;
    while (quiet < 5 && steady_clock::now() - shown < 60s) {
      std::this_thread::sleep_for(20ms);
      const long long now = CpuTicks(child->pid());
      if (now != last) {
        quiet = 0;
        last = now;
        quietSince = steady_clock::now();
      } else {
        ++quiet;
      }
    }
    cpu.push_back(static_cast<double>(last) / tick);
    faults.push_back(static_cast<double>(MinorFaults(child->pid())));
    rss.push_back(StatusKb(child->pid(), "VmRSS"));
    peak.push_back(StatusKb(child->pid(), "VmHWM"));
    const std::string log = tree.Log();
    const std::string line = LineWith(log, "Task list loaded");
    if (line.empty()) {
      state.SkipWithError("the list was not loaded");
      break;
    }
    loaded.push_back(LogMillis(line) - LogMillis(LineWith(log, "Main Form Shown")));
    const auto in = line.find(" tasks in ");
    load.push_back(in == std::string::npos ? -1 : std::stod(line.substr(in + 10)));
    const double ms = duration<double, std::milli>(quietSince - shown).count();
    idle.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    ::kill(child->pid(), SIGTERM);
    child->waitOrKill(20s);
  }
  if (idle.empty()) return;
  const ProgramFigures f{Median(cpu), Median(rss), Median(peak), Median(faults)};
  if (tasks == 0) {
    gEmptyList = f;
    std::printf(
        "empty list: idle %.0f ms after the main window; CPU from start to idle %.2f s (%.0f page faults); "
        "memory %.1f MB, peak %.1f MB\n",
        Median(idle), f.cpuSeconds, f.faults, f.rssKb / 1024, f.peakKb / 1024);
    return;
  }
  std::printf("%d tasks: list loaded %.0f ms after the main window; idle after %.0f ms (goal 1000 ms, %.2f of it)\n",
              tasks, Median(loaded), Median(idle), Median(idle) / 1000.0);
  std::printf("  of it, the load itself (its log line): %.0f ms (goal 300 ms at 10,000)\n", Median(load));
  std::printf(
      "  CPU from start to idle: %.2f s (goal 1 s at 10,000; %.2f s above an empty list); page faults: %.1f a "
      "task above an empty list\n",
      f.cpuSeconds, f.cpuSeconds - gEmptyList.cpuSeconds, (f.faults - gEmptyList.faults) / tasks);
  if (gEmptyList.rssKb > 0)
    std::printf("  memory %.1f MB, peak %.1f MB: above an empty list %.2f KB a task, peak %.2f KB a task (goal 1 KB)\n",
                f.rssKb / 1024, f.peakKb / 1024, (f.rssKb - gEmptyList.rssKb) / tasks,
                (f.peakKb - gEmptyList.peakKb) / tasks);
}
BENCHMARK(BM_ProgramListLoadAfterMainWindow)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The real program's memory 4 s after its main window (its list loaded
// 1 s after it), with every task finished: held (VmRSS) and at its peak
// (VmHWM), median of 3. Goal: under 10 MB above an empty list at 10,000.
ProgramFigures gEmptyAfterWindow;
void BM_ProgramMemoryAfterWindow(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  const bool handEdit = state.range(1) != 0;
  shelltest::ProgramTree tree;
  const fs::path files = tree.Bin().parent_path() / "files";
  fs::create_directories(files);
  WriteTasks(tree.Bin().string() + "/", files, tasks,
             TaskShape{.allFinished = true, .full = true, .handEdit = handEdit});
  std::vector<double> rss, peak;
  for (auto _ : state) {
    steady_clock::time_point shown;
    auto child = StartToListLoaded(tree, state, shown);
    if (!child) break;
    std::this_thread::sleep_until(shown + 4s);
    rss.push_back(StatusKb(child->pid(), "VmRSS"));
    peak.push_back(StatusKb(child->pid(), "VmHWM"));
    state.SetIterationTime(duration<double>(steady_clock::now() - shown).count());
    ::kill(child->pid(), SIGTERM);
    child->waitOrKill(20s);
  }
  if (rss.empty()) return;
  const ProgramFigures f{0, Median(rss), Median(peak), 0};
  if (tasks == 0) {
    gEmptyAfterWindow = f;
    std::printf("empty list, 4 s after the main window: memory %.1f MB, peak %.1f MB\n", f.rssKb / 1024,
                f.peakKb / 1024);
    return;
  }
  const double above = f.rssKb - gEmptyAfterWindow.rssKb;
  std::printf(
      "%d finished tasks%s, 4 s after the main window: memory %.1f MB, peak %.1f MB; above an empty list %.1f MB "
      "(goal under 10 MB at 10,000, %.2f of it), %.2f KB a task; peak above %.1f MB\n",
      tasks, handEdit ? ", one edited by hand" : "", f.rssKb / 1024, f.peakKb / 1024, above / 1024,
      above / 1024 / 10 * 10000 / tasks, above / tasks, (f.peakKb - gEmptyAfterWindow.peakKb) / 1024);
}
// Tasks, and whether one of them was edited by hand.
BENCHMARK(BM_ProgramMemoryAfterWindow)
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The real program with 100,000 finished tasks in its own form (about 150 MB
// of UTF-16): the first start loads them, and its purge saves a change (one
// task's file is gone); the second start loads what was saved. Each start's
// load, its memory 4 s after the main window, and the file after it.
void BM_ProgramHundredThousandTasks(benchmark::State& state) {
  constexpr int kTasks = 100'000;
  shelltest::ProgramTree tree;
  const fs::path files = tree.Bin().parent_path() / "files";
  fs::create_directories(files);
  WriteTasks(tree.Bin().string() + "/", files, kTasks, TaskShape{.allFinished = true, .full = true});
  const fs::path list = tree.Bin() / "TaskList.xml";
  if (!fs::exists(list)) {
    state.SkipWithError("the tasks were not saved");
    return;
  }
  std::printf("%d tasks written: TaskList.xml %.1f MB\n", kTasks, static_cast<double>(fs::file_size(list)) / 1e6);
  fs::remove(files / "Video 0.flv");
  for (auto _ : state) {
    for (const char* start : {"first", "second"}) {
      steady_clock::time_point shown;
      auto child = StartToListLoaded(tree, state, shown);
      if (!child) return;
      std::this_thread::sleep_until(shown + 4s);
      const double rss = StatusKb(child->pid(), "VmRSS"), peak = StatusKb(child->pid(), "VmHWM");
      state.SetIterationTime(duration<double>(steady_clock::now() - shown).count());
      ::kill(child->pid(), SIGTERM);
      child->waitOrKill(60s);
      const std::string log = tree.Log();
      std::string loaded = LineWith(log, "Task list loaded");
      loaded = loaded.substr(0, loaded.find('\n'));
      const int onDisk = TXMLTaskList(tree.Bin().string() + "/").Count();
      std::printf(
          "%s start: %s; memory 4 s after the main window %.1f MB, peak %.1f MB; the file then %.1f MB, %d tasks\n",
          start, loaded.substr(std::min(loaded.find("Task list loaded"), loaded.size())).c_str(), rss / 1024,
          peak / 1024, static_cast<double>(fs::file_size(list)) / 1e6, onDisk);
      if (const std::string failed = LineWith(log, "TaskList.xml not saved"); !failed.empty())
        std::printf("  %s", failed.substr(0, failed.find('\n') + 1).c_str());
      if (loaded.find(": " + std::to_string(kTasks - 1) + " tasks") == std::string::npos || onDisk != kTasks - 1) {
        state.SkipWithError("the list was not loaded whole, or the change was not saved");
        return;
      }
    }
  }
}
BENCHMARK(BM_ProgramHundredThousandTasks)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The direct children of a process.
std::vector<pid_t> Children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; f >> c;) out.push_back(c);
  return out;
}

// The same run under heaptrack: the peak of the heap from start to 4 s after
// the main window, as heaptrack_print tells it. Skipped without heaptrack.
double gEmptyHeapPeakMb = 0;
void BM_ProgramHeapPeak(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  if (std::system("command -v heaptrack >/dev/null && command -v heaptrack_print >/dev/null") != 0) {
    state.SkipWithError("heaptrack is not installed");
    return;
  }
  shelltest::ProgramTree tree;
  const fs::path files = tree.Bin().parent_path() / "files";
  fs::create_directories(files);
  WriteTasks(tree.Bin().string() + "/", files, tasks, TaskShape{.allFinished = true, .full = true});
  const fs::path runtime = tree.Root() / "run", out = tree.Root() / "heap";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  double peakMb = -1;
  for (auto _ : state) {
    fs::remove(tree.Bin() / "Quarrow.log");
    platform::SpawnOptions o;
    o.program = "/usr/bin/env";
    o.args = shelltest::EnvArgs({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen", "QW_APP_FOLDER_FOR_TESTING",
                                 "HOME=" + (tree.Root() / "home").string(), "XDG_RUNTIME_DIR=" + runtime.string()},
                                {"heaptrack", "-o", out.string(), (tree.Bin() / "Quarrow").string()});
    o.stdoutToNull = true;
    o.stderrToNull = true;
    auto wrapper = platform::Spawn(o);
    if (!wrapper || !tree.WaitForLog("Main Form Shown", 120000)) {
      state.SkipWithError("Quarrow did not start under heaptrack");
      break;
    }
    const auto shown = steady_clock::now();
    tree.WaitForLog("Task list loaded", 120000);
    std::this_thread::sleep_until(shown + 4s);
    // The program is the wrapper's child that runs Quarrow.
    for (const pid_t c : Children(wrapper->pid())) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec).filename() == "Quarrow") ::kill(c, SIGTERM);
    }
    wrapper->waitOrKill(60s);
    state.SetIterationTime(duration<double>(steady_clock::now() - shown).count());
    for (const auto& e : fs::directory_iterator(tree.Root())) {
      const std::string name = e.path().filename();
      if (name.rfind("heap", 0) != 0 || name == "heap") continue;
      const std::string command = "heaptrack_print -f '" + e.path().string() + "' 2>/dev/null";
      if (FILE* p = ::popen(command.c_str(), "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, p)) {
          const std::string_view l(line);
          constexpr std::string_view kPeak = "peak heap memory consumption: ";
          if (l.rfind(kPeak, 0) != 0) continue;
          const double v = std::strtod(line + kPeak.size(), nullptr);
          const char unit = line[kPeak.size() + std::strspn(line + kPeak.size(), "0123456789.")];
          peakMb = unit == 'G' ? v * 1024 : unit == 'M' ? v : unit == 'K' ? v / 1024 : v / 1048576;
        }
        ::pclose(p);
      }
      fs::remove(e.path());
    }
  }
  if (peakMb < 0) return;
  if (tasks == 0) {
    gEmptyHeapPeakMb = peakMb;
    std::printf("heaptrack, empty list: peak heap %.1f MB\n", peakMb);
  } else {
    std::printf("heaptrack, %d finished tasks: peak heap %.1f MB, %.1f MB above an empty list\n", tasks, peakMb,
                peakMb - gEmptyHeapPeakMb);
  }
}
BENCHMARK(BM_ProgramHeapPeak)->Arg(0)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// CPU time of the calling thread so far, in ms.
double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// After a load of `tasks` finished tasks, the first two saves in a row (a
// row's size recorded, as a pause records it): how long each holds the
// window's thread, and the CPU it takes. Goal: 100 ms, as for a delete.
void BM_FirstSavesAfterLoad(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  std::vector<double> held[2], cpu[2];
  for (auto _ : state) {
    ListBench b(tasks, TaskShape{.allFinished = true, .full = true});
    b.list.WMLoadTaskList();
    double total = 0;
    for (int i = 0; i < 2; ++i) {
      const std::string id = b.list.Model()->Row(i).Id;
      const double cpu0 = ThreadCpuMs();
      const auto start = steady_clock::now();
      b.tm->SetTaskSize(id, 1000 + i);
      const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
      held[i].push_back(ms);
      cpu[i].push_back(ThreadCpuMs() - cpu0);
      total += ms;
    }
    state.SetIterationTime(total / 1000);
  }
  if (held[0].empty()) return;
  for (int i = 0; i < 2; ++i)
    std::printf(
        "%s save after a load of %d tasks: the window's thread held %.0f ms (goal 100 ms, %.2f of it), CPU %.0f "
        "ms\n",
        i == 0 ? "first" : "second", tasks, Median(held[i]), Median(held[i]) / 100, Median(cpu[i]));
}
BENCHMARK(BM_FirstSavesAfterLoad)->Arg(10000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// Every row chosen and deleted with their files, thumbnails missing: the
// time until the task list is empty and saved, and the longest time the
// window's thread was held (the delete call, or a gap between 1 ms ticks).
void BM_DeleteAllRows(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(0));
  double total = 0, longest = 0;
  int runs = 0;
  for (auto _ : state) {
    ListBench b(tasks);
    b.list.WMLoadTaskList();
    PZSetConfigInt(settings::AskDelete, 0);
    PZSetConfigInt(settings::DoDeleFiles, 1);
    b.list.Selection()->select(QItemSelection(b.list.Model()->index(0, 0), b.list.Model()->index(tasks - 1, 0)),
                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QElapsedTimer gap;
    double held = 0;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
      held = std::max(held, gap.nsecsElapsed() / 1e6);
      gap.restart();
    });
    const auto start = steady_clock::now();
    b.list.DeleteChosen();
    held = duration<double, std::milli>(steady_clock::now() - start).count();
    gap.start();
    tick.start();
    while (b.tm->TaskList()->Count() > 0 && steady_clock::now() - start < 300s)
      QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const double ms = duration<double, std::milli>(steady_clock::now() - start).count();
    tick.stop();
    if (b.list.Model()->rowCount() != 0 || b.tm->TaskList()->Count() != 0) state.SkipWithError("rows were left");
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    longest = std::max(longest, held);
    ++runs;
  }
  if (runs)
    std::printf(
        "%d rows deleted in %.0f ms (goal 1000 ms at 10,000); the window's thread held at most %.0f ms "
        "(goal 100 ms)\n",
        tasks, total / runs, longest);
}
BENCHMARK(BM_DeleteAllRows)->Arg(1000)->Arg(10000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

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
  const std::string id = b.list.Model()->Row(2).Id;
  b.list.Model()->Change(2, [](TDownloadRow& r) { r.State = dscDownloading; });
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
