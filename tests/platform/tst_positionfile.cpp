// A resizable window's size beside the main window's position in "quellmail.ini": its own
// section, read back as written, the position and every other line kept.
#include "platform/positionfile.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// A file that can't be opened gives "<missing>" instead of an empty array, so a comparison with
// expected bytes can tell an absent file from an empty one.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The bytes go out without the Text flag, so the CRLF and LF line ends in the test rows reach the
// disk as written. The QFile closes on return, before the caller reads the path again. A failed
// QVERIFY leaves only this helper; the calling test goes on.
void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class TestPositionFile : public QObject
{
    Q_OBJECT
private slots:
    void readSize_data();
    void readSize();
    void writeSizeKeepsThePosition_data();
    void writeSizeKeepsThePosition();
    void fittedKeepsTheFrameOnTheArea_data();
    void fittedKeepsTheFrameOnTheArea();
};

void TestPositionFile::fittedKeepsTheFrameOnTheArea_data()
{
    QTest::addColumn<QRect>("frame");
    QTest::addColumn<QRect>("fitted");
    // The free area of a 1280 x 800 screen with a 24-pixel panel at the top.
    QTest::newRow("inside: unchanged") << QRect(100, 100, 760, 480) << QRect(100, 100, 760, 480);
    // The area ends at 24 + 776 = 800 and the frame at 335 + 480 = 815, so it moves up 15 pixels
    // to y = 320 and keeps its size.
    QTest::newRow("15 px below the bottom")
        << QRect(260, 335, 760, 480) << QRect(260, 320, 760, 480);
    QTest::newRow("under the panel") << QRect(100, 0, 400, 300) << QRect(100, 24, 400, 300);
    // Both axes overshoot: x becomes 1280 - 624 = 656 and y becomes 800 - 281 = 519.
    QTest::newRow("kept at 100 %, far right")
        << QRect(2400, 900, 624, 281) << QRect(656, 519, 624, 281);
    QTest::newRow("left and above") << QRect(-500, -500, 300, 200) << QRect(0, 24, 300, 200);
    // Neither side fits, so the size is cut to 1280 x 776 and the corner lands on the area's own
    // corner, (0, 24).
    QTest::newRow("larger than the area: shrunk to it")
        << QRect(50, 50, 1500, 1000) << QRect(0, 24, 1280, 776);
}

void TestPositionFile::fittedKeepsTheFrameOnTheArea()
{
    QFETCH(QRect, frame);
    QFETCH(QRect, fitted);
    QCOMPARE(PositionFile::fitted(frame, QRect(0, 24, 1280, 776)), fitted);
    // An unknown area leaves the frame alone.
    QCOMPARE(PositionFile::fitted(frame, QRect()), frame);
}

void TestPositionFile::readSize_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QSize>("size");
    QTest::newRow("its section") << QByteArray("[Values]\r\nLeft=1\r\nTop=2\r\n[Session]\r\n"
                                               "Width=700\r\nHeight=400\r\n")
                                 << true << QSize(700, 400);
    // Section and key names match whatever their case and the blanks around them. This row also
    // has bare LF line ends and no line end after the last value.
    QTest::newRow("case and blanks")
        << QByteArray("[ session ]\n width = 650 \nHEIGHT=300") << true << QSize(650, 300);
    // Width and Height count only under the section asked for, even when that section is absent.
    QTest::newRow("another section's keys")
        << QByteArray("[Values]\r\nWidth=700\r\nHeight=400\r\n") << false << QSize();
    QTest::newRow("height missing") << QByteArray("[Session]\r\nWidth=700\r\n") << false << QSize();
    QTest::newRow("not a number") << QByteArray("[Session]\r\nWidth=wide\r\nHeight=400\r\n")
                                  << false << QSize();
    // A size needs both sides above zero; one bad side makes the whole read fail.
    QTest::newRow("zero") << QByteArray("[Session]\r\nWidth=0\r\nHeight=400\r\n") << false
                          << QSize();
    QTest::newRow("negative") << QByteArray("[Session]\r\nWidth=700\r\nHeight=-4\r\n") << false
                              << QSize();
}

void TestPositionFile::readSize()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, found);
    QFETCH(QSize, size);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quellmail.ini"));
    writeAll(path, content);
    // Starts as an invalid size, and is compared only where a size should be found. What a failed
    // read leaves in it is not tested.
    QSize read(-1, -1);
    QCOMPARE(PositionFile(path).readSize(QStringLiteral("Session"), &read), found);
    if (found)
        QCOMPARE(read, size);
    QVERIFY(!PositionFile(dir.filePath(QStringLiteral("none.ini")))
                 .readSize(QStringLiteral("Session"), &read));
}

void TestPositionFile::writeSizeKeepsThePosition_data()
{
    QTest::addColumn<QByteArray>("before"); // "<none>": no file
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("new file") << QByteArray("<none>")
                              << QByteArray("[Session]\r\nWidth=640\r\nHeight=360\r\n");
    QTest::newRow("beside the position")
        << QByteArray("[Values]\r\nLeft=1\r\nTop=2\r\n")
        << QByteArray("[Values]\r\nLeft=1\r\nTop=2\r\n[Session]\r\nWidth=640\r\nHeight=360\r\n");
    // The old keys stand in the reverse order with a foreign key between them. Only the two values
    // may change: the key order, X=1 and the section that follows must stay.
    QTest::newRow("replaced in place")
        << QByteArray("[Session]\r\nHeight=9\r\nX=1\r\nWidth=8\r\n[Values]\r\nLeft=1\r\nTop=2\r\n")
        << QByteArray("[Session]\r\nHeight=360\r\nX=1\r\nWidth=640\r\n[Values]\r\nLeft=1\r\n"
                      "Top=2\r\n");
}

void TestPositionFile::writeSizeKeepsThePosition()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("quellmail.ini"));
    if (before != "<none>")
        writeAll(path, before);
    const PositionFile file(path);
    QVERIFY(file.writeSize(QStringLiteral("Session"), QSize(640, 360)));
    // The comparison is byte for byte, so line ends, key order and untouched lines all count.
    QCOMPARE(readAll(path), after);
    QSize size;
    QVERIFY(file.readSize(QStringLiteral("Session"), &size));
    QCOMPARE(size, QSize(640, 360));
    // The position is read as before, and writing it leaves the size alone.
    if (before.contains("Left")) {
        QVERIFY(file.write(QPoint(5, 6)));
        QPoint at;
        QVERIFY(file.read(&at));
        QCOMPARE(at, QPoint(5, 6));
        QVERIFY(file.readSize(QStringLiteral("Session"), &size));
        QCOMPARE(size, QSize(640, 360));
    }
    // An empty size is no size: nothing is written.
    QVERIFY(!file.writeSize(QStringLiteral("Session"), QSize()));
    // The position may have been rewritten above, so the file need no longer equal the expected
    // bytes; only the width line is looked for.
    QCOMPARE(readAll(path).contains("Width=640"), true);
}

QTEST_MAIN(TestPositionFile)
#include "tst_positionfile.moc"
