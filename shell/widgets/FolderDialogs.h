// The folder questions of the conversion and settings dialogs, asked with
// real dialogs: the output folder check on a line edit, and the folder chooser.
// User-interface thread.
#pragma once

#include <string>
#include <string_view>

#include "common/OutputFolder.h"

class QLineEdit;
class QWidget;

// CheckOutputFolder's rule with message boxes owned by `owner`, on the text of `edit`.
void CheckOutputFolder(QWidget* owner, QLineEdit* edit, std::u16string_view base);

// Modal folder dialog. True and `path` (with a trailing "/") when a folder
// was chosen; false and an empty path on cancel.
bool BrowseForFolder(QWidget* owner, std::u16string_view title, std::u16string_view root, std::u16string& path);
// On a choice the edit takes the folder; otherwise it is left alone.
bool BrowseFolderIntoEdit(QWidget* owner, QLineEdit* edit, std::u16string_view title);
