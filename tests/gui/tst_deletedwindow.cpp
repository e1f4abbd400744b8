// The "Deleted messages" window offscreen: rows newest first, the search, the plain-text
// preview, restore through the dialog seam with the trusted-entry offer, "Undo last run", Save
// as .eml, Delete for good and Empty with their questions, on a real store in a temporary
// folder.
#include "scriptedanswerer.h"
#include "storefixture.h"

#include "deleted/binsettings.h"
#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "gui/deletedwindow.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

namespace {

// Builds the raw bytes with CR LF line ends and an empty line between header and body. The body
// brings its own final line end, so the result can be compared byte for byte with a saved copy.
QByteArray message(const QByteArray &from, const QByteArray &subject, const QByteArray &body)
{
    return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\n" + body;
}

// Reads a column from top to bottom without the hidden rows, which leaves what a search shows.
// With the newest row first, last() on the result is the oldest message, "Cheap pills".
QStringList shownColumn(const QTreeWidget *view, int column)
{
    QStringList out;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        if (!view->topLevelItem(i)->isHidden())
            out << view->topLevelItem(i)->text(column);
    return out;
}

// The subject is compared with the text of column 3 as displayed, so an escape character in the
// message must be given here as "?". If nothing matches, the selection stays empty.
void select(QTreeWidget *view, const QString &subject)
{
    view->clearSelection();
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        if (view->topLevelItem(i)->text(3) == subject)
            view->topLevelItem(i)->setSelected(true);
}

} // namespace

// Each test gets a new store with the same three messages, since QtTest runs init() and cleanup()
// around every test function and every data row. The tests click the window's real buttons, let
// ScriptedAnswerer reply to the questions, then check the files on disk, the store's rows and the
// texts in the window.
class TestDeletedWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void rowsNewestFirstAndSearch_data();
    void rowsNewestFirstAndSearch();
    void previewIsPlainText();
    void restoreOffersTheTrustedEntry();
    void undoLastRunRestoresTheWholeRun();
    void saveAsEml_data();
    void saveAsEml();
    void deleteForGoodKeepsTheRow_data();
    void deleteForGoodKeepsTheRow();
    void emptyAsksFirst_data();
    void emptyAsksFirst();
    void optionsAreStored();

private:
    std::unique_ptr<StoreFixture> m_settings;
    // Holds the store's folder and also the restore targets and saved files, so whatever a test
    // writes goes away with it.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<DeletedStore> m_store;
    // The bytes given to the store, in order of deletion: 0 matched an entry, 1 was over the size
    // limit, 2 carries markup and an escape character. Tests compare restored files with these.
    QList<QByteArray> m_messages;
};

void TestDeletedWindow::init()
{
    m_settings = std::make_unique<StoreFixture>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<DeletedStore>(m_dir->filePath(QStringLiteral("bin")));
    QString error;
    QVERIFY2(m_store->open(&error), qPrintable(error));
    // The third message is the hostile one: tags in the subject, a terminal escape, and a body
    // that names a remote picture. The preview, search and save tests all use it.
    m_messages = {message("Offers <offers@spam.example>", "Cheap pills", "Buy now.\r\n"),
                  message("Big <big@files.example>", "Holiday photos", "Look.\r\n"),
                  message("Eve <e@x.example>", "<b>bold</b> \x1b[31mred",
                          "<html><img src=\"http://tracker.example/x.gif\">\r\n")};
    // The entry of the second message is empty because its reason is the size. The restore test
    // relies on that: there is no sender entry to offer as trusted.
    const QList<QByteArray> entries{"spam.example", QByteArray(), "x.example"};
    const QList<QString> whys{QStringLiteral("entry \"spam.example\""),
                              QStringLiteral("size 3000 KB, limit 2048 KB"),
                              QStringLiteral("entry \"x.example\"")};
    // Two runs: message 0 is kept in the first, and at i == 1 a new one begins that takes messages
    // 1 and 2. This gives "Undo last run" two messages to bring back and one to leave alone.
    qint64 run = m_store->beginRun(&error);
    for (int i = 0; i < m_messages.size(); ++i) {
        if (i == 1)
            run = m_store->beginRun(&error);
        KeptMessage m;
        m.why = whys[i];
        m.entry = entries[i];
        m.number = i + 1;
        m.message = m_messages[i];
        // keep() must return a number above zero. The checks in this loop end init() at once, so
        // no test starts on a half-filled store.
        QVERIFY(m_store->keep(run, DeletionFlow::BySender, {QStringLiteral("Home"), "h", "u"}, m,
                              &error) > 0);
        QTest::qWait(2); // distinct times
    }
}

