// The main window's spammer list as a view changed in place, "Spamers.txt" written in the
// background, and the activation that reads the file only when another program changed it.
// Offscreen, over real files in a temporary work folder.
#include "windowfixture.h"

#include "clirun.h"
#include "deleted/deletedstore.h"
#include "filter/spammerlist.h"
#include "filter/spammerlistfile.h"
#include "gui/addspammerdialog.h"

#include <QAbstractItemModel>
#include <QFileInfo>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QSaveFile>
#include <QSignalSpy>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

class TestWindowList : public QObject
{
    Q_OBJECT
private slots:
    void addAndRemoveMoveRowsInPlace();
    void activationReadsOnlyAChangedFile_data();
    void activationReadsOnlyAChangedFile();
    void settledFileReplacedWithSameSizeAndTimeIsRead();
    void fileChangedByTheCliIsRead();
    void questionableEntriesAreNamedWhenTheListIsRead();
    void failedWriteKeepsTheDialogOpenAndIsReadAgain();
    void quittingRightAfterAnAddKeepsTheEntry();
    void readersNeverSeeHalfAFile();
};

namespace {

// A list of n generated entries as the window writes it: sorted, CR LF after each.
QByteArray generatedList(int n)
{
    QList<QByteArray> entries;
    for (int i = 0; i < n; ++i)
        entries << "sender" + QByteArray::number(i * 7919 % 100003) + "@bulk" +
                       QByteArray::number(i % 97) + ".example";
    std::stable_sort(entries.begin(), entries.end(), SpammerList::lessThan);
    return SpammerList::serialize(entries);
}

// Returns to the main window from another non-modal window of the program: an activation.
bool returnFromAnotherWindow(WindowFixture &f)
{
    QWidget other;
    other.setWindowTitle(QStringLiteral("another window of the program"));
    other.show();
    other.activateWindow();
    if (!QTest::qWaitForWindowActive(&other))
        return false;
    f.w->activateWindow();
    return QTest::qWaitForWindowActive(f.w);
}

// The file's modification time to the nanosecond, and setting it back exactly, as a program
// that copies times along does.
timespec modificationTime(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return st.st_mtim;
}

bool setModificationTime(const QString &path, const timespec &at)
{
    const timespec times[2] = {{0, UTIME_OMIT}, at};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

int selectedRow(const WindowFixture &f)
{
    const QModelIndexList rows = ui(f.w).spammerListBox()->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.first().row() : -1;
}

} // namespace

// An add inserts one row where it sorts and a remove takes one out, without rebuilding the
// view; after either no entry is selected (as after any change), and the file holds the list.
void TestWindowList::addAndRemoveMoveRowsInPlace()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "b.org\r\nd.org\r\n");
    QVERIFY(f.showActive());
    QAbstractItemModel *model = ui(f.w).spammerListBox()->model();
    QSignalSpy inserted(model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy reset(model, &QAbstractItemModel::modelReset);

    f.selectRow(1);
    QVERIFY(f.addEntry("C.org"));
    QCOMPARE(inserted.size(), 1);
    QCOMPARE(inserted.first().at(1).toInt(), 1);
    QCOMPARE(inserted.first().at(2).toInt(), 1);
    QCOMPARE(f.shownList(), (QStringList{"b.org", "C.org", "d.org"}));
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("b.org\r\nC.org\r\nd.org\r\n"));
    QCOMPARE(selectedRow(f), -1);
    QVERIFY(!ui(f.w).spammerListBox()->currentIndex().isValid());

    f.selectRow(0);
    f.w->removeSpammer();
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(1).toInt(), 0);
    QCOMPARE(f.shownList(), (QStringList{"C.org", "d.org"}));
    QCOMPARE(selectedRow(f), -1);
    f.w->spammerFile()->flush();
    QCOMPARE(WindowFixture::readFile(f.spamers()), QByteArray("C.org\r\nd.org\r\n"));
    QCOMPARE(reset.size(), 0);
    // The bytes kept for the writer are the list's, piece by piece.
    QCOMPARE(f.w->spammerFile()->image(), SpammerList::serialize(f.w->spammers()->entries()));

    // Keys as in a list box: Down moves on, End and Home go to the ends.
    QVERIFY(f.addEntry("e.org"));
    ui(f.w).spammerListBox()->setFocus();
    QTest::keyClick(ui(f.w).spammerListBox(), Qt::Key_Down);
    QTest::keyClick(ui(f.w).spammerListBox(), Qt::Key_Down);
    QCOMPARE(selectedRow(f), 1);
    QTest::keyClick(ui(f.w).spammerListBox(), Qt::Key_End);
    QCOMPARE(selectedRow(f), 2);
    QTest::keyClick(ui(f.w).spammerListBox(), Qt::Key_Home);
    QCOMPARE(selectedRow(f), 0);
}

