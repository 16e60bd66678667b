/*
 * Runs one download on its own thread: resolve, connect, handshake, then a receive loop that feeds
 * the chunk reader and dispatches whole messages. Replies drive the set-up in order: a successful
 * connect triggers createstream, and its result triggers play. Media goes to the NetStream, which
 * holds the file and the resume point. A receive error on a recorded stream cuts the file back and
 * runs the sequence again; other outcomes set a final state and fire the final hook. Calls from
 * other threads share the send path, which sendMu_ serialises.
 */
#include "rtmp/Session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "rtmp/Amf0.h"
#include "rtmp/Text.h"
#include "rtmp/Tidepull.h"

namespace tidepull {

namespace {
// Internal ends of a run, beside the receive results.
constexpr int kRunReconnect = -2;
constexpr int kRunFinished = -3;
// Stays inside ReceiveLoop, which drops the connection and passes it on as kRecvError.
constexpr int kProtocolError = -4;
constexpr int kRunNoStart = -5;    // the stream did not start within the start phase
constexpr int kRunCutFailed = -6;  // the file could not be cut back to the resume point

// Stands in for the worker's signal when there is none, so that a send has something to watch.
const StopSignal& NeverStop() {
  static const StopSignal never;
  return never;
}
}  // namespace

// The states before the stream starts all read as waiting; a state not listed, such as
// kSessionStopped, reads as finished.
std::int32_t SessionStateCode(int state) {
  switch (state) {
    case kSessionCreated:
      return dscIdle;
    case kSessionTcpConnected:
    case kSessionHandshaken:
    case kSessionConnected:
      return dscWaiting;
    case kSessionFailed:
      return dscFailed;
    default:
      return dscFinished;
  }
}

HostPort ParseHost(const std::string& tcUrl) {
  HostPort hp;
  const std::size_t colon = tcUrl.find(':');
  if (colon == std::string::npos || colon + 3 > tcUrl.size()) return hp;
  const std::size_t start = colon + 3;
  std::size_t end = tcUrl.find_first_of(":/", start);
  if (end == std::string::npos) end = tcUrl.size();
  hp.host = tcUrl.substr(start, end - start);
  if (hp.host.size() > 511) hp.host.clear();
  if (end < tcUrl.size() && tcUrl[end] == ':') {
    std::uint32_t port = 0;
    // The loop stops once the value passes 65535, so a long run of digits cannot overflow it.
    std::size_t i = end + 1;
    for (; i < tcUrl.size() && tcUrl[i] >= '0' && tcUrl[i] <= '9' && port <= 65535; ++i)
      port = port * 10 + static_cast<std::uint32_t>(tcUrl[i] - '0');
    if (i > end + 1 && port >= 1 && port <= 65535) hp.port = static_cast<std::uint16_t>(port);
  }
  return hp;
}

bool ComposeConnect(std::vector<std::uint8_t>& body, const std::string& app, const std::string& flashVer,
                    const std::string& swfUrl, const std::string& tcUrl, const std::string& pageUrl,
                    const std::vector<std::uint8_t>& extra) {
  body.clear();
  Amf0EncodeString(body, "connect");
  Amf0EncodeNumber(body, 1.0);
  Variant obj;
  obj.Member("__useragent").SetOwnMarker();
  obj.Member("app").SetString(app);
  obj.Member("audioCodecs") = Variant::FromUInt16(4095);
  obj.Member("flashVer").SetString(flashVer);
  obj.Member("fpad") = Variant::FromBool(false);
  obj.Member("objectEncoding") = Variant::FromUInt8(0);
  obj.Member("pageUrl").SetString(pageUrl);
  obj.Member("swfUrl").SetString(swfUrl);
  obj.Member("tcUrl").SetString(tcUrl);
  obj.Member("videoCodecs") = Variant::FromUInt16(255);
  obj.Member("videoFunction") = Variant::FromUInt8(1);
  // The extra bytes follow the encoded object as they are, so they must already be AMF0. The size
  // limit applies to the whole body, extras included.
  if (!Amf0Encode(body, obj)) return false;
  body.insert(body.end(), extra.begin(), extra.end());
  return body.size() <= Session::kMaxComposed;
}

Session::~Session() { Stop(); }

// Checks and copies the parameters, then starts the thread. It returns 0 at once for a session
// already started, and non-zero without a running thread when something is refused.
int Session::Start(const std::uint8_t guid[16], const RtmpStreamParams& params, int retries, const char* outputPath) {
  if (started_) return 0;
  if (!guid || !outputPath) return 1;
  // Zero or negative retries still allow one attempt.
  retries_ = std::max(1, retries);
  std::memcpy(guid_, guid, 16);
  path_ = outputPath;
  dstPort_ = params.nDstPort;
  auto text = [](const char* s) { return s ? std::string(s) : std::string(); };
  swfUrl_ = text(params.pswfURL);
  tcUrl_ = text(params.ptcURL);
  pageUrl_ = text(params.ppageURL);
  app_ = text(params.pApp);
  flashVer_ = text(params.pFlashver);
  if (params.cbOptionInfo < 0) return 1;
  if (params.cbOptionInfo > 0 && !params.pOptionInfo) return 1;
  const std::size_t extraSize = static_cast<std::size_t>(params.cbOptionInfo);
  extra_.assign(params.pOptionInfo, params.pOptionInfo + KeptExtraBytes(params.pOptionInfo, extraSize));
  target_ = ParseHost(tcUrl_);
  playPath_ = text(params.pStreamName);
  if (dstPort_ == 80 || dstPort_ == 443) return 1;
  // Composed once and thrown away, so that parameters that cannot form a connect command are
  // refused here and not on the thread.
  std::vector<std::uint8_t> probe;
  if (!ComposeConnect(probe, app_, flashVer_, swfUrl_, tcUrl_, pageUrl_, extra_)) return 1;
  if (recv_.Allocate(kReceiveBufferSize) != 0) return 9;
  // Must exist before the worker starts, because Run and the methods it calls use stream_ without
  // testing it.
  stream_ = std::make_unique<NetStream>(*this, NowMs());
  // The thread holds a shared pointer to the session, so the session must be owned by one when
  // Start is called.
  if (worker_.Start([self = shared_from_this()](const StopSignal& stop) { self->Run(stop); }) != 0) {
    stream_.reset();
    recv_.Release();
    return kTidepullThreadFailed;
  }
  started_ = true;
  return 0;
}

void Session::Stop() {
  if (!started_) return;
  // The thread's resources are released only when it has really ended; otherwise it may still be
  // using them.
  if (worker_.Stop()) {
    transport_.Close();
    stream_.reset();
    recv_.Release();
    reader_.Reset();
  }
  // A detached thread keeps the session alive and frees it when it ends.
  started_ = false;
}

const StopSignal& Session::SendStop() const {
  const StopSignal* s = worker_.Signal();
  return s ? *s : NeverStop();
}

// Accepts only a real change: pausing needs a downloading stream and resuming a paused one.
// Anything else returns 1 and sends nothing.
int Session::Pause(bool pause) {
  if (!stream_) return 1;
  const int s = stream_->State();
  if (pause && s != kStreamDownloading) return 1;
  if (!pause && s != kStreamPaused) return 1;
  return stream_->Pause(pause);
}

int Session::Seek(std::uint32_t ms) {
  if (!stream_) return 1;
  return stream_->Seek(ms);
}

// Either side can end the download: the stream when the server finishes it, the session when the
// connection fails or is stopped.
bool Session::IsFinal() const {
  const std::int32_t code = stream_ ? StreamStateCode(stream_->State()) : 0;
  const std::int32_t own = SessionStateCode(State());
  return own == dscFailed || own == dscFinished || code == dscFailed || code == dscFinished;
}

void Session::FillStatus(RtmpDownloadStatus& status, std::uint64_t nowMs) {
  const std::int32_t sessionCode = SessionStateCode(State());
  if (stream_) {
    stream_->FillStatus(status, nowMs);
  } else {
    status.code = sessionCode;
  }
  // A final session state overrides the stream's own code, which may still say that it is
  // downloading after the connection has failed.
  if (sessionCode == dscFailed || sessionCode == dscFinished) status.code = sessionCode;
}

// Milliseconds since the handshake began, cut to 32 bits.
std::uint32_t Session::CommandTime() const { return static_cast<std::uint32_t>(NowMs() - startTick_); }

int Session::SendMessage(std::uint32_t csid, std::uint8_t type, std::uint32_t streamId, std::uint32_t timestamp,
                         const std::uint8_t* body, std::size_t size) {
  // The receive thread and the calling threads share sendBuf_ and the transport. Holding the lock
  // through the send keeps the chunks of two messages from mixing.
  std::lock_guard<std::mutex> lock(sendMu_);
  sendBuf_.clear();
  WriteMessage(sendBuf_, csid, type, timestamp, streamId, body, size);
  return transport_.Send(sendBuf_.data(), sendBuf_.size(), SendStop(), GetTimings().receiveTimeoutMs) == 0 ? 0 : 1;
}

int Session::SendStreamCommand(std::uint32_t streamId, const std::vector<std::uint8_t>& body) {
  return SendMessage(8, 20, streamId, CommandTime(), body.data(), body.size());
}

int Session::SendControl(std::uint8_t type, const std::uint8_t* body, std::size_t size) {
  return SendMessage(2, type, 0, 0, body, size);
}

// "play", SetBufferLength and, after a reconnection, the seek to the resume
// point go out in one write: a server that starts sending at "play" sees the
// buffer length and the seek before it has sent anything.
int Session::SendPlay() {
  const std::vector<std::uint8_t> play = stream_->PlayBody();
  if (play.empty()) return 1;
  std::uint8_t sbl[10] = {0, 3};
  PutBe32(sbl + 2, stream_->StreamId());
  PutBe32(sbl + 6, 0x00FFFFFF);
  // Both calls to WriteMessage, and the seek if there is one, fill the same buffer under the lock,
  // so no other message can slip between them.
  std::lock_guard<std::mutex> lock(sendMu_);
  sendBuf_.clear();
  WriteMessage(sendBuf_, 8, 20, CommandTime(), stream_->StreamId(), play.data(), play.size());
  WriteMessage(sendBuf_, 2, 4, 0, 0, sbl, sizeof sbl);
  if (Reconnected()) {
    const std::vector<std::uint8_t> seek = NetStream::SeekBody(stream_->ResumeTimestamp());
    WriteMessage(sendBuf_, 8, 20, CommandTime(), stream_->StreamId(), seek.data(), seek.size());
  }
  return transport_.Send(sendBuf_.data(), sendBuf_.size(), SendStop(), GetTimings().receiveTimeoutMs) == 0 ? 0 : 1;
}

int Session::SendConnect() {
  std::vector<std::uint8_t> body;
  if (!ComposeConnect(body, app_, flashVer_, swfUrl_, tcUrl_, pageUrl_, extra_)) return 1;
  return SendMessage(3, 20, 0, CommandTime(), body.data(), body.size());
}

// The transaction number ties the reply to this request. After a reconnection the counter is back
// at 1, so this sends 2 and stays apart from the connect's 1, which OnCommand tests first.
int Session::SendCreateStream() {
  ++transaction_;
  stream_->SetCreateTransaction(transaction_);
  std::vector<std::uint8_t> body;
  Amf0EncodeString(body, "createstream");
  Amf0EncodeNumber(body, transaction_);
  Amf0EncodeNull(body);
  return SendMessage(3, 20, 0, CommandTime(), body.data(), body.size());
}

void Session::StreamEnded() {
  if (onFinal_) onFinal_();
}

// The first reason stays, so a precise one such as a failed lookup is not replaced by the general
// text Run adds at the end.
void Session::Failed(const std::string& why) {
  std::lock_guard<std::mutex> lock(failureMu_);
  if (failure_.empty()) failure_ = why;
}

std::string Session::Failure() const {
  std::lock_guard<std::mutex> lock(failureMu_);
  return failure_;
}

std::uint64_t Session::StartDeadline() const {
  // A negative setting counts as 0; converted directly, it would become a huge unsigned number.
  return phaseStart_ + static_cast<std::uint64_t>(std::max(0, GetTimings().startDeadlineMs));
}

bool Session::StartPhaseOver() const { return !mediaSeen_ && NowMs() >= StartDeadline(); }

// Shortens a wait to the rest of the start phase: with 30000 ms asked for and 5000 left it gives
// 5000. Once media has arrived the wait is unchanged.
int Session::WaitMs(int ms) const {
  if (mediaSeen_) return ms;
  const std::uint64_t now = NowMs(), end = StartDeadline();
  return now >= end ? 0 : static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(ms), end - now));
}