void TestDeletedWindow::cleanup()
{
    // The reverse of the order in init(): the store goes before the folder that holds its files,
    // so the folder is not deleted under an open store.
    m_store.reset();
    m_dir.reset();
    m_settings.reset();
}

void TestDeletedWindow::rowsNewestFirstAndSearch_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("subjects");
    // The reverse of the order in which init() keeps them. The escape character of the third
    // subject is expected as "?".
    QTest::newRow("all, newest first")
        << "" << QStringList{"<b>bold</b> ?[31mred", "Holiday photos", "Cheap pills"};
    QTest::newRow("by From") << "files.example" << QStringList{"Holiday photos"};
    QTest::newRow("by Subject, any case") << "CHEAP" << QStringList{"Cheap pills"};
    // These words occur only in the reason of the second message, "size 3000 KB, limit 2048 KB",
    // so the row shows that the reason column is searched too.
    QTest::newRow("by why") << "limit 2048" << QStringList{"Holiday photos"};
    QTest::newRow("nothing") << "nowhere" << QStringList{};
}

void TestDeletedWindow::rowsNewestFirstAndSearch()
{
    QFETCH(QString, search);
    QFETCH(QStringList, subjects);
    DeletedWindow window(m_store.get(), {});
    window.show();
    // Checked before typing, so a search that later shows fewer rows is known to have started from
    // all three.
    QCOMPARE(window.rowsView->topLevelItemCount(), 3);
    // Typed key by key as a user would, with no button pressed afterwards: the rows must follow
    // the text by themselves. The empty search types nothing and leaves the full list.
    QTest::keyClicks(window.searchEdit, search);
    QCOMPARE(shownColumn(window.rowsView, 3), subjects);
    if (search.isEmpty())
        QCOMPARE(shownColumn(window.rowsView, 4).last(), QStringLiteral("entry \"spam.example\""));
}

void TestDeletedWindow::previewIsPlainText()
{
    DeletedWindow window(m_store.get(), {});
    window.show();
    // Selecting the row is all it takes to fill the preview; no button is involved.
    select(window.rowsView, QStringLiteral("<b>bold</b> ?[31mred"));
    const QString text = window.previewText->toPlainText();
    // Markup stays literal text, escapes are made harmless, nothing is fetched or rendered.
    QVERIFY2(text.contains(QLatin1String("<html><img src=\"http://tracker.example/x.gif\">")),
             qPrintable(text));
    // The header lines of the preview follow the same rule as the list: the escape character
    // becomes "?", while the tags around "bold" stay readable as text.
    QVERIFY(text.contains(QLatin1String("Subject: <b>bold</b> ?[31mred")));
    QVERIFY(!text.contains(QChar(0x1b)));
    QVERIFY(window.previewText->isReadOnly());
}

void TestDeletedWindow::restoreOffersTheTrustedEntry()
{
    // With cur, new and tmp present the target is a Maildir, so the message is expected in new and
    // with LF line ends. The undo test uses a plain folder and expects the bytes unchanged.
    const QString maildir = m_dir->filePath(QStringLiteral("Maildir"));
    for (const char *sub : {"cur", "new", "tmp"})
        QVERIFY(QDir().mkpath(maildir + '/' + sub));
    // Must exist before the click, as the questions come up during it. The queued folder answers
    // the question for the place, and the queued true accepts the trusted entry.
    ScriptedAnswerer answers;
    answers.inputs << maildir;
    answers.confirms << true;
    QList<QByteArray> trusted;
    // The window hands an accepted entry to this callback. Tests that pass {} instead do not look
    // at trusted entries.
    DeletedWindow window(m_store.get(), [&](const QByteArray &e) { trusted << e; });
    window.show();
    select(window.rowsView, QStringLiteral("Cheap pills"));
    QTest::mouseClick(window.restoreButton, Qt::LeftButton);

    const QStringList files = QDir(maildir + "/new").entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile f(maildir + "/new/" + files.first());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), MessageText::toLf(m_messages[0]));
    // The offer is built from the sender's address with a star in front, and not from the entry
    // "spam.example" that caught the message.
    QCOMPARE(trusted, QList<QByteArray>{"*offers@spam.example"});
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Input).size(), 1);
    // The answer went into the settings, which is why the second restore below needs no question.
    QCOMPARE(BinSettings::load().restoreTarget, maildir);
    QVERIFY(shownColumn(window.rowsView, 4).last().endsWith(QLatin1String("(restored)")));

    // Asked once: the next restore goes to the stored place without a question.
    select(window.rowsView, QStringLiteral("Holiday photos"));
    QTest::mouseClick(window.restoreButton, Qt::LeftButton);
    // askedOf() counts since the answerer was made, so a total that is still 1 means that the
    // second click asked nothing.
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Input).size(), 1);
    QCOMPARE(QDir(maildir + "/new").entryList(QDir::Files).size(), 2);
    // Deleted by size: no entry to trust, no question.
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
}

