// "TaskList.xml" with 1000 tasks: opening it (load and the start-up purge)
// and one save (a finished status). Goal: each under 100 ms. And the heap an
// open list of 10,000 tasks holds, a task (goal 1 KB), and the memory its
// opening rises to at most.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/Guid.h"
#include "core/TaskListFile.h"
#include "tests/core/TestUtil.h"

namespace {

constexpr int kTasks = 1000;

void Fill(const coretest::TempDir& dir, std::vector<std::string>* ids, int tasks = kTasks) {
  coretest::WriteFile(dir / "clip.flv", "x");
  {
    TXMLTaskList list(dir.path());
    auto r = MakeZeroed<TTaskRecord>();
    SetField(r.ID, GuidToString(NewGuid()));
    taskrec::SetFileName(r, dir / "clip.flv");
    SetField(r.report.szProtocol, "HTTP");
    SetField(r.report.szHost, "media.example.com");
    SetField(r.report.szUrl, "/videos/1/clip.flv?token=abcdef0123456789");
    SetField(r.report.szReferer, "http://www.example.com/watch?v=1");
    SetField(r.report.szUserAgent, "Mozilla/5.0 (X11; Linux x86_64)");
    SetField(r.report.rtmp.ptcURL, "rtmp://media.example.com/vod");
    r.report.rtmp.cbOptionInfo = 64;
    r.TotalSize = 123456789;
    list.Add(r);
  }
  // The other tasks are copies with their own IDs, written in one go.
  pugi::xml_document doc;
  doc.load_file((dir / "TaskList.xml").c_str());
  pugi::xml_node root = doc.document_element();
  for (int i = 1; i < tasks; ++i) root.append_copy(root.first_child());
  for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
    const std::string id = GuidToString(NewGuid());
    n.attribute("ID").set_value(id.c_str());
    if (ids) ids->push_back(id);
  }
  doc.save_file((dir / "TaskList.xml").c_str(), "\t", pugi::format_indent | pugi::format_write_bom,
                pugi::encoding_utf16_le);
}

void BM_TaskListOpen1000(benchmark::State& state) {
  coretest::TempDir dir;
  Fill(dir, nullptr);
  for (auto _ : state) {
    TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
    benchmark::DoNotOptimize(m.Count());
  }
}
BENCHMARK(BM_TaskListOpen1000)->Unit(benchmark::kMillisecond);

void BM_TaskListSave1000(benchmark::State& state) {
  coretest::TempDir dir;
  std::vector<std::string> ids;
  Fill(dir, &ids);
  TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
  int i = 0;
  for (auto _ : state) {
    TDownloadStatus st = taskrec::MakeStatus(ids[i++ % kTasks], dscStarted);
    st.total = i;
    m.UpdateStatus(st);
  }
}
BENCHMARK(BM_TaskListSave1000)->Unit(benchmark::kMillisecond);

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
double StatusKb(const std::string& field) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return -1;
}

// Heap bytes in use, large blocks included (the allocator's own count).
double HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

void BM_TaskListHeld10000(benchmark::State& state) {
  constexpr int kMany = 10000;
  coretest::TempDir dir;
  Fill(dir, nullptr, kMany);
  double perTask = 0;
  for (auto _ : state) {
    const double before = HeapInUse();
    TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
    benchmark::DoNotOptimize(m.Count());
    perTask = (HeapInUse() - before) / kMany;
  }
  std::printf("an open list of %d tasks holds %.3f KB a task (goal 1 KB)\n", kMany, perTask / 1024);
  // What the open itself rises the memory to: the parse and the packing
  // overlap there, and the allocator keeps what the peak touched. Measured
  // in a child of its own, so nothing this process freed earlier is reused.
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const double before = StatusKb("VmRSS");
    {
      TXMLTaskManager m(dir.path(), dir / "Thumbnail/");
      benchmark::DoNotOptimize(m.Count());
    }
    const double rise = StatusKb("VmHWM") - before;
    [[maybe_unused]] const ssize_t n = ::write(fds[1], &rise, sizeof rise);
    ::_exit(0);
  }
  ::close(fds[1]);
  double rise = -1;
  const bool got = ::read(fds[0], &rise, sizeof rise) == static_cast<ssize_t>(sizeof rise);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  if (got)
    std::printf("  opening it rises the memory at most %.1f MB, %.2f KB a task, from a %.1f MB file\n", rise / 1024,
                rise / kMany, static_cast<double>(std::filesystem::file_size(dir / "TaskList.xml")) / (1 << 20));
}
BENCHMARK(BM_TaskListHeld10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
