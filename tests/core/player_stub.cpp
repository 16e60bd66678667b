// Writes its arguments, NUL-separated, to $QW_PLAYER_RECORD (temp + rename).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = std::getenv("QW_PLAYER_RECORD");
  if (!record) return 2;
  const std::string tmp = std::string(record) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return 1;
  // The + 1 also writes the argument's own NUL, so blanks survive: "a b" takes four bytes.
  for (int i = 1; i < argc; ++i) std::fwrite(argv[i], 1, std::char_traits<char>::length(argv[i]) + 1, f);
  std::fclose(f);
  // Renaming after the close means a waiting test finds only a complete record.
  return std::rename(tmp.c_str(), record) == 0 ? 0 : 1;
}