// Repeats RunOnce for as long as it asks for a reconnection and the file can be cut back. The
// reason is stored before the final state, so a status pass that sees the failure can also read
// why.
void Session::Run(const StopSignal& stop) {
  runStop_ = &stop;
  phaseStart_ = NowMs();
  for (;;) {
    int r = RunOnce(stop);
    if (r == kRunReconnect) {
      if (PrepareReconnect()) continue;
      r = kRunCutFailed;
    }
    const bool failed = r != kRecvStopped && r != kRunFinished;
    if (failed && r == kRunNoStart)
      Failed("no media came within the start time");
    else if (failed && r != kRunCutFailed)
      Failed(FormatText("the connection failed (%d)", r));
    state_.store(failed ? kSessionFailed : kSessionStopped);
    break;
  }
  transport_.Close();
  if (onFinal_) onFinal_();
}

bool Session::PrepareReconnect() {
  transport_.Close();
  // A file that keeps its tail would get the resumed tags after it, twice.
  if (stream_->TruncateForResume() != 0) {
    // Saved at once, because the calls that follow may change errno.
    const int err = errno;
    std::lock_guard<std::mutex> lock(failureMu_);
    // Written directly, since Failed would keep an older reason in place of this one.
    failure_ = FormatText("the file could not be cut back to resume the download (%s)", std::strerror(err));
    return false;
  }
  // Reconnections after media came start a new phase; the others share one.
  if (mediaSeen_) phaseStart_ = NowMs();
  // Cleared only after the test above, which needs to know whether the last connection brought
  // media.
  mediaSeen_ = false;
  // Drops half-assembled messages and the old chunk size, as the new connection starts its chunk
  // stream from the beginning.
  reader_.Reset();
  windowAckSize_ = 125000;
  peerBandwidth_ = 125000;
  state_.store(kSessionCreated);
  bytesReceived_ = 0;
  startTick_ = 0;
  transaction_ = 1;
  reconnected_.store(true);
  {
    std::lock_guard<std::mutex> lock(failureMu_);
    // Failed keeps the first reason, so one left from the old connection would hide the cause of a
    // later failure.
    failure_.clear();
  }
  return true;
}

