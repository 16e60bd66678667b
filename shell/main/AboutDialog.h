// The about box: the program picture, the version and two web links from
// the product data. A press on the picture, Return or Escape closes it.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

class QEventLoop;
class QLabel;

class TfrmAbout : public QWidget {
  Q_OBJECT
 public:
  explicit TfrmAbout(QWidget* parent = nullptr);
  int ShowModal();

  // Opens a link; tests put a recorder here. The default is OpenPageOrSay.
  using UrlOpener = std::function<void(const QString& address)>;
  static void SetUrlOpener(UrlOpener opener);

  void lblHPurlClick();
  void lblSupurlClick();

  QLabel* VersionLabel() const { return lblVer_; }
  QLabel* HomeLink() const { return lblHPurl_; }
  QLabel* SupportLink() const { return lblSupurl_; }
  QLabel* Picture() const { return imgbase_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void Done();

  QLabel* imgbase_ = nullptr;
  QLabel* lblVer_ = nullptr;
  QLabel* lblHp_ = nullptr;
  QLabel* lblsup_ = nullptr;
  QLabel* lblHPurl_ = nullptr;
  QLabel* lblSupurl_ = nullptr;
  int result_ = 0;
  QEventLoop* loop_ = nullptr;
};
