// Whether the player keeps time where showing a picture costs more than its
// turn: a 1080p30 phone video flagged to be shown turned 30° (made by
// ffmpeg, with a tone) plays through the player layer offscreen for 60 s;
// then the pictures shown in the panel and dropped, and how far the panel's
// picture is behind the clock the sound follows.
// Usage: keep_time_bench [seconds to play, default 60]
#include <QApplication>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "outside/player/AudioOutput.h"
#include "outside/player/Player.h"
#include "tests/outside/media/MediaTestUtil.h"
#include "tests/support/QtTestSupport.h"

namespace {

// A command line split at its blanks (the scratch folder's name has none).
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  testsupport::ProgramApp<QApplication>("keep_time_bench");
  mediatest::ScratchDir dir;
  const std::filesystem::path stored = dir / "stored.mp4", clip = dir / "phone30.mp4";
  const std::string length = std::to_string(seconds + 5);
  const std::vector<std::string> make =
      Words("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" + length +
            " -f lavfi -i sine=duration=" + length +
            " -c:v libx264 -preset veryfast -g 60 -pix_fmt yuv420p -c:a aac -shortest " + stored.string());
  // A phone's video comes stored upright with a rotate flag.
  const std::vector<std::string> flag = Words("ffmpeg -nostdin -v error -y -i " + stored.string() +
                                              " -c copy -metadata:s:v:0 rotate=30 " + clip.string());
  if (!mediatest::RunTool(make) || !mediatest::RunTool(flag)) {
    std::fprintf(stderr, "cannot make the clip with ffmpeg\n");
    return 1;
  }

  QWidget panel;
  panel.resize(960, 540);
  player::Player player;
  player.setVideoWidget(&panel);
  player::PlayerOptions options;
  options.audioOutput = [](int rate, int channels) {
    // The sound goes nowhere: the bench measures the pictures against the clock.
    return player::AudioOutput::Silent(player::AudioFormatSpec{rate, std::clamp(channels, 1, 2)});
  };
  QString error;
  if (!player.play(QString::fromStdString(clip.string()), &error, options)) {
    std::fprintf(stderr, "cannot play: %s\n", error.toStdString().c_str());
    return 1;
  }
  testsupport::PumpUntil([] { return false; }, seconds * 1000);
  const double clock = player.playedTime();
  const player::Player::VideoCounts counts = player.videoCounts();
  player.stop();
  std::printf(
      "1080p30 turned 30 deg, %d s played: clock %.2f s, pictures shown %lld, converted %lld, dropped %lld "
      "(of %.0f due), picture at %.2f s, lag %.2f s\n",
      seconds, clock, static_cast<long long>(counts.shown), static_cast<long long>(counts.converted),
      static_cast<long long>(counts.dropped), clock * 30, counts.pictureTime, clock - counts.pictureTime);
  return 0;
}
