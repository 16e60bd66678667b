// Quarrow's product data: the texts read once from "Sys.dat" at start-up
// (the full name and the link key) and the suite's version. Any thread.
#pragma once

#include <string>
#include <string_view>

// Product data read once at start-up (System.FullName, CodeKey2).
void SetProductFullName(std::string_view name);
std::string ProductFullName();
void SetCodeKey2(std::string_view key);
std::string CodeKey2();
void ClearProductTexts();  // at program end

// "major.minor.patch.build" of the suite; other files have no version ("").
std::string GetProgramVersion();
std::string GetFileVersionString(std::string_view file);
