// A probe preloaded into the real qvflash binary (LD_PRELOAD) by tools/bench.sh. The
// tool itself carries nothing for it: the probe hooks in when the QApplication is made
// and watches its events from outside.
//
//   QV_PROBE_T0_NS  wall-clock time (ns since the epoch) taken just before the launch
//   QV_PROBE_IMAGE  optional: a logic file to Load and Auto Run, answering the file
//                   dialog and the boxes as an operator would
//   QV_PROBE_OUT    where the figures go (default: standard error), one "name value" a line
//
// Figures: shown_ms (launch to the main window's first paint; the board is opened
// before the window shows), shown_cpu_ms (the CPU time the process took until then),
// run_ms (Auto Run click to its box), max_rss_kib (peak
// resident memory at the end). The window is then closed the ordinary way.
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

const char kMainTitle[] = "Qv FLASH WRITER 1.1";

double NowMs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) * 1e-6;
}

// CPU time of the whole process so far, user and system: what start-up costs, apart
// from the time other processes take the cores away.
double CpuMs() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec * 1e-3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

void Report(const char* name, double value) {
  const char* out = std::getenv("QV_PROBE_OUT");
  std::FILE* file = out != nullptr ? std::fopen(out, "a") : stderr;
  if (file == nullptr) return;
  std::fprintf(file, "%s %.3f\n", name, value);
  if (file != stderr) std::fclose(file);
}

QAbstractButton* ButtonNamed(QWidget* window, const QString& text) {
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    if (button->text().contains(text)) return button;
  }
  return nullptr;
}

class Probe : public QObject {
 public:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!watched->isWidgetType()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Paint && !m_shown && widget->isWindow() &&
        widget->windowTitle() == kMainTitle) {
      m_shown = true;
      m_main = widget;
      const char* t0 = std::getenv("QV_PROBE_T0_NS");
      if (t0 != nullptr) Report("shown_ms", NowMs() - std::strtod(t0, nullptr) * 1e-6);
      Report("shown_cpu_ms", CpuMs());
      QTimer::singleShot(0, this, [this] { Next(); });
    } else if (event->type() == QEvent::Show) {
      if (auto* dialog = qobject_cast<QFileDialog*>(widget)) {
        QPointer<QFileDialog> target(dialog);
        QTimer::singleShot(0, this, [target] {
          if (target == nullptr) return;
          target->selectFile(QString::fromLocal8Bit(std::getenv("QV_PROBE_IMAGE")));
          static_cast<QDialog*>(target.data())->accept();
        });
      } else if (auto* box = qobject_cast<QMessageBox*>(widget)) {
        QPointer<QMessageBox> target(box);
        const bool ended = m_running;
        if (ended) {
          Report("run_ms", NowMs() - m_runStart);
          m_running = false;
        }
        std::fprintf(stderr, "probe: box \"%s\"\n", box->text().toLocal8Bit().constData());
        QTimer::singleShot(0, this, [this, target, ended] {
          if (target != nullptr) target->accept();
          if (ended) Finish();
        });
      }
    }
    return false;
  }

 private:
  // After the window shows: Load File, then Auto Run once the load has returned; or
  // straight to the end when there is no image.
  void Next() {
    if (std::getenv("QV_PROBE_IMAGE") == nullptr || m_main == nullptr) {
      Finish();
      return;
    }
    if (QAbstractButton* load = ButtonNamed(m_main, "Load File")) load->click();
    QTimer::singleShot(0, this, [this] {
      QAbstractButton* run = m_main != nullptr ? ButtonNamed(m_main, "Auto Run") : nullptr;
      if (run == nullptr || !run->isEnabled()) {
        std::fprintf(stderr, "probe: Auto Run is not enabled\n");
        Finish();
        return;
      }
      m_running = true;
      m_runStart = NowMs();
      run->click();
    });
  }

  void Finish() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    Report("max_rss_kib", static_cast<double>(usage.ru_maxrss));
    if (m_main != nullptr) m_main->close();
  }

  bool m_shown = false;
  bool m_running = false;
  double m_runStart = 0;
  QPointer<QWidget> m_main;
};

void Install() {
  auto* probe = new Probe;
  probe->setParent(QCoreApplication::instance());
  QCoreApplication::instance()->installEventFilter(probe);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Install)
