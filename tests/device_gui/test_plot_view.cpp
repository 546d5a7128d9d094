// The plot of a saved recording: one series per signal and one axis per unit, at most two points
// per pixel column, zoom reset; the picture without a display; a file that is not ours gives a
// message box, never a crash.
#include <QAbstractAxis>
#include <QApplication>
#include <QChart>
#include <QDateTimeAxis>
#include <QImage>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "device_gui/window/plot_picture.hpp"
#include "device_gui/window/plot_view.hpp"
#include "tests/device_gui/download_fixture.hpp"
#include "tests/device_gui/recording_fixture.hpp"

using namespace device_gui;
namespace fs = std::filesystem;

// QtTest runs each private slot as a test of its own, with initTestCase before the first and
// cleanupTestCase after the last. A fixture text is parsed into a Recording, a PlotView is built
// on it, and the test then looks at the public chart and button. The tests that need files write
// them into _folder under names no other test uses, so they share the folder but none depends on
// another having run.
class PlotViewTest : public QObject {
  Q_OBJECT

  fs::path _folder;

 private Q_SLOTS:
  void initTestCase() { _folder = brivane_test::fresh_folder("plot-view"); }
  void cleanupTestCase() { fs::remove_all(_folder); }

  void aRecordingHasASeriesPerSignalAndAnAxisPerUnit() {
    Recording recording = parse_recording(brivane_test::exported(20000));
    PlotView view(nullptr, recording, "x.csv", 300);
    const auto series = view.chart->series();
    QCOMPARE(series.size(), 4);  // temperature, heart rate, battery, core body temperature
    QCOMPARE(view.chart->axes(Qt::Horizontal).size(), 1);
    // Four series need only three axes, because both temperatures are in °C and share one.
    QCOMPARE(view.chart->axes(Qt::Vertical).size(), 3);  // °C, bpm, V
    QStringList names;
    for (auto* s : series) {
      auto* line = qobject_cast<QLineSeries*>(s);
      QVERIFY(line != nullptr);
      QVERIFY(line->count() > 0);
      QVERIFY(line->count() <= 600);  // two per column, never the 20000 samples
      names << line->name();
    }
    QVERIFY(names.contains("Core body temperature [°C]"));
    QVERIFY(names.contains("Heart rate [bpm]"));
    QCOMPARE(view.reset_button->text(), QString("Reset zoom"));

    // Zoomed into the first 2 of 200 seconds: every one of its 200 samples is drawn, none outside.
    auto* core = qobject_cast<QLineSeries*>(series.back());
    // Counts with both ends included and fetches the points anew at each call, so the same lambda
    // sees the series before and after it is redrawn.
    auto in_range = [&](double lo, double hi) {
      int n = 0;
      for (const QPointF& p : core->points()) n += p.x() >= lo && p.x() <= hi ? 1 : 0;
      return n;
    };
    const double t0 = recording.time_ms.front();
    // Unzoomed, 2 of 200 seconds cover about 3 of the 300 columns, so only some six points fall
    // here. This shows that the later count of 200 comes from the zoom and was not there from the
    // start.
    QVERIFY(in_range(t0, t0 + 1990) < 200);
    auto* x_axis = qobject_cast<QDateTimeAxis*>(view.chart->axes(Qt::Horizontal).front());
    // The axis works in milliseconds since the epoch, the same unit as time_ms. Samples lie 10 ms
    // apart, so offsets 0, 10, up to 1990 make exactly 200 with both ends counted. The next check
    // reads the series without running an event loop, so the view has to refill it before setRange
    // returns.
    x_axis->setRange(QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t0)),
                     QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(t0 + 1990)));
    QCOMPARE(in_range(t0, t0 + 1990), 200);
    // The total equals the count inside the range, and that is what rules out points beyond either
    // edge.
    QCOMPARE(core->count(), 200);
    // Gives the chart a zoom that isZoomed() reports, so the click on the button has something to
    // undo.
    view.chart->zoomIn();
    QTest::mouseClick(view.reset_button, Qt::LeftButton);
    QVERIFY(!view.chart->isZoomed());
  }

  void everySignalHasAColourOfItsOwnTheSameInEveryPlot() {
    Recording wide = parse_recording(brivane_test::exported_wide(50));
    Recording narrow = parse_recording(brivane_test::exported(50));
    PlotView wide_view(nullptr, wide, "wide.csv", 300);
    PlotView narrow_view(nullptr, narrow, "narrow.csv", 300);
    // Keyed by series name, so two series of one name would fall together and the size check below
    // would notice. The colour is compared as its "#rrggbb" text, which leaves out any
    // transparency.
    auto colours = [](const PlotView& view) {
      std::map<QString, QString> out;
      for (auto* s : view.chart->series()) {
        auto* line = qobject_cast<QLineSeries*>(s);
        out[line->name()] = line->pen().color().name();
      }
      return out;
    };
    auto in_wide = colours(wide_view);
    QCOMPARE(in_wide.size(), std::size_t{6});
    std::set<QString> distinct;
    for (const auto& [name, colour] : in_wide) distinct.insert(colour);
    QCOMPARE(distinct.size(), in_wide.size());
    for (const auto& [name, colour] : colours(narrow_view)) {
      // Signals found only in the narrow recording are passed over. The count() test also keeps
      // operator[] from adding an entry for a name that is not there.
      if (in_wide.count(name)) QCOMPARE(colour, in_wide[name]);
    }
    // The loop would skip this signal if the wide plot lacked it. Here a missing name yields an
    // empty colour and fails, so at least one signal is really compared.
    QCOMPARE(colours(narrow_view)["Core body temperature [°C]"], in_wide["Core body temperature [°C]"]);
  }

  void thePictureIsDrawnWithoutADisplayAndABadFileWritesNone() {
    const fs::path csv = _folder / "rec.csv";
    // The stream is a temporary and is closed at the end of this statement, so the text is on disk
    // before the file is read.
    std::ofstream(csv) << brivane_test::exported(500);
    const fs::path png = _folder / "rec.png";
    render_plot_file(csv, png, 640, 400);
    QImage image(QString::fromStdString(png.string()));
    // A picture that is missing or cannot be decoded loads as a null image of size 0 x 0, so this
    // one check also covers a failed write.
    QCOMPARE(image.size(), QSize(640, 400));

    const fs::path other = _folder / "other.csv";
    std::ofstream(other) << "a,b\n1,2\n";
    // The error has to come before the output file is created, otherwise an empty or partial
    // picture would be left behind for the next check to find.
    QVERIFY_THROWS_EXCEPTION(RecordingError, render_plot_file(other, _folder / "other.png", 640, 400));
    QVERIFY(!fs::exists(_folder / "other.png"));
  }

  void aFileThatIsNotOursOpensAMessageInsteadOfAPlot() {
    const fs::path truncated = _folder / "bad.csv";
    std::ofstream(truncated) << "sep=,\nble_address=x\n";  // cut in its header
    std::string text;
    QTimer timer;
    timer.setInterval(20);
    // open_plot_window does not return while its message box is up, so the box is answered from
    // inside the box's own event loop. The timer therefore starts before the call and keeps
    // ticking until a message box is the active modal widget.
    QObject::connect(&timer, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (box == nullptr) return;
      // The text is copied out now because the box may no longer exist once the call has returned.
      text = box->text().toStdString();
      timer.stop();
      box->button(QMessageBox::Ok)->click();
    });
    timer.start();
    QVERIFY(open_plot_window(nullptr, truncated) == nullptr);
    QVERIFY2(text.find("bad.csv: This is no recording of this program") != std::string::npos, text.c_str());

    const fs::path good = _folder / "good.csv";
    std::ofstream(good) << brivane_test::exported(50);
    QWidget* window = open_plot_window(nullptr, good);
    QVERIFY(window != nullptr);
    // Looked up before close(), after which the window pointer must not be used.
    QVERIFY(window->findChild<PlotView*>() != nullptr);
    window->close();  // deleted on close
  }
};

QTEST_MAIN(PlotViewTest)
#include "test_plot_view.moc"
