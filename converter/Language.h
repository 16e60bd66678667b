// Tessaly's interface texts ("Languages/Convert.dat", XML) applied to its
// forms through Qt's properties, its INI settings file, and the developer
// switches that write a form's texts out as a language file. Main thread.
#pragma once

#include <QString>

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

class QObject;
class QWidget;

class ConverterLanguage {
 public:
  struct Item {
    std::string file;
    std::string id;
    std::string name;
  };

  // Lists the files matching `pattern` (a folder and a file name with * and
  // ?) that parse and have a name; a bad file is skipped. Nothing is current.
  int LoadFiles(const std::string& pattern);
  // The first language whose Id equals `id` in any case becomes current.
  bool Select(const std::string& id);
  const std::vector<Item>& Items() const { return items_; }
  bool HasCurrent() const { return static_cast<bool>(current_.document_element()); }

  // Applies the current language to `form` and its children.
  void Translate(QWidget* form);

 private:
  std::vector<Item> items_;
  pugi::xml_document current_;
};

// Applies one element's attributes and children to `target` (exposed for tests).
void ApplyLanguageNode(QObject* form, QObject* target, const pugi::xml_node& node, bool byNameAttribute);
// Sets a property from its text; false when it was not set. `ok` false means
// the text did not parse for that type (ends the element).
bool SetPropertyFromText(QObject* target, const QString& name, const QString& text, bool* ok);

// The value of `key` in `[section]` of the INI file `file` (names in any
// case, blanks around names and value and one pair of quotes around the value
// dropped, at most 4095 bytes), `fallback` when the file, section or key is
// missing or the file cannot be read (the reason is logged).
std::string IniReadString(const std::string& file, std::string_view section, std::string_view key,
                          const std::string& fallback);
// "DefLanguage" of section "System" of the settings file (read only), "ENU"
// when missing.
std::string ReadDefLanguage(const std::string& settingsFile);

enum class DeveloperSwitch { None, LanguageFile, FormFile };
// "-" or "/" + "MakeLangRes" or "MakeFormRes" (any case); `file` gets what
// follows the name, without a leading ':'.
DeveloperSwitch FindDeveloperSwitch(int argc, char** argv, std::string* file);
// Writes the program's forms (temp + rename) and tells so on stdout.
bool WriteFormResources(DeveloperSwitch kind, const std::string& file, const ConverterLanguage& language);
// The element that holds `form`'s texts in `kind`'s layout.
void DumpForm(QWidget* form, DeveloperSwitch kind, pugi::xml_node forms);