int Session::RunOnce(const StopSignal& stop) {
  state_.store(kSessionCreated);
  if (StartPhaseOver()) return kRunNoStart;
  std::vector<in_addr> addresses;
  const std::string where = FormatText("%s:%u", target_.host.c_str(), static_cast<unsigned>(target_.port));
  int r = ResolveIPv4(target_.host, stop, addresses, StartDeadline());
  if (r != 0) {
    if (r != kRecvStopped) Failed("cannot resolve " + target_.host);
    return r;
  }
  // Stays 1 when the address list is empty, so that counts as a failed connection.
  r = 1;
  for (const in_addr& a : addresses) {
    r = transport_.Connect(a, target_.port, retries_, stop, StartDeadline());
    if (r == 0 || r == kRecvStopped) break;
  }
  if (r != 0) {
    if (r != kRecvStopped) Failed("cannot connect to " + where);
    return r;
  }
  state_.store(kSessionTcpConnected);
  r = Handshake(stop);
  if (r != 0 && r != kRecvStopped) Failed("no RTMP handshake from " + where);
  // A handshake that fails after the start phase has run out is reported as kRunNoStart, but a
  // stop is passed on as it is.
  if (r != 0) return StartPhaseOver() && r != kRecvStopped ? kRunNoStart : r;
  state_.store(kSessionHandshaken);
  SendConnect();  // a failed send shows as a receive error
  return ReceiveLoop(stop);
}

