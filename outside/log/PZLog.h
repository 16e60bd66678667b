// Log, settings store ("Config.xml") and read-only data stores ("Sys.dat").
// One shared library, so every module of a process writes the same log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ---- Log (any thread; a line before PZLogInit or after PZLogUninit goes to stderr)

// An empty name gives the program folder + "<program>.log"; a relative name is
// resolved against the program folder; a second init closes the first log.
// "The program folder" is platform::AppFolder(): the folder named by
// QW_APP_FOLDER_FOR_TESTING when set, so that folder takes every log too.
void PZLogInit(std::string_view name, int a = -1, int b = 0, int c = 0);
// The same without moving the old log aside: for a start that ends at once
// and must not take the log from under a running instance.
void PZLogAppend(std::string_view name);
// Opens the log file `name` (resolved as by PZLogInit; with `rotate` the one
// before it moved aside) for a child program to write its lines into, so
// that its log sits beside this program's whatever folder it runs from. A
// close-on-exec descriptor, or -1 (said in this log).
int PZLogOpenForChild(std::string_view name, bool rotate);
// One line, as PZLog writes it, into such a log.
void PZLogLineTo(int fd, std::string_view utf8Line);
// Keeps the lines written from now until the next PZLogInit or PZLogAppend
// (which write them first) or PZLogUninit (stderr): for a program that must
// read data before it knows whether it may move the old log aside.
void PZLogHold();
// One whole line per call; the caller adds no line end.
void PZLog(std::u16string_view line);
void PZLog(std::string_view utf8Line);
void PZOutput(std::u16string_view line);
void PZOutput(std::string_view utf8Line);
void PZLogUninit();
// The same as PZLog with plain C linkage, for modules that find the log
// library at run time (dlsym) and drop their lines when it is absent.
extern "C" void PZLogUtf16(const char16_t* line, std::size_t length);

// ---- Settings store (keys are ASCII, "System." dotted; texts UTF-16)

// Opens the store on `path`. A file that cannot be parsed is kept aside as
// "<path>.bad" and the store starts empty.
bool InitGlobalConfig(const std::string& path, int a = 0, int b = 0, int c = 0);
// True and *value set when the key exists as an int; otherwise *value is left as preset.
bool PZGetConfigInt(std::string_view key, int* value);
bool PZGetConfigDbl(std::string_view key, double* value);
// A copy of the text, or nothing when the key is missing (or not a text).
std::optional<std::u16string> PZGetConfigStrPtr(std::string_view key);
// Create or replace; each change is in the file when the call returns.
void PZSetConfigInt(std::string_view key, int value);
void PZSetConfigStr(std::string_view key, std::u16string_view value);
void PZSetConfigDbl(std::string_view key, double value);
bool PZConfigFlush();
void ShutdownGlobalConfig();

// ---- Read-only data stores. Null and closed handles are harmless everywhere.

struct ConfigFile;
using ConfigFileHandle = ConfigFile*;

ConfigFileHandle ConfigFileInit(const std::string& path, int a = 0, int b = 0, int c = 0);
std::optional<std::u16string> ConfigGetStrPtr(ConfigFileHandle h, std::string_view key);
// Bounded copy: at most bytes/2 - 1 characters and a NUL; a missing key writes "".
bool ConfigGetStrEx(ConfigFileHandle h, std::string_view key, char16_t* buffer, int bytes);
void ConfigFileDestroy(ConfigFileHandle h);
