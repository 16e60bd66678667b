// The task record the task list tests share. Main thread of the test.
#pragma once

#include <string>

#include "common/Guid.h"
#include "core/TaskRecord.h"

namespace coretest {

inline TTaskRecord MakeTask(const std::string& file) {
  auto r = MakeZeroed<TTaskRecord>();
  SetField(r.ID, GuidToString(NewGuid()));
  taskrec::SetFileName(r, file);
  SetField(r.report.szProtocol, "HTTP");
  SetField(r.report.szHost, "127.0.0.1");
  SetField(r.report.szUrl, "/media/clip.flv");
  return r;
}

}  // namespace coretest
