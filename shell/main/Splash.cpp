/*
 * Builds a frameless 450 by 270 window from three labels: the picture fills it, the company text
 * is centred near the top, and the version sits in the bottom right corner.
 */
#include "shell/main/Splash.h"

#include <QGuiApplication>
#include <QScreen>

#include "core/ProductData.h"
#include "outside/language/PZLanguage.h"
#include "shell/widgets/LanguageText.h"
#include "shell/widgets/Skin.h"

namespace {

using shelltext::Text;

QLabel* BoldLabel(QWidget* parent, int px, const QColor& color) {
  auto* l = new QLabel(parent);
  QFont f = l->font();
  f.setPixelSize(px);
  f.setBold(true);
  l->setFont(f);
  QPalette pal = l->palette();
  pal.setColor(QPalette::WindowText, color);
  l->setPalette(pal);
  l->setTextFormat(Qt::PlainText);
  return l;
}

}  // namespace

TfrmSplash::TfrmSplash() : QWidget(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint) {
  setFixedSize(450, 270);
  Image1 = new QLabel(this);
  Image1->setGeometry(0, 0, 450, 270);
  Image1->setScaledContents(false);
  lblVersion = BoldLabel(this, 12, Qt::red);
  lblCompany = BoldLabel(this, 11, Qt::black);
  lblCompany->move(0, 16);
  FormCreate();
  if (QScreen* s = QGuiApplication::primaryScreen()) {
    move(s->geometry().center() - QPoint(width() / 2, height() / 2));
  }
}

void TfrmSplash::FormCreate() {
  QPalette pal = lblCompany->palette();
  pal.setColor(QPalette::WindowText, Qt::white);
  lblCompany->setPalette(pal);
  QImage picture;
  // When the picture can't be loaded the label stays empty and the texts still appear.
  if (LoadSkinJpeg(picture, QStringLiteral("splash.jpg"))) Image1->setPixmap(QPixmap::fromImage(picture));
  lblCompany->setText(Text("LBL_Company_Caption"));
  const QString second = Text("LBL_Company_Caption2");
  if (!second.isEmpty()) {
    // Two lines need more height, so the block starts at y 11 instead of 16.
    lblCompany->move(lblCompany->x(), lblCompany->y() - 5);
    lblCompany->setText(lblCompany->text() + QStringLiteral("\r\n") + QString(17, u' ') + second);
  }
  lblCompany->adjustSize();
  // The width is right only after adjustSize; a label 200 wide lands at (450 - 200) / 2 = 125.
  lblCompany->move((width() - lblCompany->width()) / 2, lblCompany->y());
  lblVersion->setText(Text("LBL_Version_Caption") + QString::fromStdString(GetProgramVersion()));
  lblVersion->adjustSize();
  // Leaves 20 pixels on the right and 24 below: a 100 by 15 label goes to (330, 231).
  lblVersion->move(width() - lblVersion->width() - 20, height() - lblVersion->height() - 24);
}
