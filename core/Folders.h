// Every folder rule of the program in one place: where each folder is, its
// default, making it, and the checks a typed folder passes. The download,
// thumbnail and output folders are settings with a default; callers ask here
// instead of reading those settings or building the paths themselves.
// The functions that read or write a setting run on the user-interface thread
// (like every settings reader); the others may run on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// ---- The user's folders

// The user's Documents folder with a trailing "/"; the home folder when
// there is none.
std::string GetDocumentsFolder();
// Creates the folder with its parents. False for an empty text or a failure.
bool EnsureFolder(std::string_view folder);

// ---- Where each folder is by default

// Documents + the product's full name + "/".
std::string ProductFolder();
std::string DefaultDownloadPath();   // product folder + "Downloaded Files/"
std::string DefaultThumbnailPath();  // application folder + "Thumbnail/"
std::string DefaultOutputPath();     // product folder + "Output/"
// The picture of a task in the application's thumbnail folder.
std::string DefaultThumbnailFile(std::string_view id);

// ---- The folders the settings name

// System.DownloadPath as stored; when missing, the default is stored at once
// (the folder is not made).
std::u16string StoredDownloadFolder();
// The download folder (System.DownloadPath, the default written when
// missing), created when it does not exist.
std::string EnsureDownloadFolder();
// The newest kDownloadFolderHistoryMax folders that have been the download
// folder (System.DownloadPathHistory), oldest first, each once with a
// trailing "/". Tasks made in one keep their file actions there after the
// setting changed. An entry that is not a whole folder path in its plain
// form ("/", a relative path, a "." or ".." step) is left out.
std::vector<std::string> DownloadFolderHistory();
// Makes `folder` the newest of the history, once, and stores the newest
// kDownloadFolderHistoryMax without the entries left out above; a `folder`
// that is not such a path is not added.
void RememberDownloadFolder(std::string folder);
inline constexpr std::size_t kDownloadFolderHistoryMax = 64;
// The folder "open the download folder" shows: System.DownloadPath as
// stored, made when missing; empty when the key is missing or empty or the
// folder cannot be made. Nothing is written.
std::string OpenableDownloadFolder();
// The thumbnail folder (System.Thumbnail, the default written when missing),
// created when it does not exist.
std::string EnsureThumbnailFolder();
// The conversions' output folder: System.OutputPath when set, else
// DefaultOutputPath (the one default every window uses).
std::string CurrentOutputFolder();
// The folder the conversion options start with: System.OutputPath when it
// names an existing folder, else the default, made and stored.
std::u16string EnsureOutputFolder();
// Makes the three default folders on every start; each key is written only
// when missing. Needs the settings store open and the product full name set.
void EnsureDefaultFolders();

// ---- Checks of a typed folder

// Trimmed, "." and ".." resolved, with a trailing "/"; empty for a blank text.
std::u16string NormaliseFolderText(std::u16string_view text);
// Only a whole path names a folder: a relative one would land under the
// working folder.
bool IsWholeFolderPath(std::u16string_view path);
bool FolderExists(std::u16string_view path);
// Whether a file can be made in `folder` (with its trailing "/"): a file of
// a new unique name is created exclusively, closed and removed.
bool FolderWritable(std::u16string_view folder);
