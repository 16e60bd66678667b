#include "shell/widgets/OpenInBrowser.h"

#include <gtest/gtest.h>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QObject>
#include <QUrl>

class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> urls;
 public slots:
  void open(const QUrl& url) { urls.push_back(url); }
};

TEST(OpenInBrowser, OnlyHttp) {
  UrlCatcher catcher;
  for (const char* scheme : {"http", "https", "file", "javascript", "ftp"}) {
    QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
  }
  EXPECT_TRUE(OpenUrlInBrowser("https://www.quarrow.example/support/"));
  EXPECT_TRUE(OpenUrlInBrowser("http://127.0.0.1:8080/a?b=c"));
  EXPECT_FALSE(OpenUrlInBrowser(""));
  EXPECT_FALSE(OpenUrlInBrowser("file:///etc/passwd"));
  EXPECT_FALSE(OpenUrlInBrowser("javascript:alert(1)"));
  EXPECT_FALSE(OpenUrlInBrowser("ftp://example.org/"));
  EXPECT_FALSE(OpenUrlInBrowser("www.quarrow.example"));
  EXPECT_FALSE(OpenUrlInBrowser("https://"));
  ASSERT_EQ(catcher.urls.size(), 2);
  EXPECT_EQ(catcher.urls[0].toString(), "https://www.quarrow.example/support/");
  EXPECT_EQ(catcher.urls[1].toString(), "http://127.0.0.1:8080/a?b=c");
  EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);  // the wait cursor is gone again
  for (const char* scheme : {"http", "https", "file", "javascript", "ftp"}) {
    QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
  }
}

#include "openinbrowser_test.moc"
