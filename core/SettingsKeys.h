// Every settings key of "Config.xml" with its default, the product data
// values of "Sys.dat", the start-up routine that writes the defaults, and the
// readers with a fallback. Where the folders of the folder keys are, and
// their defaults, is core/Folders. User-interface thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace settings {

// Integer keys with a default, in the order InitDefaultSettings writes them.
inline constexpr std::string_view AutoSniffer = "System.AutoSniffer";
inline constexpr std::string_view AutoDownLoader = "System.AutoDownLoader";
inline constexpr std::string_view AutoClosePrompt = "System.AutoClosePrompt";
inline constexpr std::string_view CloseAction = "System.CloseAction";
inline constexpr std::string_view ShowCloseAction = "System.ShowCloseAction";
inline constexpr std::string_view AutoSound = "System.AutoSound";
inline constexpr std::string_view ShowConverter = "System.ShowConverter";
inline constexpr std::string_view AskDelete = "System.AskDelete";
inline constexpr std::string_view DowmloadCount = "System.DowmloadCount";  // the stored spelling
inline constexpr std::string_view PromptStartSniffer = "System.promptStartSniffer";
inline constexpr std::string_view PromptSniffer = "System.promptSniffer";
inline constexpr std::string_view PromptConverter = "System.promptConverter";
inline constexpr std::string_view PromptDownLoad = "System.promptDownLoad";
inline constexpr std::string_view DownLoadTaskID = "System.DownLoadTaskID";
inline constexpr std::string_view PromptTime = "System.promptTime";

// Text keys with a default: folders with a trailing "/", whose defaults
// core/Folders knows.
inline constexpr std::string_view DownloadPath = "System.DownloadPath";
inline constexpr std::string_view Thumbnail = "System.Thumbnail";
inline constexpr std::string_view OutputPath = "System.OutputPath";

// Keys without a default.
inline constexpr std::string_view DoDeleFiles = "System.doDeleFiles";
// Every folder that has been the download folder, one a line (core/Folders).
inline constexpr std::string_view DownloadPathHistory = "System.DownloadPathHistory";
inline constexpr std::string_view FormatID = "System.FormatID";
inline constexpr std::string_view Width = "System.nWidth";
inline constexpr std::string_view Height = "System.nHeight";
inline constexpr std::string_view VBitrate = "System.VBitrate";
inline constexpr std::string_view VFourCC = "System.VFourCC";
inline constexpr std::string_view SampleR = "System.SampleR";
inline constexpr std::string_view ABitrate = "System.ABitrate";
inline constexpr std::string_view Channels = "System.Channels";
inline constexpr std::string_view AFourCC = "System.AFourCC";
inline constexpr std::string_view Language = "System.Language";
inline constexpr std::string_view AddLocalFilePath = "System.AddLocalFilePath";
inline constexpr std::string_view Frame = "System.Frame";  // double

struct IntDefault {
  std::string_view key;
  int value;
};
inline constexpr std::array<IntDefault, 15> kIntDefaults{{
    {AutoSniffer, 1},
    {AutoDownLoader, 1},
    {AutoClosePrompt, 0},
    {CloseAction, 1},
    {ShowCloseAction, 0},
    {AutoSound, 1},
    {ShowConverter, 1},
    {AskDelete, 1},
    {DowmloadCount, 5},
    {PromptStartSniffer, 1},
    {PromptSniffer, 1},
    {PromptConverter, 1},
    {PromptDownLoad, 1},
    {DownLoadTaskID, 0},
    {PromptTime, 30},
}};

// Files beside the programs.
inline constexpr std::string_view kConfigFile = "Config.xml";
inline constexpr std::string_view kProductDataFile = "Sys.dat";

// Product data values in "Sys.dat"; the four links are stored scrambled.
inline constexpr std::string_view FullName = "System.FullName";
inline constexpr std::string_view Name = "System.Name";
inline constexpr std::string_view DefLanguage = "DefLanguage";
inline constexpr std::string_view CodeKey2 = "CodeKey2";
inline constexpr std::string_view HomePage = "HTTP.HomePage";
inline constexpr std::string_view HomePageURL = "HTTP.HomePageURL";
inline constexpr std::string_view SupportPage = "HTTP.SupportPage";
inline constexpr std::string_view SupportPageURL = "HTTP.SupportPageURL";

// Built-in link texts for an empty or unreadable link value.
inline constexpr std::string_view kBuiltinHomePage = "www.quarrow.example";
inline constexpr std::string_view kBuiltinHomePageURL = "https://www.quarrow.example/";
inline constexpr std::string_view kBuiltinSupportPage = "www.quarrow.example/support";
inline constexpr std::string_view kBuiltinSupportPageURL = "https://www.quarrow.example/support/";

}  // namespace settings

// Readers: the caller's fallback when the key is missing (or of another type).
int ReadSettingInt(std::string_view key, int fallback);
std::u16string ReadSettingStr(std::string_view key, std::u16string_view fallback);

// Writes each missing default (integers in table order, then the folders'
// texts) and creates the three default folders with their parents on every
// start (EnsureDefaultFolders). Needs the settings store open and the product full name set.
void InitDefaultSettings();

// A link value of "Sys.dat" (HTTP.*): read bounded, descrambled with
// CodeKey2; `builtin` when it is missing, empty or cannot be descrambled.
std::string ReadProductLink(std::string_view key, std::string_view builtin);
