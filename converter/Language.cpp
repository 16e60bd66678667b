/*
 * Translates a form from XML language files, reads single values from an INI file and writes a
 * form's properties out as XML. LoadFiles lists the usable files, Select parses the chosen one
 * into current_, and Translate walks its elements alongside the form's objects, setting Qt
 * properties by name. So the order is LoadFiles, Select, Translate; without a current document
 * Translate does nothing. DumpForm goes the opposite way and writes the Caption and Hint names
 * that SetPropertyFromText reads. File trouble is logged or printed and turned into a skipped
 * file, a fallback or false.
 */
#include "converter/Language.h"

#include "common/WideFileUtils.h"
#include "converter/FrmConvert.h"
#include "outside/log/PZLog.h"
#include "platform/RegularFile.h"

#include <cstring>

#include <QColor>
#include <QCoreApplication>
#include <QEvent>
#include <QFont>
#include <QMetaProperty>
#include <QPalette>
#include <QSaveFile>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include <fnmatch.h>

namespace {

// A settings file holds one short value; far more is not one.
constexpr std::size_t kMaxSettingsBytes = 1u << 20;
// The longest value taken, as the system's own reader cuts it.
constexpr std::size_t kMaxSettingsValue = 4095;

bool SameText(std::string_view a, std::string_view b) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

// Colour names of the system's own files; values are 0x00BBGGRR.
struct NamedColour {
  const char* name;
  int value;
};
constexpr NamedColour kColours[] = {
    {"clBlack", 0x000000},   {"clMaroon", 0x000080},  {"clGreen", 0x008000}, {"clOlive", 0x008080},
    {"clNavy", 0x800000},    {"clPurple", 0x800080},  {"clTeal", 0x808000},  {"clGray", 0x808080},
    {"clSilver", 0xC0C0C0},  {"clRed", 0x0000FF},     {"clLime", 0x00FF00},  {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},    {"clFuchsia", 0xFF00FF}, {"clAqua", 0xFFFF00},  {"clWhite", 0xFFFFFF},
    {"clBtnFace", 0xF0F0F0},
};

// Red is the lowest byte, the reverse of the usual RGB order: clNavy, 0x800000, becomes red 0,
// green 0, blue 128.
QColor FromTColor(int v) { return QColor(v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF); }

// Decimal, else a colour name, else 0.
int IntFromText(const QString& text) {
  bool ok = false;
  // Base 10 only: "255" is a number, while "$FF" is neither a number nor a listed name and so ends
  // as 0, black when used as a colour.
  int v = text.trimmed().toInt(&ok);
  if (ok) return v;
  for (const NamedColour& c : kColours)
    if (text.trimmed().compare(QLatin1String(c.name), Qt::CaseInsensitive) == 0) return c.value;
  return 0;
}

// Qt's own indexOfProperty is case-sensitive, so the list is searched by hand. It includes
// inherited properties; -1 means none matched.
int FindProperty(const QObject* target, const QString& name) {
  const QMetaObject* mo = target->metaObject();
  for (int i = 0; i < mo->propertyCount(); ++i)
    if (name.compare(QLatin1String(mo->property(i).name()), Qt::CaseInsensitive) == 0) return i;
  return -1;
}

void ApplyFont(QWidget* w, const pugi::xml_node& font) {
  // Starts from the widget's present font, so an attribute that is missing keeps what the widget
  // has.
  QFont f = w->font();
  if (auto a = font.attribute("Name")) f.setFamily(QString::fromUtf8(a.value()));
  if (auto a = font.attribute("Size")) {
    bool ok = false;
    int size = QString::fromUtf8(a.value()).toInt(&ok);
    // A size that is not a number, or is zero or less, leaves the point size alone; setPointSize
    // needs a value above zero.
    if (ok && size > 0) f.setPointSize(size);
  }
  if (auto a = font.attribute("Style")) {
    const QString s = QString::fromUtf8(a.value()).toLower();
    // Style sets all four flags together: "fsBold" turns bold on and the other three off, and an
    // empty Style clears them all.
    f.setBold(s.contains("bold"));
    f.setItalic(s.contains("italic"));
    f.setUnderline(s.contains("underline"));
    f.setStrikeOut(s.contains("strikeout"));
  }
  w->setFont(f);
  if (auto a = font.attribute("Color")) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, FromTColor(IntFromText(QString::fromUtf8(a.value()))));
    w->setPalette(p);
  }
}