int Session::Handshake(const StopSignal& stop) {
  recv_.Empty();
  startTick_ = NowMs();
  // One version byte and a 1536-byte block. The block's first 8 bytes are zero and the rest, from
  // index 9 of the array, is random filler.
  std::uint8_t c01[1537];
  c01[0] = 0x03;
  std::memset(c01 + 1, 0, 8);
  std::minstd_rand rng(std::random_device{}());
  for (std::size_t i = 9; i < sizeof c01; ++i) c01[i] = static_cast<std::uint8_t>(rng());
  const int timeout = GetTimings().receiveTimeoutMs;
  if (transport_.Send(c01, sizeof c01, stop, WaitMs(timeout)) != 0) return stop.IsSet() ? kRecvStopped : 1;
  // A server that trickles the handshake gets only what is left of the phase.
  const int r = transport_.Recv(recv_, stop, timeout, 3073, nullptr, StartDeadline());
  if (r != 0) return r;
  // The server's first block, after its version byte, goes back unchanged as the client's last
  // handshake part.
  if (transport_.Send(recv_.ReadPtr() + 1, 1536, stop, WaitMs(timeout)) != 0) return stop.IsSet() ? kRecvStopped : 1;
  recv_.Empty();
  return 0;
}

// Decides what a receive error means: 0 continues the loop on the same connection, kRunReconnect
// asks for a new one, and anything else ends the run. Counting from 0, five errors are tolerated
// and the sixth returns its own result.
int Session::OnReceiveError(int result) {
  const int s = stream_->State();
  // A stream the server finished ends here: no reconnect, the file stays whole.
  if (s == kStreamStopped || s == kStreamComplete) return kRunFinished;
  if (errors_.load() >= 5) return result;
  errors_.fetch_add(1);
  // Only a recorded stream can be resumed by seeking, so other streams carry on without a
  // reconnection.
  if (stream_->Recorded()) return kRunReconnect;
  return 0;
}

