// Whole-file writes on a full file system: each writer fails clearly and leaves the old file as
// it was, never an empty one. A real 2 MB tmpfs, filled to the last byte
// (tests/support/fulldisk.h).
#include "accountsteps.h"
#include "deleted/copykeeper.h"
#include "deleted/deletedstore.h"
#include "files/durablefile.h"
#include "filter/senderslist.h"
#include "filter/spammerlist.h"
#include "fulldisk.h"
#include "platform/positionfile.h"
#include "rules/rules.h"
#include "settings/accounts.h"
#include "settings/store.h"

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
    void settingsKeepTheOldFile();
    void copiesUnderAFullDiskKeepTheirDeletions_data();
    void copiesUnderAFullDiskKeepTheirDeletions();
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
                   list.recordSender("From: s" + QByteArray::number(i) + "@spam.example\r\n",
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

// The settings store on a full disk: the change fails clearly and the file stays as it was (Qt
// 6.4's QSettings would leave it empty), so the accounts in it are not lost.
void TestFullDisk::settingsKeepTheOldFile()
{
    FullDisk disk;
    if (const QString why = disk.mount(); !why.isEmpty())
        QSKIP(qPrintable(why));
    const QString path = disk.path() + QStringLiteral("/Quellmail/quellmail-settings.ini");
    RegistryKey::setStoreFileOverride(path);
    const QString key = QStringLiteral("00000000");
    saveAccountNow(QStringLiteral("Home"),
                   {QStringLiteral("pop.example"), QStringLiteral("ann"), QStringLiteral("s3cret")},
                   key);
    const QByteArray old = fileBytes(path);
    QVERIFY(old.contains("pop.example"));

    // Room for the lock file QSettings takes, not for the file itself.
    disk.fill(4096);
    bool refused = false;
    try {
        saveAccountNow(
            QStringLiteral("Home"),
            {QStringLiteral("pop.example"), QStringLiteral("ann"), QStringLiteral("n3w-s3cret")},
            key);
    } catch (const StoreError &e) {
        refused = true;
        QVERIFY2(e.message.contains(QStringLiteral("could not be saved")), qPrintable(e.message));
    }
    QVERIFY2(refused, "a write on a full disk reported success");
    QCOMPARE(fileBytes(path), old);
    QCOMPARE(loadAccountNow(QStringLiteral("Home"), key).password, QStringLiteral("s3cret"));

    disk.makeRoom();
    saveAccountNow(
        QStringLiteral("Work"),
        {QStringLiteral("pop.work.example"), QStringLiteral("bob"), QStringLiteral("pw")}, key);
    QVERIFY(fileBytes(path).contains("pop.work.example"));
    QVERIFY(fileBytes(path).contains("pop.example"));
    RegistryKey::setStoreFileOverride(QString());
}

// The data folder on a full disk, as a run meets it: the copies that were written keep their
// deletions (the index's own write finds room), only the messages that could not be copied are
// kept, and the report names the cause once.
void TestFullDisk::copiesUnderAFullDiskKeepTheirDeletions_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("fillBeforeCommit");
    QTest::newRow("the copies fill the disk") << 30 << false;
    // Another program takes the rest: the copies are written, the index's journal finds no room.
    QTest::newRow("the disk fills before the commit") << 12 << true;
}

void TestFullDisk::copiesUnderAFullDiskKeepTheirDeletions()
{
    QFETCH(int, count);
    QFETCH(bool, fillBeforeCommit);
    FullDisk disk;
    if (const QString why = disk.mount(); !why.isEmpty())
        QSKIP(qPrintable(why));
    DeletedStore store(disk.path() + QStringLiteral("/Deleted"));
    CopyKeeper keeper(DeletionFlow::CliClean, {QStringLiteral("Home"), "pop.example", "ann"},
                      BinSettings(), true, &store);
    QVERIFY2(keeper.begin(), qPrintable(keeper.problem()));

    // 30 messages of 100 KB on 2 MB: a part of them fits.
    const int Count = count;
    QList<QByteArray> messages;
    for (int i = 1; i <= Count; ++i) {
        QByteArray m = "From: <s" + QByteArray::number(i) + "@spam.example>\r\nSubject: offer " +
                       QByteArray::number(i) + "\r\n\r\n";
        while (m.size() < 100 * 1024)
            m += "Buy now, cheap, only today.\r\n";
        messages << m;
        KeptMessage details;
        details.why = QStringLiteral("entry \"spam.example\"");
        details.entry = "spam.example";
        details.number = i;
        details.size = m.size();
        QVERIFY(keeper.keepCopy(details, "\n" + m + ".\r\n", CopyKeeper::Fetch::Whole) ||
                !fillBeforeCommit);
    }
    if (fillBeforeCommit)
        disk.fill();
    const QList<int> numbers = keeper.commit();
    QVERIFY2(!numbers.isEmpty(), qPrintable(keeper.keptReport()));
    QVERIFY(keeper.keptCount() > 0);
    QCOMPARE(numbers.size() + keeper.keptCount(), Count);
    keeper.finish(true);

    // Every committed deletion has its copy, byte for byte; nothing else has a row.
    const QList<DeletedRow> rows = store.rows();
    QCOMPARE(rows.size(), numbers.size());
    for (const DeletedRow &r : rows) {
        QVERIFY(numbers.contains(r.number));
        QByteArray bytes;
        QString why;
        QCOMPARE(store.checkCopy(r, &bytes, &why), DeletedStore::CopyCheck::Whole);
        QCOMPARE(bytes, messages[r.number - 1]);
        QCOMPARE(r.outcome, DeletedRow::Outcome::Deleted);
    }
    const QString report = keeper.keptReport();
    const QString cause = QStringLiteral("the disk holding the deleted messages is full: %1 kept")
                              .arg(keeper.keptCount());
    QVERIFY2(report.contains(cause), qPrintable(report));
    QCOMPARE(report.count(QStringLiteral("full")), 1);
    QVERIFY2(report.size() < 200, qPrintable(report));
}

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
