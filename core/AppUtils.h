// Program-wide routines of Quarrow: the product texts set at start-up,
// folders, the version text, skin pictures, links and the player hand-over.
// The Qt-free formatting routines of this unit are in TextFormat.h.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

#include <string>
#include <string_view>

#include "core/TextFormat.h"

// Product data read once at start-up (System.FullName, CodeKey2).
void SetProductFullName(std::string_view name);
std::string ProductFullName();
void SetCodeKey2(std::string_view key);
std::string CodeKey2();
void ClearProductTexts();  // at program end

// The user's Documents folder with a trailing "/"; the home folder when
// there is none.
std::string GetDocumentsFolder();
// Creates the folder with its parents. False for an empty text or a failure.
bool EnsureFolder(std::string_view folder);
// The download folder (System.DownloadPath, the default written when
// missing), created when it does not exist.
std::string EnsureDownloadFolder();

// "major.minor.patch.build" of the suite; other files have no version ("").
std::string GetProgramVersion();
std::string GetFileVersionString(std::string_view file);

// The file at `path`, or a file in the same folder whose name differs only
// in letter case (skin names are spelt with ".bmp" and ".BMP"); `path` itself
// when neither exists.
QString FindFileNoCase(const QString& path);

// A button's four state pictures from Skin/Buttons/ ("x_nor.bmp", "x_on.bmp",
// "x_down.bmp", "x_unable.bmp"). The disabled picture is left alone when no
// name is given. False (and one log line) when a named file cannot be loaded.
struct ButtonSkin {
  QPixmap normal, hot, down, disabled;
};
bool LoadButtonSkin(ButtonSkin& skin, const QString& normal, const QString& hot, const QString& down,
                    const QString& disabled = {});
// A picture from Skin/; on failure `target` is unchanged and the result false.
bool LoadSkinJpeg(QImage& target, const QString& name);
// Scales `source` into a box: a copy when it fits, else the longer side fitted.
void FitGraphic(const QImage& source, QImage& target, int boxWidth, int boxHeight);

// Opens an http or https address in the default browser; other schemes and
// the empty text give false.
bool OpenUrlInBrowser(std::string_view address);

// ---- Player hand-over
// A running player listens on a SOCK_SEQPACKET socket of this name in the
// per-user runtime folder; it takes the list with its NUL as one message and
// answers with one byte once it has handled it.
inline constexpr std::string_view kPlayerRendezvousName = "TFrmPlayer.Pellucine Player";
inline constexpr std::string_view kPlayerProgram = "VEDevaru";
std::string PlayerRendezvousPath();

struct PlayerTarget {
  std::string rendezvous;  // socket path of a running player
  std::string program;     // the player program started otherwise
};
PlayerTarget DefaultPlayerTarget();

// Sends the list (each path in double quotes, separated by blanks) to a
// running player; true once it acknowledged.
bool SendPathToPlayer(std::string_view list, const std::string& rendezvous = PlayerRendezvousPath());
// Hands the list to a running player, else starts the player program with
// the paths as arguments (no shell). False with a reason when neither works,
// for instance when no player is installed. An empty list does nothing.
bool PlayInExternalPlayer(std::string_view list, std::string* error = nullptr,
                          const PlayerTarget& target = DefaultPlayerTarget());