// A language file is shipped: a FIFO, a folder or a huge file in its place is
// reported and skipped, never waited on.
bool LoadLanguageDocument(const std::string& file, pugi::xml_document& doc) {
  // Emptied first, so a failed load leaves no part of an earlier language behind.
  doc.reset();
  std::string bytes;
  if (!platform::ReadRegularFile(file, bytes)) {
    PZLog("Tessaly: language file " + file + " cannot be read: " + platform::ReadFailureText(errno));
    return false;
  }
  if (pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size()); !r) {
    PZLog("Tessaly: language file " + file + " cannot be read: " + r.description());
    return false;
  }
  return true;
}

QObject* FindComponent(QObject* form, QObject* parent, const QString& name) {
  // The nearest match wins: first anything below the parent element's object, then the whole form,
  // so an element still finds its control when the file's nesting differs from the widgets'.
  // Object names must match in case, unlike property names.
  if (QObject* c = parent->findChild<QObject*>(name)) return c;
  return form->findChild<QObject*>(name);
}

}  // namespace

bool SetPropertyFromText(QObject* target, const QString& name, const QString& text, bool* ok) {
  *ok = true;
  // Caption becomes `text` for a label or check box and `windowTitle` for an object without a text
  // property, such as the form itself.
  QString prop = name;
  auto* widget = qobject_cast<QWidget*>(target);
  if (name.compare("Caption", Qt::CaseInsensitive) == 0)
    prop = FindProperty(target, "text") >= 0 ? "text" : "windowTitle";
  else if (name.compare("Hint", Qt::CaseInsensitive) == 0)
    prop = "toolTip";
  else if (name.compare("Color", Qt::CaseInsensitive) == 0 && widget) {
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, FromTColor(IntFromText(text)));
    widget->setPalette(p);
    // A child widget does not normally paint its own Window colour; without this the new colour
    // could stay invisible.
    widget->setAutoFillBackground(true);
    return true;
  }
  int index = FindProperty(target, prop);
  if (index < 0) return false;
  QMetaProperty mp = target->metaObject()->property(index);
  // Read-only properties end here with `ok` still true, so the element's other attributes are
  // still applied. A progress bar's `text` is one of these.
  if (!mp.isWritable()) return false;
  switch (mp.metaType().id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
      return mp.write(target, IntFromText(text));
    case QMetaType::QString:
      return mp.write(target, text);
    case QMetaType::LongLong:
    case QMetaType::ULongLong: {
      bool parsed = false;
      // The one case that clears `ok`: 64-bit numbers have no fallback, whereas IntFromText turns
      // unreadable text into 0.
      qlonglong v = text.trimmed().toLongLong(&parsed);
      if (!parsed) {
        *ok = false;
        return false;
      }
      return mp.write(target, v);
    }
    case QMetaType::QStringList:
      // One list entry per line. In the file the break has to be written as &#10;, since the
      // parser turns a plain line break in an attribute into a space.
      return mp.write(target, text.split('\n'));
    default:
      return false;
  }
}

// Recurses with `target` moving down to the matched object while `form` stays the same, as the
// wider place to search. Attributes go first, then children; an element whose object is not found
// is skipped with everything below it.
void ApplyLanguageNode(QObject* form, QObject* target, const pugi::xml_node& node, bool byNameAttribute) {
  if (!form || !target || !node) return;
  for (pugi::xml_attribute a : node.attributes()) {
    if (SameText(a.name(), "Name")) continue;  // never renames
    bool ok = true;
    SetPropertyFromText(target, QString::fromUtf8(a.name()), QString::fromUtf8(a.value()), &ok);
    if (!ok) return;  // applied attributes stay; the rest of the element is skipped
  }
  for (pugi::xml_node child : node.children()) {
    if (child.type() != pugi::node_element) continue;
    if (SameText(child.name(), "Font")) {
      if (auto* w = qobject_cast<QWidget*>(target)) ApplyFont(w, child);
      continue;
    }
    QString name = QString::fromUtf8(child.name());
    // In this layout the element is named after a class and the attribute holds the object:
    // <TLabel name="lblFile"> stands for <lblFile>. Without the attribute the element's own name
    // is used.
    if (byNameAttribute && *child.attribute("name").value()) name = QString::fromUtf8(child.attribute("name").value());
    if (QObject* c = FindComponent(form, target, name)) ApplyLanguageNode(form, c, child, byNameAttribute);
  }
}