void TestWindowList::activationReadsOnlyAChangedFile_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("reread");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("untouched") << "none" << false << QStringList{"a.org", "b.org", "c.org"};
    QTest::newRow("touched, same content")
        << "touch" << false << QStringList{"a.org", "b.org", "c.org"};
    QTest::newRow("rewritten, same content")
        << "rewrite" << false << QStringList{"a.org", "b.org", "c.org"};
    // Same size, and the modification time set back: only the content tells.
    QTest::newRow("same size and time, other content")
        << "same-size" << true << QStringList{"a.org", "b.org", "x.org"};
    QTest::newRow("entry appended")
        << "append" << true << QStringList{"a.org", "b.org", "c.org", "z.org"};
}

// A reload shows the file's list with nothing selected; skipping it leaves the selection, so
// the selection tells whether the file was read.
void TestWindowList::activationReadsOnlyAChangedFile()
{
    QFETCH(QString, change);
    QFETCH(bool, reread);
    QFETCH(QStringList, shown);
    WindowFixture f;
    const QByteArray original = "a.org\r\nb.org\r\nc.org\r\n";
    WindowFixture::writeFile(f.spamers(), original);
    QVERIFY(f.showActive());
    QCOMPARE(f.shownList(), (QStringList{"a.org", "b.org", "c.org"}));
    f.selectRow(1);

    const timespec modified = modificationTime(f.spamers());
    if (change == "touch") {
        QVERIFY(setModificationTime(f.spamers(), {modified.tv_sec + 5, modified.tv_nsec}));
    } else if (change == "same-size") {
        {
            QFile file(f.spamers());
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.seek(original.size() - 7));
            file.write("x");
        }
        QVERIFY(setModificationTime(f.spamers(), modified));
    } else if (change == "rewrite") {
        QSaveFile file(f.spamers());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(original);
        QVERIFY(file.commit());
    } else if (change == "append") {
        QFile file(f.spamers());
        QVERIFY(file.open(QIODevice::Append));
        file.write("z.org\r\n");
    }
    if (change == "same-size") {
        QCOMPARE(QFileInfo(f.spamers()).size(), original.size());
        QCOMPARE(modificationTime(f.spamers()).tv_nsec, modified.tv_nsec);
        QCOMPARE(modificationTime(f.spamers()).tv_sec, modified.tv_sec);
    }

    QVERIFY(returnFromAnotherWindow(f));
    QCOMPARE(f.shownList(), shown);
    QCOMPARE(f.w->spammerFile()->reloaded(), reread);
    QCOMPARE(selectedRow(f), reread ? -1 : 1);
    // Either way the list matches as the file reads.
    const QByteArray header = "From: <someone@x.org>\r\n\r\n";
    QCOMPARE(f.w->spammers()->match(header).outcome,
             shown.contains("x.org") ? MatchOutcome::Spam : MatchOutcome::Clean);
}

