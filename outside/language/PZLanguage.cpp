// Interface texts by key. A language file is XML:
//   <Language name="English">
//     <Text key="BtnOk_Caption">OK</Text>
//     <Group name="Color_Param"><Attribute name="BKColor" value="16119542"/></Group>
//   </Language>
// Other XML files in the folder (another program's resources) are skipped.
#include "outside/language/PZLanguage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "common/WideFileUtils.h"
#include "outside/log/PZLog.h"
#include "platform/RegularFile.h"

namespace {

struct LanguageFile {
  std::u16string name;
  std::string path;
};

struct State {
  std::mutex mu;
  std::vector<LanguageFile> languages;  // in file name order
  std::map<std::string, std::u16string, std::less<>> texts;
  std::map<std::string, std::map<std::string, std::u16string, std::less<>>, std::less<>> groups;
};

State& S() {
  static State* s = new State;
  return *s;
}

bool EndsWithDat(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".dat";
}

// Parses `path`; the root element when it is one of our language files, else empty.
pugi::xml_node LoadLanguageRoot(const std::string& path, pugi::xml_document& doc) {
  std::string bytes;
  if (!platform::ReadRegularFile(path, bytes)) {
    PZLog("Language file " + path + " cannot be read: " + platform::ReadFailureText(errno));
    return {};
  }
  pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) {
    PZLog("Language file " + path + " cannot be read: " + r.description());
    return {};
  }
  pugi::xml_node root = doc.document_element();
  if (std::strcmp(root.name(), "Language") != 0 || *root.attribute("name").value() == 0) return {};
  return root;
}

// Case folding for names: ASCII and Latin-1 letters.
char16_t Fold(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
  return c;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

}  // namespace

bool MLInit(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fec;
    // Anything but a folder is read, so that what cannot be a language file is reported.
    if (!it->is_directory(fec) && EndsWithDat(it->path().filename().string())) files.push_back(it->path());
  }
  if (ec) PZLog("Languages: cannot list " + folder + ": " + ec.message());
  std::sort(files.begin(), files.end());

  std::vector<LanguageFile> found;
  for (const auto& f : files) {
    pugi::xml_document doc;
    pugi::xml_node root = LoadLanguageRoot(f.string(), doc);
    if (root) found.push_back({Utf8ToWide(root.attribute("name").value()), f.string()});
  }

  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.languages = std::move(found);
  s.texts.clear();
  s.groups.clear();
  return !s.languages.empty();
}

bool MLLoadLanguageResByName(std::u16string_view name) {
  std::string path;
  {
    State& s = S();
    std::lock_guard<std::mutex> lock(s.mu);
    for (const auto& l : s.languages) {
      if (SameName(l.name, name)) {
        path = l.path;
        break;
      }
    }
  }
  if (path.empty()) {
    PZLog(u"Languages: no language named " + std::u16string(name));
    return false;
  }

  pugi::xml_document doc;
  pugi::xml_node root = LoadLanguageRoot(path, doc);
  if (!root) return false;  // the file changed since MLInit; keep what is loaded
  std::map<std::string, std::u16string, std::less<>> texts;
  std::map<std::string, std::map<std::string, std::u16string, std::less<>>, std::less<>> groups;
  for (pugi::xml_node t : root.children("Text")) {
    const char* key = t.attribute("key").value();
    if (*key) texts[key] = Utf8ToWide(t.text().get());
  }
  for (pugi::xml_node g : root.children("Group")) {
    auto& group = groups[g.attribute("name").value()];
    for (pugi::xml_node a : g.children("Attribute")) {
      const char* attr = a.attribute("name").value();
      if (*attr) group[attr] = Utf8ToWide(a.attribute("value").value());
    }
  }

  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.texts = std::move(texts);
  s.groups = std::move(groups);
  return true;
}

int MLGetLanguageCount() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<int>(s.languages.size());
}

std::u16string MLGetLanguageName(int index) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  if (index < 0 || static_cast<size_t>(index) >= s.languages.size()) return {};
  return s.languages[static_cast<size_t>(index)].name;
}

// Texts are plain text. Some hold a "%s" that callers replace themselves; a text
// from a language file is never handed to printf as a format.
std::u16string MLGetText(std::string_view key) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.texts.find(key);
  return it == s.texts.end() ? std::u16string() : it->second;
}

std::u16string MLGetAttribute(std::string_view group, std::string_view name) {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  auto g = s.groups.find(group);
  if (g == s.groups.end()) return {};
  auto it = g->second.find(name);
  return it == g->second.end() ? std::u16string() : it->second;
}

void MLClose() {
  State& s = S();
  std::lock_guard<std::mutex> lock(s.mu);
  s.languages.clear();
  s.texts.clear();
  s.groups.clear();
}