int Session::ReceiveLoop(const StopSignal& stop) {
  recv_.Empty();
  // The handshake bytes count towards the total that is acknowledged to the server.
  bytesReceived_ = 3073;
  std::uint32_t lastAck = 0;
  const int timeout = GetTimings().receiveTimeoutMs;
  lastMedia_ = NowMs();
  for (;;) {
    recv_.Compact();
    std::size_t got = 0;
    // Without media the wait also ends when the media time-out is due.
    int wait = WaitMs(timeout);
    if (mediaSeen_) {
      // With a time-out of 30000 ms and the last media 20000 ms ago, the wait is at most 10000.
      const std::uint64_t due = lastMedia_ + static_cast<std::uint64_t>(timeout), now = NowMs();
      wait = now >= due ? 0 : static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(wait), due - now));
    }
    const int r = transport_.Recv(recv_, stop, wait, 0, &got);
    if (r == kRecvStopped) return kRecvStopped;
    if (StartPhaseOver()) return kRunNoStart;
    const bool paused = stream_->State() == kStreamPaused;
    if (paused) lastMedia_ = NowMs();  // a paused stream sends nothing by design
    if (r != 0 && r != kRecvTimeout) {
      const int h = OnReceiveError(r);
      if (h != 0) return h;
      continue;
    }
    // Silence, or bytes that are not media, for the whole receive time-out is
    // one receive error, whatever else the server sends meanwhile.
    if (!paused && (r == kRecvTimeout || NowMs() - lastMedia_ >= static_cast<std::uint64_t>(timeout))) {
      // Restarts the count, so the next error needs another full time-out of silence.
      lastMedia_ = NowMs();
      const int h = OnReceiveError(kRecvTimeout);
      if (h != 0) return h;
    }
    if (r != 0) continue;
    bytesReceived_ += static_cast<std::uint32_t>(got);
    // Acknowledges after half the window: with 125000, once more than 62500 bytes are outstanding.
    // The unsigned difference stays right when the 32-bit total wraps.
    if (bytesReceived_ - lastAck > windowAckSize_ / 2) {
      std::uint8_t ack[4];
      PutBe32(ack, bytesReceived_);
      if (SendControl(3, ack, sizeof ack) != 0) return 1;
      lastAck = bytesReceived_;
    }
    // Handles the messages already buffered before receiving again. The body of msg lasts until
    // the next call of Next, so Dispatch has to finish with it first.
    for (;;) {
      std::size_t consumed = 0;
      RtmpMessage msg;
      const ChunkReader::Result res = reader_.Next(recv_.ReadPtr(), recv_.Unread(), consumed, msg);
      recv_.Consume(consumed);
      if (res == ChunkReader::kNeedMore) break;
      int d = kProtocolError;
      if (res == ChunkReader::kMessage) d = Dispatch(msg);
      if (d == 0) continue;
      if (d != kProtocolError) return d;
      // A server that breaks the chunk stream is treated like a broken connection.
      transport_.Close();
      // Once the chunk boundaries are lost, neither the buffered bytes nor the half-read messages
      // can be used.
      recv_.Empty();
      reader_.Reset();
      const int h = OnReceiveError(kRecvError);
      if (h != 0) return h;
      break;
    }
  }
}

