// "TaskList.xml" with 1000 tasks: opening it (load and the start-up purge)
// and one save (a finished status). Goal: each under 100 ms. And the heap an
// open list of 10,000 tasks holds, a task (goal 1 KB).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>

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
}
BENCHMARK(BM_TaskListHeld10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
