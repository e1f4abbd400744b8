// Whole-file writes on a full file system: each writer fails clearly and leaves the old file as
// it was, never an empty one. A real 2 MB tmpfs, filled to the last byte
// (tests/support/fulldisk.h).
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "fulldisk.h"
#include "platform/durablefile.h"
#include "platform/positionfile.h"
#include "rules/rules.h"

#include <QDir>
#include <QFile>
#include <QPoint>
#include <QTest>

#include <functional>

namespace {

// A writer under test: writes its second version of the file at path; false on failure.
using Writer = std::function<bool(const QString &path, int version, QString *error)>;

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

Q_DECLARE_METATYPE(Writer)

class TestFullDisk : public QObject
{
    Q_OBJECT
private slots:
    void wholeFileWritesKeepTheOldFile_data();
    void wholeFileWritesKeepTheOldFile();
};

void TestFullDisk::wholeFileWritesKeepTheOldFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<Writer>("writer");

    QTest::newRow("Spamers.txt") << QStringLiteral("Spamers.txt")
                                 << Writer([](const QString &path, int version, QString *error) {
                                        QList<QByteArray> entries;
                                        for (int i = 0; i < 6 * version; ++i)
                                            entries << "spammer" + QByteArray::number(i) +
                                                           "@example.com";
                                        return SpammerList::writeFile(path, entries, error);
                                    });
    QTest::newRow("Rules.txt") << QStringLiteral("Rules.txt")
                               << Writer([](const QString &path, int version, QString *error) {
                                      QStringList lines;
                                      for (int i = 0; i < 3 * version; ++i)
                                          lines << QStringLiteral("delete if subject contains "
                                                                  "\"offer %1\"")
                                                       .arg(i);
                                      return RulesFile::write(path, lines, error);
                                  });
    QTest::newRow("position file")
        << QStringLiteral("quellmail.ini")
        << Writer([](const QString &path, int version, QString *) {
               return PositionFile(path).write(QPoint(100 * version, 200 * version));
           });
    QTest::newRow("senders export")
        << QStringLiteral("senders.txt")
        << Writer([](const QString &path, int version, QString *error) {
               SendersList list;
               for (int i = 0; i < 4 * version; ++i)
                   list.RecordSender("From: s" + QByteArray::number(i) + "@spam.example\r\n",
                                     "s" + QByteArray::number(i) + "@");
               return list.writeExport(path, error);
           });
    QTest::newRow("writeWhole") << QStringLiteral("plain.bin")
                                << Writer([](const QString &path, int version, QString *error) {
                                       return DurableFile::writeWhole(
                                           path, QByteArray(100 * version, 'x'), error);
                                   });
}

void TestFullDisk::wholeFileWritesKeepTheOldFile()
{
    QFETCH(QString, name);
    QFETCH(Writer, writer);
    FullDisk disk;
    if (const QString why = disk.mount(); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString path = QDir(disk.path()).filePath(name);

    QString error;
    QVERIFY2(writer(path, 1, &error), qPrintable(error));
    const QByteArray old = fileBytes(path);
    QVERIFY(!old.isEmpty());

    disk.fill();
    error.clear();
    QVERIFY2(!writer(path, 2, &error), "a write on a full disk reported success");
    QCOMPARE(fileBytes(path), old);
    // Nothing half-written stays beside it.
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("filler"), name}));
    if (name != QLatin1String("quellmail.ini"))
        QVERIFY2(error.contains(QStringLiteral("No space left")), qPrintable(error));

    disk.makeRoom();
    QVERIFY2(writer(path, 2, &error), qPrintable(error));
    QVERIFY(fileBytes(path) != old);
}

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
