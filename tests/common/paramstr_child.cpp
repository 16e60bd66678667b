// Not a test: the child WideFileUtils.ParamStrOfAChild starts with known
// arguments ("first", "", "a b", "wörd"). Exits 0 when WideParamStr gives
// them back as it should, else names what differs on stderr and exits 1.
#include <cstdio>
#include <string>

#include "common/WideFileUtils.h"

int main() {
  const std::u16string want[] = {u"first", u"a b", u"w\u00f6rd", u""};  // the empty argument is skipped, as "" is
  int status = 0;
  for (int i = 0; i < 4; ++i) {
    if (WideParamStr(i + 1) == want[i]) continue;
    std::fprintf(stderr, "argument %d: got \"%s\"\n", i + 1, WideToUtf8(WideParamStr(i + 1)).c_str());
    status = 1;
  }
  return status;
}