// Two seconds after it was last written, the file's status alone shows it unchanged; a file
// then replaced with the same size and modification time still has a new status change time.
void TestWindowList::settledFileReplacedWithSameSizeAndTimeIsRead()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "a.org\r\nb.org\r\n");
    QTest::qWait(2100);
    QVERIFY(f.showActive());
    f.selectRow(0);
    QVERIFY(returnFromAnotherWindow(f));
    QVERIFY(!f.w->spammerFile()->reloaded());
    QCOMPARE(selectedRow(f), 0);

    // Written in place, so the same file, with the same size and modification time.
    const timespec modified = modificationTime(f.spamers());
    {
        QFile file(f.spamers());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(7));
        file.write("q");
    }
    QVERIFY(setModificationTime(f.spamers(), modified));
    QVERIFY(returnFromAnotherWindow(f));
    QVERIFY(f.w->spammerFile()->reloaded());
    QCOMPARE(f.shownList(), (QStringList{"a.org", "q.org"}));
}

// quellmail-cli adds a trusted entry while the window is open: the next activation shows it.
// A list saved with a byte-order mark and an entry that matches almost anything: the mark is no
// part of the first entry, and the status names the entry with its line when the file is read.
void TestWindowList::questionableEntriesAreNamedWhenTheListIsRead()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(),
                             "\xEF\xBB\xBF*boss@work.example\r\nwork.example\r\n=g\r\n");
    QVERIFY(f.showActive());
    QCOMPARE(f.shownList(), (QStringList{"*boss@work.example", "=g", "work.example"}));
    QCOMPARE(f.w->spammers()->match("From: <boss@work.example>\r\n\r\n").outcome,
             MatchOutcome::Exempt);
    const QString status = ui(f.w).statusPanel()->text();
    QVERIFY2(status.contains(QStringLiteral(
                 "Spamers.txt: 1 entry may match far more mail than meant (still used): line 3 "
                 "\"=g\" (shorter than 3 characters)")),
             qPrintable(status));
}

void TestWindowList::fileChangedByTheCliIsRead()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "spam.example\r\n");
    QVERIFY(f.showActive());
    QVERIFY(f.addEntry("bulk.example"));

    QTemporaryDir cliHome;
    qint64 id = 0;
    {
        DeletedStore store(cliHome.path() + "/data/Quellmail/Deleted");
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        const qint64 run = store.beginRun(&error);
        KeptMessage m;
        m.why = QStringLiteral("entry \"spam.example\"");
        m.entry = "spam.example";
        m.number = 1;
        m.message = "From: Offers <offers@spam.example>\r\nSubject: Cheap\r\n\r\nBuy now.\r\n";
        m.size = m.message.size();
        id = store.keep(run, DeletionFlow::BySender, {QStringLiteral("Home"), "h", "ann"}, m,
                        &error);
        QVERIFY2(id != 0, qPrintable(error));
        QVERIFY(store.setOutcome({id}, DeletedRow::Outcome::Deleted, &error));
    }
    const QString folder = cliHome.filePath("restored");
    QVERIFY(QDir().mkpath(folder));
    const CliRun r = runCli(QStringLiteral(QUELLMAIL_CLI),
                            {"deleted", "restore", QString::number(id), "--to", folder,
                             "--trust-sender", "--list", f.spamers()},
                            cliHome.path(), f.work.path());
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(WindowFixture::readFile(f.spamers()),
             QByteArray("*offers@spam.example\r\nbulk.example\r\nspam.example\r\n"));

    QVERIFY(returnFromAnotherWindow(f));
    QVERIFY(f.w->spammerFile()->reloaded());
    QCOMPARE(f.shownList(), (QStringList{"*offers@spam.example", "bulk.example", "spam.example"}));
    QCOMPARE(f.w->spammers()->match("From: <offers@spam.example>\r\n\r\n").outcome,
             MatchOutcome::Exempt);
}

