/*
 * Keeps two product texts in memory and answers version questions. One mutex guards both texts.
 * The getters return copies made under it, so a caller's string outlives a later set or clear.
 */
#include "core/ProductData.h"

#include <filesystem>
#include <mutex>

#include "common/WideFileUtils.h"

namespace {

std::mutex g_textMutex;
std::string g_fullName;
std::string g_codeKey2;

}  // namespace

void SetProductFullName(std::string_view name) {
  std::lock_guard lock(g_textMutex);
  g_fullName = name;
}

std::string ProductFullName() {
  std::lock_guard lock(g_textMutex);
  return g_fullName;
}

void SetCodeKey2(std::string_view key) {
  std::lock_guard lock(g_textMutex);
  g_codeKey2 = key;
}

std::string CodeKey2() {
  std::lock_guard lock(g_textMutex);
  return g_codeKey2;
}

void ClearProductTexts() {
  std::lock_guard lock(g_textMutex);
  g_fullName.clear();
  g_codeKey2.clear();
}

// ---- Version

std::string GetProgramVersion() { return QW_PROGRAM_VERSION; }

std::string GetFileVersionString(std::string_view file) {
  std::error_code ec;
  const std::string self = AnsiGetModuleFileName();
  // With the error_code a path that does not exist compares as false instead of throwing; a link
  // to the running program matches.
  if (!self.empty() && std::filesystem::equivalent(std::filesystem::path(file), self, ec)) return GetProgramVersion();
  return {};
}
