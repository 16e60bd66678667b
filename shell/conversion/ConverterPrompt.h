// The converter row's properties box: the source and output names and the
// output folder, with a button that shows the output in the file manager.
#pragma once

#include <QLabel>

#include "shell/widgets/FramedDialog.h"

class TFrmConverterPrompt : public TFramedDialog {
  Q_OBJECT
 public:
  TFrmConverterPrompt(const QString& outFolder, const QString& outName, const QString& srcName,
                      QWidget* parent = nullptr);

  // A folder over 50 characters is shown as its first 50, a line break and the rest.
  static QString SplitFolder(const QString& folder);
  // 5 pixels a character plus 10, at least 80.
  static int BrowseButtonWidth(int captionLength);

  QLabel *lblTitle, *lblOrgCaption, *lblOrg, *lblTargetCaption, *lblTarget, *lblPathCaption, *lblPath;
  SkinButton* btnBrowse;
};
