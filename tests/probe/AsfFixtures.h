// Windows Media files made by ffmpeg at test time.
#pragma once

#include "tests/sniffer/NetHarness.h"

#include <filesystem>
#include <string>

namespace testnet {

// Writes clip.wmv (video and audio), tone.wma (audio) and note.txt into `root`.
inline bool MakeAsfFixtures(const std::string& root) {
  // Makes missing parent folders too and accepts an existing one; it has to come before the writes
  // below.
  std::filesystem::create_directories(root);
  WriteFile(root + "/note.txt", "just text, no media here\n");
  // True only if both ffmpeg runs exit with 0; after a failed first run the second is not started.
  // The generated sources have no end of their own, so -t 1 cuts them to one second, which at
  // rate=10 is ten frames of video. -f asf fixes the container whatever the file extension.
  return RunProgram("ffmpeg", {"-v",
                               "error",
                               "-y",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc=size=160x120:rate=10",
                               "-f",
                               "lavfi",
                               "-i",
                               "sine=frequency=440",
                               "-t",
                               "1",
                               "-c:v",
                               "wmv2",
                               "-c:a",
                               "wmav2",
                               "-f",
                               "asf",
                               root + "/clip.wmv"}) == 0 &&
         RunProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440", "-t", "1", "-c:a",
                               "wmav2", "-f", "asf", root + "/tone.wma"}) == 0;
}

}  // namespace testnet
