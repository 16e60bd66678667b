#include "rtmp/Stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "rtmp/Amf0.h"
#include "rtmp/Base.h"

namespace tidepull {

std::int32_t StreamStateCode(int state) {
  switch (state) {
    case kStreamCreated:
    case kStreamReset:
    case kStreamStarted:
      return dscWaiting;
    case kStreamDataStarted:
      return dscStarted;
    case kStreamDownloading:
      return dscDownloading;
    case kStreamPaused:
      return dscPaused;
    case kStreamStopped:
    case kStreamComplete:
      return dscFinished;
    default:
      return dscFailed;
  }
}

std::int32_t DurationFromSeconds(double seconds) {
  const double ms = seconds * 1000.0;
  if (!std::isfinite(ms) || ms < 1.0) return -1;
  if (ms >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(ms);
}

std::uint16_t StatusPercent(int state, std::uint32_t position, std::int32_t duration) {
  if (state == kStreamComplete) return 100;
  if (duration == -1 || duration == 0) return 0;
  if (duration < 0) return 0;
  if (static_cast<std::int64_t>(position) >= static_cast<std::int64_t>(duration) - 1000) return 100;
  return static_cast<std::uint16_t>(std::uint64_t{position} * 100 / static_cast<std::uint64_t>(duration));
}

int NetStream::SendCommand(const std::vector<std::uint8_t>& body) { return host_.SendStreamCommand(StreamId(), body); }

std::vector<std::uint8_t> NetStream::PlayBody() const {
  std::vector<std::uint8_t> body;
  if (playPath_.size() > 0xFFFF) return body;
  Amf0EncodeString(body, "play");
  Amf0EncodeNumber(body, 0.0);
  Amf0EncodeNull(body);
  Amf0EncodeString(body, playPath_);
  return body;
}

int NetStream::Play() {
  const std::vector<std::uint8_t> body = PlayBody();
  if (body.empty()) return 1;
  return SendCommand(body);
}

int NetStream::Pause(bool pause) {
  std::vector<std::uint8_t> body;
  Amf0EncodeString(body, "pause");
  Amf0EncodeNumber(body, 0.0);
  Amf0EncodeNull(body);
  Amf0EncodeBool(body, pause);
  Amf0EncodeNumber(body, std::min(LastAudio(), LastVideo()));
  return SendCommand(body);
}

std::vector<std::uint8_t> NetStream::SeekBody(std::uint32_t ms) {
  std::vector<std::uint8_t> body;
  Amf0EncodeString(body, "seek");
  Amf0EncodeNumber(body, 0.0);
  Amf0EncodeNull(body);
  Amf0EncodeNumber(body, ms);
  return body;
}

int NetStream::Seek(std::uint32_t ms) { return SendCommand(SeekBody(ms)); }

void NetStream::SetState(int s) {
  state_.store(s, std::memory_order_relaxed);
  if (s == kStreamStopped || s == kStreamComplete || s == kStreamFailed) host_.StreamEnded();
}

int NetStream::OpenFile() {
  if (writer_) return 0;
  auto writer = std::make_unique<FlvWriter>();
  const int r = writer->OpenKeeping(host_.OutputPath(), existing_);
  if (r != 0) return r;
  writer_ = std::move(writer);
  // An earlier run's file stays as it is until the stream shows what it is.
  fileChosen_ = !existing_.media;
  resumePos_ = fileChosen_ ? writer_->Bytes() : 13;
  return 0;
}

int NetStream::ChooseFileStart() {
  if (fileChosen_ || !writer_) return 0;
  fileChosen_ = true;
  // Only a live stream continues: a recorded one comes again from its start.
  // The server's StreamIsRecorded decides; a live publisher may well announce
  // a duration.
  if (!Recorded()) {
    if (writer_->AppendFrom(existing_) != 0) return 4;
    appending_ = true;
    metaWritten_ = true;  // the file has its metadata already
    resumePos_ = writer_->Bytes();
  } else {
    if (writer_->StartOver() != 0) return 4;
    resumePos_ = writer_->Bytes();
  }
  bytes_.store(writer_->Bytes(), std::memory_order_relaxed);
  return 0;
}

std::uint32_t NetStream::FileTimestamp(std::uint32_t ts) {
  if (!appending_) return ts;
  const std::int64_t last = existing_.lastTimestamp;
  if (!offsetSet_) {
    tsOffset_ = last + 1 - static_cast<std::int64_t>(ts);
    offsetSet_ = true;
  }
  const std::int64_t mapped = std::max<std::int64_t>(static_cast<std::int64_t>(ts) + tsOffset_, last);
  return static_cast<std::uint32_t>(std::min<std::int64_t>(mapped, 0xFFFFFFFF));
}

int NetStream::TruncateForResume() {
  if (!writer_) return 0;
  int r;
  if (resumeTs_ == 0) {
    metaWritten_ = false;
    r = writer_->Truncate(13);
  } else {
    r = writer_->Truncate(resumePos_);
  }
  if (r != 0) return 5;
  bytes_.store(writer_->Bytes(), std::memory_order_relaxed);
  return 0;
}

void NetStream::OnLiveEnd() {
  const int s = State();
  if (s != kStreamComplete && s != kStreamFailed) SetState(kStreamStopped);
}

namespace {
bool IsString(const Variant& v, const char* text) { return v.IsString() && v.StringRef() == text; }
}  // namespace

int NetStream::OnStreamMessage(const RtmpMessage& msg) {
  switch (msg.type) {
    case 8:
    case 9:
      return OnMediaTag(msg.type, msg.timestamp, msg.body, msg.size);
    case 22:
      return OnAggregate(msg.timestamp, msg.body, msg.size);
    case 18: {
      Amf0Reader reader(msg.body, msg.size, host_.RunStop());
      Variant name;
      if (!reader.Decode(name)) return 0;
      if (IsString(name, "onMetaData")) return OnMetaData(reader, msg);
      if (IsString(name, "onStatus") || IsString(name, "onPlayStatus")) return OnDataStatus(reader);
      return 0;
    }
    case 20: {
      Amf0Reader reader(msg.body, msg.size, host_.RunStop());
      Variant name;
      if (!reader.Decode(name)) return 0;
      if (IsString(name, "onStatus")) return OnStatusCommand(reader);
      return 0;
    }
    default:
      return 0;
  }
}

namespace {
// The "code" of the next value that is an object with one (and its
// "description" when asked for): 1 with the code, 0 at the end of the body,
// -1 when a value cannot be decoded.
int NextStatusCode(Amf0Reader& reader, std::string& code, std::string* description = nullptr) {
  while (reader.Remaining() > 0) {
    Variant v;
    if (!reader.Decode(v)) return -1;
    if (const Variant* c = v.IsObject() ? v.FindMember("code") : nullptr) {
      code = c->AsText();
      if (description) {
        const Variant* d = v.FindMember("description");
        *description = d ? d->AsText() : std::string();
      }
      return 1;
    }
  }
  return 0;
}
}  // namespace

int NetStream::OnStatusCommand(Amf0Reader& reader) {
  std::string code, description;
  for (int r; (r = NextStatusCode(reader, code, &description)) != 0;) {
    if (r < 0) return 1;
    if (code == "NetStream.Play.Reset") {
      SetState(kStreamReset);
      return 0;
    }
    if (code == "NetStream.Play.Start") {
      SetState(kStreamStarted);
      return OpenFile();
    }
    if (code == "NetStream.Play.Stop") {
      if (State() != kStreamComplete) SetState(kStreamStopped);
      return 0;
    }
    if (code == "NetStream.Failed" || code == "NetStream.Play.StreamNotFound") {
      host_.Failed(description.empty() ? code : code + ": " + description);
      SetState(kStreamFailed);
      if (writer_) writer_->Close();
      return 0;
    }
    if (code == "NetStream.Play.UnpublishNotify" && !Recorded()) {
      // A live stream that ends has finished, not failed.
      OnLiveEnd();
      return 0;
    }
    if (code == "NetStream.Pause.Notify") {
      SetState(kStreamPaused);
    } else if (code == "NetStream.Unpause.Notify") {
      SetState(kStreamDownloading);
    }
  }
  return 0;
}

int NetStream::OnDataStatus(Amf0Reader& reader) {
  std::string code;
  for (int r; (r = NextStatusCode(reader, code)) != 0;) {
    if (r < 0) return 1;
    if (code == "NetStream.Data.Start") {
      SetState(kStreamDataStarted);
      return 0;
    }
    if (code == "NetStream.Play.Complete") {
      SetState(kStreamComplete);
      return 0;
    }
  }
  return 0;
}

int NetStream::OnMetaData(Amf0Reader& reader, const RtmpMessage& msg) {
  while (reader.Remaining() > 0) {
    Variant v;
    if (!reader.Decode(v)) return 1;
    const Variant* d = v.IsObject() ? v.FindMember("duration") : nullptr;
    if (d) {
      duration_.store(DurationFromSeconds(d->AsDouble()), std::memory_order_relaxed);
      break;
    }
  }
  if (writer_ && msg.size > 0) {
    const int r = ChooseFileStart();
    if (r != 0) return r;
  }
  if (!metaWritten_) {
    if (writer_ && msg.size > 0) {
      const int r = writer_->WriteTag(18, 0, msg.body, msg.size);
      bytes_.store(writer_->Bytes(), std::memory_order_relaxed);
      if (r != 0) return r;
    }
    metaWritten_ = true;
  }
  return 0;
}

int NetStream::OnMediaTag(std::uint8_t type, std::uint32_t ts, const std::uint8_t* body, std::size_t size) {
  // A late frame never takes a paused, stopped or finished stream back.
  if (State() <= kStreamDataStarted && BytesWritten() >= 2048) SetState(kStreamDownloading);
  if (type == 8) {
    lastAudio_.store(ts, std::memory_order_relaxed);
  } else {
    lastVideo_.store(ts, std::memory_order_relaxed);
  }
  if (host_.Reconnected()) {
    if ((type == 8 && LastAudio() < resumeTs_) || (type == 9 && LastVideo() < resumeTs_)) return 0;
  }
  if (LastAudio() == LastVideo()) {
    resumeTs_ = ts;
    resumePos_ = BytesWritten();
  }
  if (writer_ && size > 0) {
    int r = ChooseFileStart();
    if (r == 0) r = writer_->WriteTag(type, FileTimestamp(ts), body, size);
    bytes_.store(writer_->Bytes(), std::memory_order_relaxed);
    if (r != 0) return r;
  }
  return 0;
}

int NetStream::OnAggregate(std::uint32_t ts, const std::uint8_t* body, std::size_t size) {
  // Check the whole aggregate first: a broken one is dropped, never written.
  std::size_t pos = 0;
  std::uint32_t firstTs = 0;
  bool any = false;
  while (pos < size) {
    if (size - pos < 11) return 0;
    const std::size_t dataSize = ReadBe24(body + pos + 1);
    if (size - pos - 11 < dataSize + 4) return 0;
    if (ReadBe32(body + pos + 11 + dataSize) != dataSize + 11) return 0;
    if (!any) firstTs = ReadBe24(body + pos + 4) | (std::uint32_t{body[pos + 7]} << 24);
    any = true;
    pos += 11 + dataSize + 4;
  }
  const std::uint32_t offset = ts - firstTs;
  for (pos = 0; pos < size;) {
    const std::uint8_t type = body[pos];
    const std::size_t dataSize = ReadBe24(body + pos + 1);
    const std::uint32_t subTs = (ReadBe24(body + pos + 4) | (std::uint32_t{body[pos + 7]} << 24)) + offset;
    if (type == 8 || type == 9) {
      const int r = OnMediaTag(type, subTs, body + pos + 11, dataSize);
      if (r != 0) return r;
    }
    pos += 11 + dataSize + 4;
  }
  return 0;
}

void NetStream::FillStatus(RtmpDownloadStatus& status, std::uint64_t nowMs) {
  const int state = State();
  status.code = StreamStateCode(state);
  const std::uint32_t position = std::max(LastAudio(), LastVideo());
  const std::int32_t duration = Duration();
  const std::uint64_t bytes = BytesWritten();
  status.position = position;
  status.duration = duration;
  status.bytesWritten = bytes;
  status.percent = StatusPercent(state, position, duration);
  if (fills_ % 5 != 0 && speed_ != 0) {
    // unchanged
  } else if (nowMs != lastSpeedTick_) {
    const std::uint64_t delta = bytes >= lastSpeedBytes_ ? bytes - lastSpeedBytes_ : 0;
    const std::uint64_t elapsed = nowMs - lastSpeedTick_;
    const std::uint64_t perSecond = delta > std::numeric_limits<std::uint64_t>::max() / 1000
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : delta * 1000 / elapsed;
    speed_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(perSecond, std::numeric_limits<std::uint32_t>::max()));
    lastSpeedTick_ = nowMs;
    lastSpeedBytes_ = bytes;
  }
  ++fills_;
  status.speed = speed_;
}

}  // namespace tidepull
