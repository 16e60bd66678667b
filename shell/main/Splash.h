// The splash window shown while the program starts: the splash picture, the
// company line and the version.
#pragma once

#include <QLabel>
#include <QWidget>

class TfrmSplash : public QWidget {
  Q_OBJECT
 public:
  TfrmSplash();
  QLabel* Image1;
  QLabel* lblCompany;
  QLabel* lblVersion;

 private:
  void FormCreate();
};