void TestDeletedWindow::undoLastRunRestoresTheWholeRun()
{
    // A folder without the three Maildir subfolders, so each message becomes a file directly
    // inside it.
    const QString folder = m_dir->filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    ScriptedAnswerer answers;
    answers.inputs << folder;
    DeletedWindow window(m_store.get(), {});
    window.show();
    QTest::mouseClick(window.undoButton, Qt::LeftButton);
    // The last run held the second and third messages.
    QStringList restored = QDir(folder).entryList(QDir::Files);
    QCOMPARE(restored.size(), 2);
    // Collected first and then searched, so the test does not depend on the file names or on their
    // order.
    QByteArrayList contents;
    for (const QString &name : restored) {
        QFile f(folder + '/' + name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        contents << f.readAll();
    }
    QVERIFY(contents.contains(m_messages[1]));
    QVERIFY(contents.contains(m_messages[2]));
    // A second undo finds nothing left of that run.
    QTest::mouseClick(window.undoButton, Qt::LeftButton);
    // Still two files: the second click neither repeats that run nor moves on to the run before
    // it, whose message would have made a third.
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 2);
}

void TestDeletedWindow::saveAsEml_data()
{
    QTest::addColumn<QString>("subject");
    QTest::addColumn<int>("index");   // into m_messages
    QTest::addColumn<bool>("chosen"); // a name chosen, or the dialog cancelled
    QTest::newRow("spam") << "Cheap pills" << 0 << true;
    QTest::newRow("markup kept as bytes") << "<b>bold</b> ?[31mred" << 2 << true;
    QTest::newRow("cancelled") << "Holiday photos" << 1 << false;
}

void TestDeletedWindow::saveAsEml()
{
    QFETCH(QString, subject);
    QFETCH(int, index);
    QFETCH(bool, chosen);
    const QString path = m_dir->filePath(QStringLiteral("saved.eml"));
    ScriptedAnswerer answers;
    // An empty name in the queue stands for a cancelled file dialog.
    answers.fileNames << (chosen ? path : QString());
    DeletedWindow window(m_store.get(), {});
    window.show();
    select(window.rowsView, subject);
    // Column 0 carries the store's row id as user data. It links the selected line to
    // m_store->row() and to the suggested file name.
    const qint64 id = window.rowsView->selectedItems().first()->data(0, Qt::UserRole).toLongLong();
    QTest::mouseClick(window.saveButton, Qt::LeftButton);

    const QList<DialogAnswerer::Asked> asked = answers.askedOf(DialogAnswerer::Kind::SaveFile);
    QCOMPARE(asked.size(), 1);
    // The name offered comes from the row id and not from the subject, so no text of the message
    // gets into it: id 3 gives "deleted-3.eml".
    QCOMPARE(asked.first().initial, QStringLiteral("deleted-%1.eml").arg(id));
    // Checked for the cancelled case as well: giving up the dialog is no error, and no file may
    // appear.
    QVERIFY(answers.askedOf(DialogAnswerer::Kind::Error).isEmpty());
    QCOMPARE(QFile::exists(path), chosen);
    if (!chosen)
        return;
    // The copy's bytes exactly, with the CR LF line ends the store keeps.
    QFile saved(path);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    QCOMPARE(bytes, m_messages[index]);
    QByteArray copy;
    QString error;
    // The saved file is compared with the original bytes above and with the store's own copy here,
    // so a change made on the way into the store would show as well as one made on the way out.
    QVERIFY(m_store->messageBytes(*m_store->row(id), &copy, &error));
    QCOMPARE(bytes, copy);
    QVERIFY(window.statusLabel->text().contains(path));
}

void TestDeletedWindow::deleteForGoodKeepsTheRow_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("confirmed") << true;
    QTest::newRow("declined") << false;
}

