// Real peers for the end-to-end tests: child processes, nginx with its RTMP
// module on a free loopback port, media made by ffmpeg, and the outside
// checkers (ffmpeg's framemd5, flvmeta).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peers {

std::string MakeTempDir(const char* tag);
void RemoveTree(const std::string& dir);
int FreePort();
bool Have(const std::string& program);

struct RunResult {
  int status = -1;  // exit code, or -1
  std::string output;
};
// Runs a program (no shell) and collects its output; killed after the time.
RunResult Run(const std::vector<std::string>& argv, int timeoutMs = 60000);

class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // With `user` (a uid, root only), the program runs as that user and its group.
  bool Start(const std::vector<std::string>& argv, const std::string& logPath = "/dev/null",
             uid_t user = static_cast<uid_t>(-1));
  // SIGTERM, then SIGKILL after the grace time; always reaped.
  void Stop(int graceMs = 2000);
  // True when the process ended within the time.
  bool Wait(int timeoutMs);
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// nginx serving <dir>/media as "vod" and two live applications. Everything
// it writes (logs, pid file) stays in <dir>, and it runs as any user.
class Nginx {
 public:
  ~Nginx() { Stop(); }
  // Picks a free port, and another when that one is taken meanwhile. With
  // `user`, nginx runs as that user.
  bool Start(const std::string& dir, uid_t user = static_cast<uid_t>(-1));
  void Stop();
  // Again on the same port.
  bool Restart();
  std::string AccessLog() const { return dir_ + "/access.log"; }
  std::string ErrorLog() const { return dir_ + "/error.log"; }  // level info: it names each publish
  int port() const { return port_; }
  std::string Url(const std::string& app) const;
  std::string MediaDir() const { return dir_ + "/media"; }

 private:
  bool Launch();
  bool WaitListening(int timeoutMs);
  std::string dir_;
  int port_ = 0;
  uid_t user_ = static_cast<uid_t>(-1);
  Process process_;
};

// A media file made by ffmpeg once per build tree (shared by parallel tests).
// Names: "clip.flv" (10 s), "clip.mp4", "late.flv" (timestamps past 0xFFFFFF).
std::string Media(const std::string& name);
// Copies a media file into a folder.
bool CopyFile(const std::string& from, const std::string& to);

// Each packet as "kind size md5" (kind "v" or "a"), in file order, from
// ffmpeg's framemd5.
std::vector<std::string> Packets(const std::string& path);
// Packets of one kind only.
std::vector<std::string> StreamPackets(const std::vector<std::string>& packets, char stream);
// What flvmeta --check finds wrong: its error and fatal codes ("E70046",
// "F12009"), and a line for an exit code that its findings do not explain.
std::vector<std::string> FlvmetaErrors(const std::string& path);

}  // namespace peers
