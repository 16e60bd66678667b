// libFuzzer target: bytes as a language file, listed, loaded and looked up.
// Scratch files live under $TMPDIR, which the runner owns.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "outside/language/PZLanguage.h"

namespace {
const std::string& Folder() {
  static const std::string folder = [] {
    std::string tmpl = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/fuzz-language-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return tmpl + "/";
  }();
  return folder;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::ofstream(Folder() + "Fuzz.dat", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (MLInit(Folder())) {
    for (int i = 0; i < MLGetLanguageCount(); ++i) {
      if (MLLoadLanguageResByName(MLGetLanguageName(i))) {
        MLGetText("BtnOk_Caption");
        MLGetText("CopyFileExist");
        MLGetAttribute("Color_Param", "BKColor");
      }
    }
  }
  MLClose();
  return 0;
}
