// The user's folders: where Documents is, and making a folder with its parents.
#pragma once

#include <string>
#include <string_view>

// The user's Documents folder with a trailing "/"; the home folder when
// there is none.
std::string GetDocumentsFolder();
// Creates the folder with its parents. False for an empty text or a failure.
bool EnsureFolder(std::string_view folder);
