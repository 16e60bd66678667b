// The player layer: plays one local media file over the media layer, its
// pictures into a widget and its sound through the default audio device (a
// null sink that keeps a wall clock where there is none). Decoding runs on
// threads of the player's own, which are always asked to stop and joined,
// never killed.
//
// Made, driven and destroyed on the user-interface thread; the signals
// arrive there.
#pragma once

#include <QObject>
#include <QSize>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "outside/media/Media.h"

class QWidget;

namespace player {

class AudioOutput;

struct PlayerOptions {
  // Bound on opening and probing the file; zero means none.
  std::chrono::milliseconds openTimeout{5000};
  // Set from any thread to give up an open in progress; may be null.
  media::AbortFlag abort;
  // False plays the pictures only.
  bool audio = true;
  // Where the sound goes, given the source's rate and channels; unset opens
  // the default device (or the null sink where there is none).
  std::function<std::unique_ptr<AudioOutput>(int sampleRate, int channels)> audioOutput;
  // The wall clock the media clock runs on, read from the decoding threads
  // too; unset: the steady clock. Tests hold it still or move it on at once.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

class Player : public QObject {
  Q_OBJECT

 public:
  // What isActive() answers.
  enum Activity { kIdle = 0, kPlaying = 1, kPaused = 2 };

  explicit Player(QObject* parent = nullptr);
  ~Player() override;  // stops and joins
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  // The pictures fill `panel` (kept in its aspect, black around); null shows
  // none. May be set before or during play.
  void setVideoWidget(QWidget* panel);

  // Stops what plays, opens `path` through the guarded local open and plays
  // it from the start. False with a reason when it cannot be played.
  bool play(const QString& path, QString* error = nullptr, const PlayerOptions& options = {});
  bool pause();   // true when it was playing and is now paused
  bool resume();  // true when it was paused and now plays
  // 0 nothing loaded, 1 playing, 2 paused.
  int isActive() const;
  // Moves to `seconds` from the start (clamped to the media); keeps playing
  // or paused as it was. False when nothing is loaded.
  bool seek(double seconds);
  // Seconds from the start of the media shown or heard now.
  double playedTime() const;
  // Seconds; 0 when unknown.
  double duration() const;
  // Ends playing and frees the file. No ended() signal follows.
  void stop();

  void setVolume(int percent);  // 0..100
  int volume() const;

  QString path() const;
  bool hasVideo() const;
  bool hasAudio() const;
  // The size the pictures are shown in: upright, with square pixels.
  QSize videoSize() const;
  // True when sound goes to a device, false for the null sink.
  bool audioDevice() const;

  // What became of the pictures since play(): handed to the panel,
  // converted for it, or dropped unconverted for coming too late; and the
  // media time of the picture the panel has (negative: none yet).
  struct VideoCounts {
    int64_t shown = 0;
    int64_t converted = 0;
    int64_t dropped = 0;
    double pictureTime = -1.0;
  };
  VideoCounts videoCounts() const;

 signals:
  // About four times a second while playing, and after each seek.
  void positionChanged(double seconds);
  // Once, when the media has played to its end.
  void ended();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace player
