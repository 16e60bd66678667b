/*
 * Runs outside programs for the RTMP tests and turns their output into values a test can compare.
 * Short commands go through Run, which collects output under a time limit, while long-lived ones
 * are held by a Process that is signalled and reaped. Nginx builds on Process: it writes a
 * configuration, launches the server and waits until it really accepts connections. Media makes
 * sample clips with ffmpeg once and shares them between test processes through a file lock. The
 * remaining functions reduce ffmpeg and flvmeta output to lists of strings, so that two files can
 * be checked against each other.
 */
#include "tests/rtmp/Peers.h"

#include "tests/rtmp/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace peers {

namespace {

using Clock = std::chrono::steady_clock;

// The pointers refer to the strings in argv, which must outlive the result. execvp needs the
// closing null.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const auto& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

// mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. Failure
// gives an empty string, which RemoveTree ignores.
std::string MakeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/tp-") + tag + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

void RemoveTree(const std::string& dir) {
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

// The port is free again on return, so something else may take it before the caller binds it;
// Nginx::Start retries for that reason. The result is 0 when no socket could be opened.
int FreePort() {
  int port = 0;
  const int fd = loopback::Listen(port, 1);
  if (fd >= 0) close(fd);
  return port;
}

// Looks in fixed directories and not in PATH, so tools in /usr/sbin are found for ordinary users
// too.
bool Have(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/local/bin/"})
    if (access((dir + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Collects stdout and stderr together. The status is the exit code, 127 when the program could not
// be executed, or -1 when a signal ended it, as happens on timeout.
RunResult Run(const std::vector<std::string>& argv, int timeoutMs) {
  RunResult result;
  int pipefd[2];
  // Copies made by dup2 do not inherit the close-on-exec flag, so the program keeps only
  // descriptors 1 and 2 and the original pipe ends vanish at exec.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid < 0) return result;
  if (pid == 0) {
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    auto args = Argv(argv);
    execvp(args[0], args.data());
    // Unlike exit, _exit runs no exit handlers and flushes no buffers copied from the test
    // process.
    _exit(127);
  }
  // While the parent held a write end open, read would never report the end of the output.
  close(pipefd[1]);
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the check of the time left then
    // decides whether to kill.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Ends any earlier child first. True means only that the fork worked: a failed change of user
// shows up later as exit 126 and a failed exec as 127.
bool Process::Start(const std::vector<std::string>& argv, const std::string& logPath, uid_t user) {
  Stop();
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // A user of -1 keeps the current one. Groups must be dropped before setuid, which gives up the
    // right to change them.
    if (user != static_cast<uid_t>(-1)) {
      const passwd* pw = getpwuid(user);
      if (!pw || setgroups(0, nullptr) != 0 || setgid(pw->pw_gid) != 0 || setuid(user) != 0) _exit(126);
    }
    // Linux clears this setting when the effective user or group changes, so it has to come after
    // the switch above.
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
    // Opened as the new user, who therefore needs write access to it; appending keeps the output
    // of earlier starts.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log >= 0) {
      dup2(log, 1);
      dup2(log, 2);
    }
    const int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    auto args = Argv(argv);
    execvp(args[0], args.data());
    _exit(127);
  }
  pid_ = pid;
  return true;
}

// Also reaps the child, and returns true when there is none. A timeout of 0 checks once without
// sleeping, which Nginx::Launch uses to notice an early exit.
bool Process::Wait(int timeoutMs) {
  if (pid_ <= 0) return true;
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    if (Clock::now() >= end) return false;
    Sleep(10);
  }
}

// Wait clears pid_ as soon as the child is reaped, so SIGKILL is sent only to one that outlasted
// the grace period.
void Process::Stop(int graceMs) {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (!Wait(graceMs)) {
    kill(pid_, SIGKILL);
    Wait(5000);
  }
  pid_ = -1;
}

bool Nginx::Start(const std::string& dir, uid_t user) {
  dir_ = dir;
  user_ = user;
  std::filesystem::create_directories(dir_ + "/media");
  for (int attempt = 0; attempt < 5; ++attempt) {
    // A fresh port for each of up to five attempts, since the last may have been taken before
    // nginx bound it.
    port_ = FreePort();
    std::ofstream conf(dir_ + "/nginx.conf");
    // No "user" line: with one process nginx never changes user, so it
    // runs the same as root and as anyone else.
    conf << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
         << "daemon off; master_process off;\n"
         << "pid " << dir_ << "/nginx.pid;\n"
         << "error_log " << dir_ << "/error.log info;\n"
         << "events { worker_connections 256; }\n"
         << "rtmp {\n"
         << "  access_log " << AccessLog() << ";\n"
         << "  server {\n"
         << "  listen 127.0.0.1:" << port_ << ";\n"
         << "  chunk_size 4096;\n"
         << "  out_queue 16384; out_cork 8192;\n"
         << "  application vod { play " << dir_ << "/media; }\n"
         << "  application live { live on; }\n"
         << "  application live_end { live on; idle_streams off; }\n"
         << "} }\n";
    conf.close();
    if (Launch()) return true;
  }
  return false;
}

// Reuses the port and configuration written by Start, so URLs handed out earlier stay valid.
bool Nginx::Restart() { return Launch(); }

bool Nginx::Launch() {
  process_.Stop();
  const std::string pidFile = dir_ + "/nginx.pid";
  // A file left by the previous run must not be mistaken for a sign that the new one is ready.
  std::filesystem::remove(pidFile);
  // "-e": the log nginx opens before it reads its configuration.
  if (!process_.Start({"nginx", "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"}, dir_ + "/nginx.out",
                      user_))
    return false;
  // nginx writes its pid file once its listening socket is bound; a port
  // taken meanwhile makes it give up without one.
  const auto end = Clock::now() + std::chrono::milliseconds(10000);
  while (Clock::now() < end) {
    std::ifstream in(pidFile);
    int pid = 0;
    // With "daemon off" the forked process is nginx itself, so the pids must be equal. An empty or
    // half-written file fails the test and is read again.
    if (in >> pid && pid == process_.Pid()) return WaitListening(5000);
    if (process_.Wait(0)) return false;
    Sleep(10);
  }
  return false;
}

void Nginx::Stop() { process_.Stop(); }

bool Nginx::WaitListening(int timeoutMs) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Clock::now() < end) {
    const int fd = loopback::Connect(port_);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    Sleep(20);
  }
  return false;
}

std::string Nginx::Url(const std::string& app) const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/" + app; }

// Makes the file on first use and returns its path from then on. The path comes back even if
// ffmpeg failed, so the caller finds out on opening it.
std::string Media(const std::string& name) {
  // What a file is made from is made first, before taking the lock.
  const std::string source = name == "clip.flv" ? std::string() : Media("clip.flv");
  const char* bin = std::getenv("QW_BIN_DIR");
  const std::string dir = std::string(bin ? bin : "/tmp") + "/../tests/rtmp-media";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name;
  const int lock = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // Other test processes wait here and then find the finished file. A flock belongs to the open
  // file, so a nested call that opened .lock again would wait for its own caller.
  flock(lock, LOCK_EX);
  if (access(path.c_str(), R_OK) != 0) {
    // Written under another name and renamed only on success, so an interrupted run leaves nothing
    // under the final one. The ".part" ending hides the format, hence the explicit "-f".
    const std::string tmp = path + ".part";
    std::vector<std::string> argv;
    if (name == "clip.flv") {
      argv = {"ffmpeg",  "-loglevel", "error", "-y",
              "-f",      "lavfi",     "-i",    "testsrc2=size=640x360:rate=25",
              "-f",      "lavfi",     "-i",    "sine=frequency=440:sample_rate=44100",
              "-t",      "10",        "-c:v",  "libx264",
              "-preset", "veryfast",  "-b:v",  "1M",
              "-g",      "50",        "-c:a",  "aac",
              "-b:a",    "128k",      "-f",    "flv",
              tmp};
    } else if (name == "clip.mp4") {
      argv = {"ffmpeg", "-loglevel", "error", "-y", "-i", source, "-c", "copy", "-f", "mp4", tmp};
    } else if (name == "late.flv") {
      // 16778 seconds is 16778000 ms, just above 16777215, the largest 24-bit value, so each
      // timestamp needs the extended byte.
      argv = {"ffmpeg", "-loglevel",         "error", "-y", "-i",  source, "-t", "5", "-c",
              "copy",   "-output_ts_offset", "16778", "-f", "flv", tmp};
    }
    if (!argv.empty() && Run(argv, 120000).status == 0) std::filesystem::rename(tmp, path);
  }
  flock(lock, LOCK_UN);
  close(lock);
  return path;
}

bool CopyFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  return std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
}

// Reduces each packet to kind, size and hash, leaving out times, so copies with shifted timestamps
// compare equal. A video line "0, 0, 0, 1, 1234, abc" becomes "v 1234 abc".
std::vector<std::string> Packets(const std::string& path) {
  const RunResult r =
      Run({"ffmpeg", "-loglevel", "error", "-i", path, "-map", "0", "-c", "copy", "-f", "framemd5", "-"});
  std::vector<std::string> out;
  std::istringstream in(r.output);
  std::string line;
  std::map<std::string, std::string> kind;  // stream index -> "v" or "a"
  while (std::getline(in, line)) {
    // The prefix is 12 characters long, so "#media_type 0: video" yields index "0" and kind "v".
    if (line.rfind("#media_type ", 0) == 0) {
      const auto colon = line.find(':');
      if (colon != std::string::npos)
        kind[line.substr(12, colon - 12)] = line.find("video", colon) != std::string::npos ? "v" : "a";
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    // stream, dts, pts, duration, size, hash
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string field;
    while (std::getline(ls, field, ',')) {
      const auto b = field.find_first_not_of(' ');
      f.push_back(b == std::string::npos ? "" : field.substr(b));
    }
    if (f.size() >= 6) out.push_back((kind.count(f[0]) ? kind[f[0]] : f[0]) + " " + f[4] + " " + f[5]);
  }
  return out;
}

std::vector<std::string> StreamPackets(const std::vector<std::string>& packets, char stream) {
  std::vector<std::string> out;
  for (const auto& p : packets)
    if (!p.empty() && p[0] == stream) out.push_back(p);
  return out;
}

std::vector<std::string> FlvmetaErrors(const std::string& path) {
  const RunResult r = Run({"flvmeta", "--check", "--level=error", path});
  std::vector<std::string> out;
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // Each pattern ends in the first letter of the code, so stepping back one character keeps it:
    // "error E12345" gives "E12345".
    for (const char* kind : {"error E", "fatal F"}) {
      const auto pos = line.find(kind);
      if (pos != std::string::npos) out.push_back(line.substr(pos + std::strlen(kind) - 1, 6));
    }
  }
  // 0 when it found nothing, 9 when it found errors; anything else, or 9
  // with nothing listed, is a finding of its own.
  if (r.status != 0 && !(r.status == 9 && !out.empty())) out.push_back("flvmeta exit " + std::to_string(r.status));
  return out;
}

}  // namespace peers