int ConverterLanguage::LoadFiles(const std::string& pattern) {
  items_.clear();
  current_.reset();
  std::filesystem::path p(pattern);
  const std::string mask = p.filename().string();
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // The error_code forms keep a missing or unreadable folder from throwing; the loop ends and the
  // list stays empty or holds what was found so far.
  for (std::filesystem::directory_iterator it(p.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, so an entry that cannot be examined does not end the whole listing.
    std::error_code fec;
    if (it->is_directory(fec)) continue;
    if (::fnmatch(mask.c_str(), it->path().filename().c_str(), 0) == 0) files.push_back(it->path());
  }
  // Directory order is unspecified. Sorting fixes which file wins in Select when two carry the
  // same Id.
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    pugi::xml_document doc;
    if (!LoadLanguageDocument(f.string(), doc)) continue;
    pugi::xml_node root = doc.child("LanguageResource");
    if (!root || !*root.attribute("name").value()) continue;
    items_.push_back({f.string(), root.attribute("Id").value(), root.attribute("name").value()});
  }
  return static_cast<int>(items_.size());
}

bool ConverterLanguage::Select(const std::string& id) {
  for (const Item& item : items_) {
    if (!SameText(item.id, id)) continue;
    LoadLanguageDocument(item.file, current_);
    PZLog("Tessaly: language " + item.id + " (" + item.name + ")");
    return true;
  }
  // An unknown id leaves the language chosen earlier in place.
  PZLog("Tessaly: no language \"" + id + "\" among " + std::to_string(items_.size()) + " language files");
  return false;
}

void ConverterLanguage::Translate(QWidget* form) {
  pugi::xml_node root = current_.child("LanguageResource");
  if (!form || !root) return;
  // Applied before the form's own element, so a Font given there overrides this default.
  if (pugi::xml_node font = root.child("Default").child("Font")) ApplyFont(form, font);
  pugi::xml_node forms = root.child("Forms");
  const std::string formName = form->objectName().toStdString();
  bool byName = false;
  pugi::xml_node node = forms.child(formName.c_str());
  if (!node) {
    // Second layout: with no <FrmConvert> element, <TFrmConvert name="FrmConvert"> is looked for,
    // and its children are then matched by their name attribute too.
    const std::string className = "T" + formName;
    node = forms.find_child_by_attribute(className.c_str(), "name", formName.c_str());
    byName = static_cast<bool>(node);
  }
  ApplyLanguageNode(form, form, node, byName);
  QEvent change(QEvent::LanguageChange);
  for (QWidget* w : form->findChildren<QWidget*>()) QCoreApplication::sendEvent(w, &change);
}

std::string IniReadString(const std::string& file, std::string_view section, std::string_view key,
                          const std::string& fallback) {
  std::string bytes;
  if (!platform::ReadRegularFile(file, bytes, platform::Link::Follow, kMaxSettingsBytes)) {
    // A missing settings file is a normal case and passes silently; other failures are logged.
    if (errno != ENOENT)
      PZLog("Tessaly: settings file " + file +
            " cannot be read: " + platform::ReadFailureText(errno, kMaxSettingsBytes));
    return fallback;
  }
  std::string_view text = bytes;
  // A UTF-8 byte order mark would otherwise stick to the first line and keep a "[System]" there
  // from being seen as a header.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  bool inSection = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      // For "[System]" the bracket is at 7, so six characters from position 1 are compared. A
      // header without "]" ends the current section.
      inSection = close != std::string_view::npos && SameText(trim(line.substr(1, close - 1)), section);
      continue;
    }
    const std::size_t eq = line.find('=');
    if (!inSection || eq == std::string_view::npos || !SameText(trim(line.substr(0, eq)), key)) continue;
    // Splits at the first "=", so "a=b=c" gives "b=c". The first matching key wins, and one with
    // nothing after "=" returns an empty string, not the fallback.
    std::string_view value = trim(line.substr(eq + 1));
    // One pair of matching quotes around the value is not part of it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Cut after the quotes are gone: a quoted value of 4097 bytes keeps all 4095 inside.
    return std::string(value.substr(0, kMaxSettingsValue));
  }
  return fallback;
}

