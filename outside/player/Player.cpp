#include "outside/player/Player.h"

namespace player {

struct Player::Impl {
  QString path;
  int volume = 100;
};

Player::Player(QObject* parent) : QObject(parent), impl_(std::make_unique<Impl>()) {}
Player::~Player() { stop(); }
void Player::setVideoWidget(QWidget*) {}
bool Player::play(const QString& path, QString* error, const PlayerOptions&) {
  impl_->path = path;
  if (error) *error = QStringLiteral("not built yet");
  return false;
}
bool Player::pause() { return false; }
bool Player::resume() { return false; }
int Player::isActive() const { return kIdle; }
bool Player::seek(double) { return false; }
double Player::playedTime() const { return 0.0; }
double Player::duration() const { return 0.0; }
void Player::stop() {}
void Player::setVolume(int percent) { impl_->volume = percent; }
int Player::volume() const { return impl_->volume; }
QString Player::path() const { return impl_->path; }
bool Player::hasVideo() const { return false; }
bool Player::hasAudio() const { return false; }
QSize Player::videoSize() const { return {}; }
bool Player::audioDevice() const { return false; }

}  // namespace player
