// Interface texts by key from "Languages/*.dat" (our XML format).
#pragma once

#include <string>
#include <string_view>

// Reads the list of languages in `folder` (trailing '/' optional).
bool MLInit(const std::string& folder);
// Loads the language whose name (e.g. u"English") matches, ignoring case.
bool MLLoadLanguageResByName(std::u16string_view name);
int MLGetLanguageCount();
std::u16string MLGetLanguageName(int index);  // empty for a bad index
// The loaded language's text for `key`; a missing key gives the empty text.
std::u16string MLGetText(std::string_view key);
// An attribute of a named group (e.g. group "Color_Param"); missing gives "".
std::u16string MLGetAttribute(std::string_view group, std::string_view name);
void MLClose();
