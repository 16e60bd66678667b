// "TaskList.xml" with 1000 tasks: opening it (load and the start-up purge)
// and one save (a finished status). Goal: each under 100 ms.
#include <benchmark/benchmark.h>

#include "common/Guid.h"
#include "core/TaskListFile.h"
#include "tests/core/TestUtil.h"

namespace {

constexpr int kTasks = 1000;

void Fill(const coretest::TempDir& dir, std::vector<std::string>* ids) {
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
  for (int i = 1; i < kTasks; ++i) root.append_copy(root.first_child());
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

}  // namespace

BENCHMARK_MAIN();
