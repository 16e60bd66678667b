// The task list's scanner; see TaskListScanner.h. User-interface thread.
#include "core/TaskListScanner.h"

#include <cstring>

namespace tasklist {

namespace {

bool At(std::string_view s, std::size_t pos, std::string_view what) { return s.substr(pos).starts_with(what); }

bool NameEndsAt(std::string_view s, std::size_t pos) {
  return pos < s.size() && std::strchr(" \t\r\n/>", s[pos]) && s[pos] != '\0';
}

// At `pos`, a comment, CDATA section or processing instruction: `pos` moves
// past it. 1 when one was skipped, 0 when there is none, -1 when it has no end.
int SkipMarkup(std::string_view s, std::size_t& pos) {
  static constexpr std::string_view kinds[][2] = {{"<!--", "-->"}, {"<![CDATA[", "]]>"}, {"<?", "?>"}};
  for (const auto& [open, close] : kinds) {
    if (!At(s, pos, open)) continue;
    const auto end = s.find(close, pos + open.size());
    if (end == std::string_view::npos) return -1;
    pos = end + close.size();
    return 1;
  }
  return 0;
}

// A start or end tag at `pos`: `pos` moves past it; `empty` says "<a/>".
bool SkipTag(std::string_view s, std::size_t& pos, bool& empty) {
  for (std::size_t i = pos + 1; i < s.size(); ++i) {
    if (s[i] == '"' || s[i] == '\'') {
      i = s.find(s[i], i + 1);
      if (i == std::string_view::npos) return false;
    } else if (s[i] == '>') {
      empty = s[i - 1] == '/';
      pos = i + 1;
      return true;
    }
  }
  return false;
}

// The element whose start tag is at `pos`: `pos` moves past its end.
bool SkipElement(std::string_view s, std::size_t& pos) {
  int depth = 0;
  for (;;) {
    if (const int m = SkipMarkup(s, pos); m < 0) {
      return false;
    } else if (m == 0) {
      if (pos + 1 >= s.size() || s[pos + 1] == '!') return false;
      const bool end = s[pos + 1] == '/';
      bool empty = false;
      if (!SkipTag(s, pos, empty)) return false;
      depth += end ? -1 : empty ? 0 : 1;
      if (depth <= 0) return depth == 0;
    }
    pos = s.find('<', pos);
    if (pos == std::string_view::npos) return false;
  }
}

}  // namespace

bool SplitTasks(std::string_view s, std::string& rest, const std::function<bool(std::string_view)>& task) {
  std::size_t pos = At(s, 0, "\xEF\xBB\xBF") ? 3 : 0;
  for (;;) {
    pos = s.find_first_not_of(" \t\r\n", pos);
    if (pos == std::string_view::npos || s[pos] != '<') return false;
    if (const int m = SkipMarkup(s, pos); m < 0)
      return false;
    else if (m > 0)
      continue;
    if (!At(s, pos, "<!DOCTYPE")) break;
    const auto end = s.find_first_of("[<>\"'", pos + 9);
    if (end == std::string_view::npos || s[end] != '>') return false;
    pos = end + 1;
  }
  bool empty = false;
  if (!At(s, pos, "<TaskList") || !NameEndsAt(s, pos + 9) || !SkipTag(s, pos, empty) || empty) return false;
  std::size_t copied = 0;
  for (;;) {
    pos = s.find('<', pos);
    if (pos == std::string_view::npos || pos + 1 >= s.size()) return false;
    if (const int m = SkipMarkup(s, pos); m < 0)
      return false;
    else if (m > 0)
      continue;
    if (s[pos + 1] == '/') break;  // the list's end
    const std::size_t start = pos;
    if (!SkipElement(s, pos)) return false;
    if (At(s, start, "<TaskNode") && NameEndsAt(s, start + 9)) {
      rest.append(s.substr(copied, start - copied));
      rest += "<TaskNode/>";
      copied = pos;
      if (!task(s.substr(start, pos - start))) return false;
    }
  }
  rest.append(s.substr(copied));
  return true;
}

}  // namespace tasklist
