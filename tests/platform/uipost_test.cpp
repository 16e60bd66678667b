/*
 * Posts the numbers 0 to 1999 from a worker thread to one Qt object, odd ones as message events
 * and even ones as callbacks. Both kinds append to one list, so a swap between them shows up as a
 * wrong number at that index. The end of the test turns to receivers that are deleted or null.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QObject>
#include <QThread>

#include <thread>
#include <vector>

#include "platform/UiPost.h"

namespace {

class Receiver : public QObject {
 public:
  std::vector<int> seen;
  bool event(QEvent* e) override {
    if (e->type() == platform::MessageEvent::eventType()) {
      auto* m = static_cast<platform::MessageEvent*>(e);
      seen.push_back(m->message);
      EXPECT_EQ(m->wParam, m->message * 2LL);
      EXPECT_EQ(m->lParam, -1LL);
      return true;
    }
    return QObject::event(e);
  }
};

// QCoreApplication keeps a reference to argc and uses argv for its whole life, so both live at
// file scope.
int argc = 1;
char arg0[] = "uipost_test";
char* argv[] = {arg0, nullptr};

// Returns after ten seconds even if done() is still false, so callers check the result themselves.
void ProcessUntil(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace

TEST(UiPost, BothKindsKeepTheirOrderAcrossThreads) {
  QCoreApplication app(argc, argv);
  Receiver r;
  std::thread worker([&] {
    for (int i = 0; i < 2000; ++i) {
      if (i % 2)
        platform::PostMessageTo(&r, i, i * 2LL, -1);
      else
        platform::PostToObject(&r, [&r, i] {
          EXPECT_EQ(QThread::currentThread(), r.thread());
          r.seen.push_back(i);
        });
    }
  });
  worker.join();
  ProcessUntil([&] { return r.seen.size() == 2000; });
  ASSERT_EQ(r.seen.size(), 2000u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(r.seen[i], i);

  // Posts to a receiver that is gone are dropped; null receivers are ignored.
  bool ran = false;
  auto* doomed = new Receiver;
  platform::PostToObject(doomed, [&] { ran = true; });
  platform::PostMessageTo(doomed, 5);
  delete doomed;
  platform::PostToObject(nullptr, [&] { ran = true; });
  platform::PostMessageTo(nullptr, 5);
  bool marker = false;
  // Posted last: once it has run, an earlier callback still due would have run too.
  platform::PostToObject(&r, [&] { marker = true; });
  ProcessUntil([&] { return marker; });
  EXPECT_TRUE(marker);
  EXPECT_FALSE(ran);
}
