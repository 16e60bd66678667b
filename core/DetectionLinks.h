// Plugs the sniffer front-end, the download prompts and the hidden page
// browser into the task manager.
#pragma once

#include <string>

#include "core/TaskManage.h"
#include "core/UManagerSnifferUrl.h"

// Makes the task manager's detection parts: the sniffer front-end (started at
// once; reports go to HandleReport), the prompt manager (accepted prompts go
// to AddTask) and the browser's end of a visit. `lockName` is the instance
// lock the sniffer watches.
// `canCapture` is the front-end's check whether the program can capture.
TaskManagerLinks MakeDetectionLinks(TTaskManager& tm, const std::string& snifferProgram, const std::string& lockName,
                                    TManagerSnifferUrl::CaptureCheck canCapture =
                                        TManagerSnifferUrl::DefaultCaptureCheck());

// Installs MakeDetectionLinks as the task manager's factory, with the
// product's full name as the lock name. Call once at start-up, before the
// task manager is made.
void InstallDetectionLinks();
