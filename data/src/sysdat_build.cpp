/*
 * Reads name = value lines into entries, then scrambles the values whose name starts with ~ in a
 * second pass, so the key line may stand anywhere in the source. The XML goes to a temporary file
 * that is renamed over the target as the last step, so a run that fails leaves an earlier output
 * as it was.
 */
#include "core/Scrambler.h"
// Writes Sys.dat (the settings store's XML form) from its readable source,
// scrambling the marked values with CodeKey2.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The readers fetch at most 254 UTF-16 characters.
constexpr std::size_t kMaxStoredChars = 254;

// Also strips \r, so CRLF sources work. "  a b " gives b = 2 and a last position of 4, hence
// substr(2, 3) = "a b".
std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Entry {
  std::string name, value;
  bool scramble = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: sysdat_build <Sys.dat.in> <Sys.dat>\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << argv[1] << ": cannot read\n";
    return 1;
  }
  std::vector<Entry> entries;
  std::string key;
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits: "a = b=c" gives the name "a" and the value "b=c".
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      std::cerr << argv[1] << ":" << no << ": expected name = value\n";
      return 1;
    }
    Entry e{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
    if (!e.name.empty() && e.name[0] == '~') {
      e.scramble = true;
      e.name = Trim(e.name.substr(1));
    }
    if (e.name == "CodeKey2") key = e.value;
    entries.push_back(std::move(e));
  }
  for (Entry& e : entries) {
    if (!e.scramble) continue;
    const std::string hex = ScrambleString(e.value, key);
    // Descrambling again proves that a reader with the same key gets the source value back. One
    // failure ends the run before any output is opened.
    if (hex.empty() || hex.size() > kMaxStoredChars || DescrambleString(hex, key) != e.value) {
      std::cerr << argv[1] << ": " << e.name << " cannot be scrambled with CodeKey2 within " << kMaxStoredChars
                << " digits\n";
      return 1;
    }
    e.value = hex;
  }

  const std::filesystem::path out(argv[2]);
  const std::filesystem::path tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Config>\n";
    for (const Entry& e : entries) {
      f << "  <Value name=\"" << Escape(e.name) << "\" type=\"str\">" << Escape(e.value) << "</Value>\n";
    }
    f << "</Config>\n";
    // Buffered write errors may show up only at the flush, so it is checked before the rename.
    if (!f.flush()) {
      std::cerr << tmp << ": cannot write\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::cerr << out << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