// Where "Spamers.txt" cannot be written the dialog stays open with its text, the entry in the
// shown list; the next activation shows the file's list again.
void TestWindowList::failedWriteKeepsTheDialogOpenAndIsReadAgain()
{
    WindowFixture f;
    WindowFixture::writeFile(f.spamers(), "b.org\r\n");
    QVERIFY(f.showActive());
    // A folder where the file should go: no file can be renamed over it.
    QVERIFY(QFile::rename(f.spamers(), f.work.filePath("kept.txt")));
    QVERIFY(QDir().mkdir(f.spamers()));
    bool typed = false;
    bool stillOpen = false;
    QTimer::singleShot(0, f.w, [&] {
        QTRY_VERIFY(f.windows->addSpammerDialog()->isVisible());
        QTest::keyClicks(ui(f.windows->addSpammerDialog()).entryEdit(), "a@x.com");
        QTest::keyClick(ui(f.windows->addSpammerDialog()).entryEdit(), Qt::Key_Return);
        typed = true;
        stillOpen = f.windows->addSpammerDialog()->isVisible();
        f.windows->addSpammerDialog()->reject();
    });
    ui(f.w).addSpammerAction()->trigger();
    QVERIFY(typed);
    QVERIFY(stillOpen);
    QCOMPARE(ui(f.windows->addSpammerDialog()).entryEdit()->text(), QStringLiteral("a@x.com"));
    QCOMPARE(f.shownList(), (QStringList{"a@x.com", "b.org"}));

    QVERIFY(QDir().rmdir(f.spamers()));
    QVERIFY(QFile::rename(f.work.filePath("kept.txt"), f.spamers()));
    QVERIFY(returnFromAnotherWindow(f));
    QCOMPARE(f.shownList(), QStringList{"b.org"});
}

// The program ends at once after an add whose write has not finished: the file is whole and
// holds the entry.
void TestWindowList::quittingRightAfterAnAddKeepsTheEntry()
{
    WindowFixture f;
    const QByteArray big = generatedList(300000);
    WindowFixture::writeFile(f.spamers(), big);
    QVERIFY(f.showActive());
    QCOMPARE(f.w->spammers()->size(), 300000);
    // One version is being written (the writer held before it writes) while the next waits.
    f.w->spammerFile()->holdWriter(true);
    QByteArray added;
    for (int i = 100; i < 102; ++i) {
        const QByteArray entry = "~added" + QByteArray::number(i) + ".example";
        f.w->spammers()->add(entry);
        f.w->writeSpammerList();
        added += entry + "\r\n";
        if (i == 100)
            f.w->spammerFile()->waitUntilWriterHeld();
    }
    QVERIFY(f.w->spammerFile()->waiting());
    f.windows.reset();
    QCOMPARE(WindowFixture::readFile(f.spamers()), big + added);
}

// While adds are written one after another, a program reading the file finds one whole
// version each time: never a part of one.
void TestWindowList::readersNeverSeeHalfAFile()
{
    WindowFixture f;
    const QByteArray big = generatedList(50000);
    WindowFixture::writeFile(f.spamers(), big);
    QVERIFY(f.showActive());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, broken{0};
    const QString path = f.spamers();
    std::thread reader([&] {
        while (!done) {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            const QByteArray bytes = file.readAll();
            ++reads;
            // A whole version is the first one and some of the added entries after it.
            if (!bytes.startsWith(big) || (bytes.size() - big.size()) % 27 != 0)
                ++broken;
        }
    });
    for (int i = 0; i < 20; ++i) {
        // Each entry and its line break are 27 bytes long, and sort after the others.
        f.w->spammers()->add("zz" + QByteArray::number(1000 + i) + "@reader.example.org");
        f.w->writeSpammerList();
        QTest::qWait(5);
    }
    f.w->spammerFile()->flush();
    done = true;
    reader.join();
    QVERIFY(reads > 0);
    QCOMPARE(broken.load(), 0);
    const QList<QByteArray> lines = WindowFixture::readFile(f.spamers()).split('\n');
    QCOMPARE(lines.size(), 50000 + 20 + 1);
}

QTEST_MAIN(TestWindowList)
#include "tst_windowlist.moc"
