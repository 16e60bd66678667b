// The chosen encoder's own options, listed for the user. An encoder without
// options has no dialog.
#pragma once

#include <QTreeWidget>

#include <string>
#include <vector>

#include "common/FourCC.h"
#include "shell/widgets/FramedDialog.h"

struct EncoderOption {
  std::string name, help, defaultValue;
};
// The options of the encoder for a codec code (none: no such encoder or no options).
std::vector<EncoderOption> EncoderOptions(FourCC codec);

class TFrmCodecOptions : public TFramedDialog {
  Q_OBJECT
 public:
  TFrmCodecOptions(const QString& codecName, const std::vector<EncoderOption>& options, QWidget* parent = nullptr);
  QTreeWidget* list;
};

// Shows the dialog for `codec`; false, and nothing shown, when it has no options.
bool ShowCodecOptions(QWidget* owner, FourCC codec, const QString& codecName);
