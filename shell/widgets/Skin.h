// The skin: pictures from the Skin/ folder beside the programs, found
// whatever the letter case of their names, and fitted into a box.
// User-interface thread.
#pragma once

#include <QImage>
#include <QPixmap>
#include <QString>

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