void TestDeletedWindow::deleteForGoodKeepsTheRow()
{
    QFETCH(bool, confirmed);
    ScriptedAnswerer answers;
    answers.confirms << confirmed;
    DeletedWindow window(m_store.get(), {});
    window.show();
    select(window.rowsView, QStringLiteral("Cheap pills"));
    // The id and the path are noted before the click, because afterwards the row may have no copy
    // to point to.
    const qint64 id = window.rowsView->selectedItems().first()->data(0, Qt::UserRole).toLongLong();
    const QString file = m_store->row(id)->file;
    QVERIFY(QFile::exists(file));
    QTest::mouseClick(window.deleteButton, Qt::LeftButton);

    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
    QCOMPARE(QFile::exists(file), !confirmed);
    // The row stays as the log of the deletion, marked when its copy went.
    const std::optional<DeletedRow> row = m_store->row(id);
    QVERIFY(row);
    // The two flags are opposites here: a confirmed deletion clears hasCopy() and sets
    // copyRemoved, a declined one leaves both as they were.
    QCOMPARE(row->hasCopy(), !confirmed);
    QCOMPARE(row->copyRemoved, confirmed);
    QCOMPARE(window.rowsView->topLevelItemCount(), 3);
    // Comparing with the answer covers both cases in one line: the mark must be there after Yes
    // and absent after No.
    QCOMPARE(shownColumn(window.rowsView, 4).last().endsWith(QLatin1String("(copy removed)")),
             confirmed);
    // The other copies are untouched.
    for (const DeletedRow &r : m_store->rows())
        if (r.id != id)
            QVERIFY(QFile::exists(r.file));
}

void TestDeletedWindow::emptyAsksFirst_data()
{
    QTest::addColumn<bool>("confirmed");
    QTest::newRow("confirmed") << true;
    QTest::newRow("declined") << false;
}

void TestDeletedWindow::emptyAsksFirst()
{
    QFETCH(bool, confirmed);
    // The paths are collected before the click so that each former file can be looked for by name
    // afterwards.
    QStringList files;
    for (const DeletedRow &r : m_store->rows())
        files << r.file;
    QCOMPARE(files.size(), 3);
    ScriptedAnswerer answers;
    answers.confirms << confirmed;
    DeletedWindow window(m_store.get(), {});
    window.show();
    QTest::mouseClick(window.emptyButton, Qt::LeftButton);

    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
    for (const QString &file : files)
        QCOMPARE(QFile::exists(file), !confirmed);
    // The store keeps its copies in the "new" subfolder. Counting there also shows that emptying
    // leaves no other file behind and that a refusal keeps all three.
    QCOMPARE(QDir(m_store->folder() + QStringLiteral("/new")).entryList(QDir::Files).size(),
             confirmed ? 0 : 3);
    // Every row stays in the log.
    const QList<DeletedRow> rows = m_store->rows();
    QCOMPARE(rows.size(), 3);
    for (const DeletedRow &r : rows)
        QCOMPARE(r.copyRemoved, confirmed);
    QCOMPARE(window.rowsView->topLevelItemCount(), 3);
    // The number in the status text is that of the copies removed; the rows themselves all remain.
    if (confirmed)
        QCOMPARE(window.statusLabel->text(), QStringLiteral("3 copies removed"));
}

void TestDeletedWindow::optionsAreStored()
{
    BinOptionsDialog dialog;
    dialog.load(BinSettings::load());
    // These are the values with nothing stored yet, so they pin the defaults that the dialog
    // offers.
    QVERIFY(dialog.keepCopiesBox->isChecked());
    QCOMPARE(dialog.wholeLimitBox->value(), 2048);
    QCOMPARE(dialog.rowLimitBox->value(), 20000);
    dialog.keepCopiesBox->setChecked(false);
    dialog.retentionBox->setValue(7);
    dialog.rowLimitBox->setValue(1500);
    // Accepting is what writes the settings. Until then the changes live only in the dialog's
    // fields.
    dialog.accept();
    const BinSettings stored = BinSettings::load();
    QCOMPARE(stored.keepCopies, false);
    QCOMPARE(stored.retentionDays, 7);
    // This option was not touched in the dialog, so 500 shows that accepting carries an untouched
    // value through unchanged.
    QCOMPARE(stored.totalSizeMb, qint64(500));
    QCOMPARE(stored.rowLimit, 1500);
    // Shown again, the dialog holds what was stored.
    BinOptionsDialog again;
    again.load(BinSettings::load());
    QCOMPARE(again.rowLimitBox->value(), 1500);
}

QTEST_MAIN(TestDeletedWindow)
#include "tst_deletedwindow.moc"
