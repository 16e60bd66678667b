/*
 * Lists the private options of an FFmpeg encoder in a dialog. The codec code is mapped to an
 * encoder name, the encoder is looked up in libavcodec, and its option table becomes rows of name,
 * default and help text. The table is read before the dialog is built, so an empty one opens no
 * window.
 */
#include "shell/conversion/CodecOptionsDialog.h"

#include <QHeaderView>
#include <QLabel>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

#include "outside/language/PZLanguage.h"
#include "outside/media/EncoderFormats.h"

namespace {

std::string DefaultText(const AVOption* o) {
  // default_val is a union, so the option's type decides which member may be read. Types not
  // listed here give an empty text.
  switch (o->type) {
    case AV_OPT_TYPE_INT:
    case AV_OPT_TYPE_INT64:
    case AV_OPT_TYPE_FLAGS:
    case AV_OPT_TYPE_BOOL:
      return std::to_string(o->default_val.i64);
    case AV_OPT_TYPE_DOUBLE:
    case AV_OPT_TYPE_FLOAT:
      return QString::number(o->default_val.dbl).toStdString();
    case AV_OPT_TYPE_STRING:
      // A string option may have a null default, from which no std::string may be built.
      return o->default_val.str ? o->default_val.str : "";
    default:
      return {};
  }
}

}  // namespace

std::vector<EncoderOption> EncoderOptions(FourCC codec) {
  std::vector<EncoderOption> out;
  const char* name = media::FFmpegEncoderFor(codec);
  const AVCodec* c = name ? avcodec_find_encoder_by_name(name) : nullptr;
  if (!c || !c->priv_class) return out;
  const AVClass* cls = c->priv_class;
  // av_opt_next expects a pointer to an object whose first member is an AVClass pointer. The
  // address of cls has that shape, so the options can be walked without allocating a codec
  // context.
  for (const AVOption* o = nullptr; (o = av_opt_next(&cls, o));) {
    if (o->type == AV_OPT_TYPE_CONST) continue;  // the named values of another option
    out.push_back({o->name, o->help ? o->help : "", DefaultText(o)});
  }
  return out;
}

TFrmCodecOptions::TFrmCodecOptions(const QString& codecName, const std::vector<EncoderOption>& options, QWidget* parent)
    : TFramedDialog(520, 400, parent) {
  MakeTitle(new QLabel(codecName, this));
  list = new QTreeWidget(this);
  list->setGeometry(16, 44, width() - 32, height() - 44 - 60);
  list->setRootIsDecorated(false);
  list->setHeaderLabels({QStringLiteral("Option"), QStringLiteral("Default"), QStringLiteral("Meaning")});
  for (const EncoderOption& o : options)
    list->addTopLevelItem(new QTreeWidgetItem(
        {QString::fromStdString(o.name), QString::fromStdString(o.defaultValue), QString::fromStdString(o.help)}));
  list->setColumnWidth(0, 140);
  list->setColumnWidth(1, 90);
  SkinButton* close = MakeButton(QString::fromStdU16String(MLGetText("Btn_Close")));
  close->move(width() - 16 - close->width(), height() - close->height() - 14);
  connect(close, &QAbstractButton::clicked, this, [this] { Done(mrOk); });
  SetDefaultButton(close);
}

bool ShowCodecOptions(QWidget* owner, FourCC codec, const QString& codecName) {
  const std::vector<EncoderOption> options = EncoderOptions(codec);
  if (options.empty()) return false;
  TFrmCodecOptions dialog(codecName, options, owner);
  dialog.ShowModal(owner);
  return true;
}