std::string ReadDefLanguage(const std::string& settingsFile) {
  return IniReadString(settingsFile, "System", "DefLanguage", "ENU");
}

DeveloperSwitch FindDeveloperSwitch(int argc, char** argv, std::string* file) {
  struct Sw {
    const char* name;
    DeveloperSwitch kind;
    const char* defaultFile;
  };
  static const Sw kSwitches[] = {{"MakeLangRes", DeveloperSwitch::LanguageFile, "MakeNewLang.dat"},
                                 {"MakeFormRes", DeveloperSwitch::FormFile, "MakeForms.xml"}};
  // The switch table is the outer loop, so MakeLangRes wins over MakeFormRes wherever they stand
  // on the command line.
  for (const Sw& sw : kSwitches) {
    const std::size_t n = std::strlen(sw.name);
    for (int i = 1; i < argc; ++i) {
      std::string_view a = argv[i];
      // Only the start of the argument is compared. With "-MakeLangRes:new.dat" n is 11, the rest
      // from 12 is ":new.dat" and the file "new.dat"; the bare switch takes the default name.
      if (a.size() < n + 1 || (a[0] != '-' && a[0] != '/') || !SameText(a.substr(1, n), sw.name)) continue;
      std::string rest(a.substr(n + 1));
      if (!rest.empty() && rest[0] == ':') rest.erase(0, 1);
      *file = rest.empty() ? sw.defaultFile : rest;
      return sw.kind;
    }
  }
  return DeveloperSwitch::None;
}

void DumpForm(QWidget* form, DeveloperSwitch kind, pugi::xml_node forms) {
  auto dumpObject = [kind](QObject* o, pugi::xml_node el) {
    const QMetaObject* mo = o->metaObject();
    for (int i = 0; i < mo->propertyCount(); ++i) {
      QMetaProperty p = mo->property(i);
      if (!p.isReadable() || !p.isWritable() || !p.isStored()) continue;
      const QString name = QString::fromLatin1(p.name());
      // The object name is already the element's name, and applying it as an attribute would
      // rename the object.
      if (name == "objectName") continue;
      QVariant v = p.read(o);
      if (kind == DeveloperSwitch::LanguageFile && p.metaType().id() != QMetaType::QString) continue;
      if (!v.canConvert<QString>()) continue;
      QString text = v.toString();
      // A language file carries non-empty strings alone; a form file also keeps empty ones and
      // other types that convert to text.
      if (kind == DeveloperSwitch::LanguageFile && text.isEmpty()) continue;
      QString attr = name;
      if (name == "text" || name == "windowTitle") attr = "Caption";
      if (name == "toolTip") attr = "Hint";
      el.append_attribute(attr.toUtf8().constData()) = text.toUtf8().constData();
    }
  };
  pugi::xml_node formEl = forms.append_child(form->objectName().toUtf8().constData());
  dumpObject(form, formEl);
  // findChildren goes through all levels, so nested controls are written flat under the form.
  // ApplyLanguageNode still finds them, as its search is recursive too. Unnamed objects have no
  // key and are left out.
  for (QObject* child : form->findChildren<QObject*>()) {
    if (child->objectName().isEmpty()) continue;
    pugi::xml_node el = formEl.append_child(child->objectName().toUtf8().constData());
    dumpObject(child, el);
  }
}

bool WriteFormResources(DeveloperSwitch kind, const std::string& file, const ConverterLanguage& /*language*/) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("LanguageResource");
  root.append_attribute("Id") = "ENU";
  root.append_attribute("name") = "English";
  pugi::xml_node forms = root.append_child("Forms");
  // The registry of the program's forms: one.
  TFrmConvert form(ConverterArgs{});
  DumpForm(&form, kind, forms);
  std::ostringstream text;
  doc.save(text, "  ");
  QSaveFile out(QString::fromStdString(file));
  const std::string bytes = text.str();
  // QSaveFile replaces the target only on commit, so a failed open or write leaves an existing
  // file as it was.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes.data(), static_cast<qint64>(bytes.size())) < 0 ||
      !out.commit()) {
    std::fprintf(stderr, "Tessaly: cannot write %s\n", file.c_str());
    return false;
  }
  // Windowless: the message goes to stdout, never to a box nobody sees.
  std::printf("Information: Make language resource file successfully complete.\r\n%s\n", file.c_str());
  std::fflush(stdout);
  return true;
}