// Messages with a stream id go to the NetStream if the id is ours and are dropped otherwise; id 0
// carries connection control and commands. A non-zero result ends the run, except kProtocolError,
// which ReceiveLoop handles.
int Session::Dispatch(const RtmpMessage& msg) {
  if (msg.streamId != 0) {
    if (!stream_->HasStreamId() || msg.streamId != stream_->StreamId()) return 0;
    // Only these types on our own stream count as media, so pings and other control traffic cannot
    // hold off the media time-out.
    if (msg.type == 8 || msg.type == 9 || msg.type == 22) {
      mediaSeen_ = true;
      lastMedia_ = NowMs();
    }
    return stream_->OnStreamMessage(msg);
  }
  switch (msg.type) {
    case 1:
      if (msg.size >= 4) {
        // The top bit is masked off. A size of 0 is refused because such chunks could carry no
        // data.
        const std::uint32_t size = ReadBe32(msg.body) & 0x7FFFFFFF;
        if (size == 0) return kProtocolError;
        reader_.SetChunkSize(size);
      }
      return 0;
    case 4:
      return OnUserControl(msg);
    case 5:
      if (msg.size >= 4) windowAckSize_ = ReadBe32(msg.body);
      return 0;
    case 6:
      if (msg.size >= 4) {
        // Answered with a window size message (type 5) that repeats the server's value.
        peerBandwidth_ = ReadBe32(msg.body);
        std::uint8_t body[4];
        PutBe32(body, peerBandwidth_);
        return SendControl(5, body, sizeof body);
      }
      return 0;
    case 20:
      return OnCommand(msg);
    default:
      return 0;
  }
}

int Session::OnUserControl(const RtmpMessage& msg) {
  // An event is 2 bytes of type and at least 4 of value; shorter ones are ignored.
  if (msg.size < 6) return 0;
  const std::uint8_t event = msg.body[1];
  const std::uint32_t value = ReadBe32(msg.body + 2);
  // The value is a stream id for events 1 and 4, so events about another stream change nothing
  // here.
  const bool ours = stream_->HasStreamId() && value == stream_->StreamId();
  switch (event) {
    case 1:  // StreamEOF: the end of a live stream
      if (ours && !stream_->Recorded()) stream_->OnLiveEnd();
      return 0;
    case 4:  // StreamIsRecorded
      if (ours) stream_->MarkRecorded();
      return 0;
    case 6: {  // PingRequest
      // The reply is event 7 with the ping's four value bytes sent back unchanged.
      std::uint8_t body[6] = {0, 7, msg.body[2], msg.body[3], msg.body[4], msg.body[5]};
      return SendControl(4, body, sizeof body);
    }
    default:
      return 0;
  }
}

// Tells replies apart by transaction number: 1 answers the connect, and the stored number answers
// createstream. Commands that cannot be decoded, or that carry another number, are ignored.
int Session::OnCommand(const RtmpMessage& msg) {
  Amf0Reader reader(msg.body, msg.size, runStop_);
  Variant name, txn;
  if (!reader.Decode(name) || !reader.Decode(txn)) return 0;
  const std::int32_t t = txn.AsInt();
  if (t == 1) {
    Variant props, info;
    // If the first value cannot be decoded the second is not tried; info then holds no object, and
    // the reply counts as a refusal.
    reader.Decode(props) && reader.Decode(info);
    const Variant* code = info.IsObject() ? info.FindMember("code") : nullptr;
    if (code && code->IsString() && code->StringRef() == "NetConnection.Connect.Success") {
      state_.store(kSessionConnected);
      return SendCreateStream();
    }
    const Variant* description = info.IsObject() ? info.FindMember("description") : nullptr;
    std::string why = code ? code->AsText() : std::string("the connect was refused");
    if (description && !description->AsText().empty()) why += ": " + description->AsText();
    Failed(why);
    state_.store(kSessionFailed);
    // Ends the run without a reconnection, since this result does not pass through OnReceiveError.
    return 1;
  }
  // A negative stored number means that no createstream is awaiting a reply.
  if (stream_->CreateTransaction() >= 0 && t == stream_->CreateTransaction()) {
    Variant object, id;
    reader.Decode(object) && reader.Decode(id);
    if (!(name.IsString() && name.StringRef() == "_result")) return 0;
    // The id has to be set before SendPlay, which writes it into the play and buffer messages;
    // from then on Dispatch accepts messages for this stream.
    stream_->SetStreamId(static_cast<std::uint32_t>(id.AsInt()));
    stream_->SetPlayPath(playPath_);
    return SendPlay();
  }
  return 0;
}

}  // namespace tidepull
