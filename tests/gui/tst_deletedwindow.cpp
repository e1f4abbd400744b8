// The "Deleted messages" window offscreen: rows newest first, the search, the plain-text
// preview, restore through the dialog seam with the trusted-entry offer, "Undo last run", Save
// as .eml, Delete for good and Empty with their questions, on a real store in a temporary
// folder.
#include "scriptedanswerer.h"
#include "storefixture.h"
#include "windowcontrols.h"

#include "deleted/binsettings.h"
#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "deleted/restoretarget.h"
#include "gui/deletedwindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

namespace {

// The header lines and the blank line end in CR LF, while the body is appended as given, so
// callers supply its line ends. Nothing is escaped or folded, which lets a test put markup or
// control bytes straight into a header.
QByteArray message(const QByteArray &from, const QByteArray &subject, const QByteArray &body)
{
    return "From: " + from + "\r\nSubject: " + subject + "\r\n\r\n" + body;
}

// Skips hidden items, so a search shows up here as rows left out although the view still holds
// them. The texts come in view order: with the newest first, last() is the message that was kept
// first.
QStringList shownColumn(const QTreeWidget *view, int column)
{
    QStringList out;
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        if (!view->topLevelItem(i)->isHidden())
            out << view->topLevelItem(i)->text(column);
    return out;
}

// Matches the subject as the window displays it, not as the mail spells it, so an ESC byte must be
// written as "?". If nothing matches, nothing stays selected.
void select(QTreeWidget *view, const QString &subject)
{
    view->clearSelection();
    for (int i = 0; i < view->topLevelItemCount(); ++i)
        if (view->topLevelItem(i)->text(3) == subject)
            view->topLevelItem(i)->setSelected(true);
}

} // namespace

// Qt Test runs each private slot between init() and cleanup(), once per row where a _data slot of
// the same name exists. Every run thus gets a new folder and a store with the same three messages,
// and a test may remove or damage copies without disturbing the next.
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
    void damagedAndMissingCopiesAreShown();
    void emptyAsksFirst_data();
    void emptyAsksFirst();
    void optionsAreStored();
    void encodedNamesShownDecodedAndSearched();
    void restoreIntoAMissingFolderMakesAFolder();
    void optionsMakeTheMissingPlaceAsItsKind_data();
    void optionsMakeTheMissingPlaceAsItsKind();
    void optionsBrowseAndShowThePathWhole();
    void countsSayOneOrMany();
    void opensWhollyOnTheScreen();

private:
    // Made before the store and dropped after it, so it spans everything a test does with
    // settings.
    std::unique_ptr<StoreFixture> m_settings;
    std::unique_ptr<QTemporaryDir> m_dir;
    // The windows get this as a raw pointer. They are locals of the test functions, so they are
    // gone before cleanup() drops the store.
    std::unique_ptr<DeletedStore> m_store;
    // In the order they were kept, so index 0 is the oldest message and the bottom row of the
    // window.
    QList<QByteArray> m_messages;
};

// Keeps three messages in two runs: the first run holds only message 0, the second holds messages
// 1 and 2. The undo test depends on this split, and the restore test on message 1 having no entry.
void TestDeletedWindow::init()
{
    m_settings = std::make_unique<StoreFixture>();
    m_dir = std::make_unique<QTemporaryDir>();
    m_store = std::make_unique<DeletedStore>(m_dir->filePath(QStringLiteral("bin")));
    QString error;
    QVERIFY2(m_store->open(&error), qPrintable(error));
    // The third subject carries markup and a terminal escape. "\x1b" ends at "[", which is no hex
    // digit, so the subject holds one ESC byte followed by the text "[31mred".
    m_messages = {message("Offers <offers@spam.example>", "Cheap pills", "Buy now.\r\n"),
                  message("Big <big@files.example>", "Holiday photos", "Look.\r\n"),
                  message("Eve <e@x.example>", "<b>bold</b> \x1b[31mred",
                          "<html><img src=\"http://tracker.example/x.gif\">\r\n")};
    // Runs parallel to m_messages and whys. The empty entry belongs to the message deleted for its
    // size, for which no sender entry exists that could be offered as trusted.
    const QList<QByteArray> entries{"spam.example", QByteArray(), "x.example"};
    const QList<QString> whys{QStringLiteral("entry \"spam.example\""),
                              QStringLiteral("size 3000 KB, limit 2048 KB"),
                              QStringLiteral("entry \"x.example\"")};
    qint64 run = m_store->beginRun(&error);
    for (int i = 0; i < m_messages.size(); ++i) {
        // Starts the second run before message 1 is kept. Messages 1 and 2 share that run's id,
        // which makes them the last run.
        if (i == 1)
            run = m_store->beginRun(&error);
        KeptMessage m;
        m.why = whys[i];
        m.entry = entries[i];
        m.number = i + 1;
        m.message = m_messages[i];
        QVERIFY(m_store->keep(run, DeletionFlow::BySender, {QStringLiteral("Home"), "h", "u"}, m,
                              &error) > 0);
        // Rows are expected newest first; with two copies kept at the same time, their order would
        // not be settled by time.
        QTest::qWait(2); // distinct times
    }
}

// The store goes first because its files lie in the temporary folder, which QTemporaryDir removes
// when it is destroyed.
void TestDeletedWindow::cleanup()
{
    m_store.reset();
    m_dir.reset();
    m_settings.reset();
}

void TestDeletedWindow::rowsNewestFirstAndSearch_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("subjects");
    // The reverse of the order in which init() keeps them. The ESC byte of the third subject
    // appears as "?".
    QTest::newRow("all, newest first")
        << "" << QStringList{"<b>bold</b> ?[31mred", "Holiday photos", "Cheap pills"};
    QTest::newRow("by From") << "files.example" << QStringList{"Holiday photos"};
    QTest::newRow("by Subject, any case") << "CHEAP" << QStringList{"Cheap pills"};
    // Found inside "size 3000 KB, limit 2048 KB", so the search covers the why column and matches
    // part of a text.
    QTest::newRow("by why") << "limit 2048" << QStringList{"Holiday photos"};
    QTest::newRow("nothing") << "nowhere" << QStringList{};
}

void TestDeletedWindow::rowsNewestFirstAndSearch()
{
    QFETCH(QString, search);
    QFETCH(QStringList, subjects);
    DeletedWindow window(m_store.get(), {});
    window.show();
    QCOMPARE(ui(window).rowsView()->topLevelItemCount(), 3);
    // Types the text key by key, so the rows are filtered through the edit as for a user. For the
    // empty search no key is sent and all three rows stay.
    QTest::keyClicks(ui(window).searchEdit(), search);
    QCOMPARE(shownColumn(ui(window).rowsView(), 3), subjects);
    // The last row is message 0, whose reason names its entry; this ties the why column to the
    // right message.
    if (search.isEmpty())
        QCOMPARE(shownColumn(ui(window).rowsView(), 4).last(),
                 QStringLiteral("entry \"spam.example\""));
}

void TestDeletedWindow::previewIsPlainText()
{
    DeletedWindow window(m_store.get(), {});
    window.show();
    // Selecting the row is all it takes to fill the preview; no button is pressed before the text
    // is read.
    select(ui(window).rowsView(), QStringLiteral("<b>bold</b> ?[31mred"));
    const QString text = ui(window).previewText()->toPlainText();
    // Markup stays literal text, escapes are made harmless, nothing is fetched or rendered.
    QVERIFY2(text.contains(QLatin1String("<html><img src=\"http://tracker.example/x.gif\">")),
             qPrintable(text));
    QVERIFY(text.contains(QLatin1String("Subject: <b>bold</b> ?[31mred")));
    QVERIFY(!text.contains(QChar(0x1b)));
    QVERIFY(ui(window).previewText()->isReadOnly());
}

void TestDeletedWindow::restoreOffersTheTrustedEntry()
{
    const QString maildir = m_dir->filePath(QStringLiteral("Maildir"));
    // These three subfolders are what makes the place a Maildir, so the restored mail is looked
    // for in "new" below.
    for (const char *sub : {"cur", "new", "tmp"})
        QVERIFY(QDir().mkpath(maildir + '/' + sub));
    ScriptedAnswerer answers;
    // The answers are queued before the click because the dialogs open while it is handled: one
    // path for the place, then one yes to the offer of a trusted entry.
    answers.inputs << maildir;
    answers.confirms << true;
    QList<QByteArray> trusted;
    // Stands in for the owner of the trusted list and records each entry the window hands over.
    DeletedWindow window(m_store.get(), [&](const QByteArray &e) { trusted << e; });
    window.show();
    select(ui(window).rowsView(), QStringLiteral("Cheap pills"));
    QTest::mouseClick(ui(window).restoreButton(), Qt::LeftButton);

    const QStringList files = QDir(maildir + "/new").entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QFile f(maildir + "/new/" + files.first());
    QVERIFY(f.open(QIODevice::ReadOnly));
    // A Maildir copy is compared after toLf, while the store itself keeps CR LF. The same message
    // saved as .eml keeps its bytes unchanged.
    QCOMPARE(f.readAll(), MessageText::toLf(m_messages[0]));
    // The offered entry is built from the full sender address. It is narrower than "spam.example",
    // the entry that deleted the message, so the rest of that domain is not trusted along with it.
    QCOMPARE(trusted, QList<QByteArray>{"*offers@spam.example"});
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Input).size(), 1);
    // The place typed into the question becomes the stored setting, which is why the second
    // restore below needs no input.
    QCOMPARE(BinSettings::load().restoreTarget, maildir);
    QVERIFY(shownColumn(ui(window).rowsView(), 4).last().endsWith(QLatin1String("(restored)")));

    // Asked once: the next restore goes to the stored place without a question.
    select(ui(window).rowsView(), QStringLiteral("Holiday photos"));
    QTest::mouseClick(ui(window).restoreButton(), Qt::LeftButton);
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Input).size(), 1);
    QCOMPARE(QDir(maildir + "/new").entryList(QDir::Files).size(), 2);
    // Deleted by size: no entry to trust, no question.
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
}

// Needs no selection: the button acts on the whole last run. Only one input is queued, as the
// place is stored after the first undo.
void TestDeletedWindow::undoLastRunRestoresTheWholeRun()
{
    const QString folder = m_dir->filePath(QStringLiteral("saved"));
    QVERIFY(QDir().mkpath(folder));
    ScriptedAnswerer answers;
    answers.inputs << folder;
    DeletedWindow window(m_store.get(), {});
    window.show();
    QTest::mouseClick(ui(window).undoButton(), Qt::LeftButton);
    // The last run held the second and third messages.
    QStringList restored = QDir(folder).entryList(QDir::Files);
    // Message 0 belongs to the earlier run and must not be among the files.
    QCOMPARE(restored.size(), 2);
    QByteArrayList contents;
    for (const QString &name : restored) {
        QFile f(folder + '/' + name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        contents << f.readAll();
    }
    // The files are listed by name, which need not follow the order of the messages, so the
    // contents are looked up without regard to position. They match with CR LF intact, unlike in a
    // Maildir.
    QVERIFY(contents.contains(m_messages[1]));
    QVERIFY(contents.contains(m_messages[2]));
    // A second undo finds nothing left of that run.
    QTest::mouseClick(ui(window).undoButton(), Qt::LeftButton);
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
    // An empty name is how the seam reports a cancelled file dialog.
    answers.fileNames << (chosen ? path : QString());
    DeletedWindow window(m_store.get(), {});
    window.show();
    select(ui(window).rowsView(), subject);
    // Column 0 carries the store's row id as user data. It links a row in the view to the store,
    // whatever the sorting or the search does.
    const qint64 id =
        ui(window).rowsView()->selectedItems().first()->data(0, Qt::UserRole).toLongLong();
    QTest::mouseClick(ui(window).saveButton(), Qt::LeftButton);

    const QList<DialogAnswerer::Asked> asked = answers.askedOf(DialogAnswerer::Kind::SaveFile);
    QCOMPARE(asked.size(), 1);
    // The suggested name comes from the row id and not from the subject, so markup or odd
    // characters in a mail never reach a file name. Row 1 gives "deleted-1.eml".
    QCOMPARE(asked.first().initial, QStringLiteral("deleted-%1.eml").arg(id));
    // Checked in the cancelled case too: cancelling is no failure, so it must bring up no error
    // and, by the next check, leave no file.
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
    // Reads the copy back through the store, so the saved file is compared with what the store
    // holds now as well as with what init() put in.
    QVERIFY(m_store->messageBytes(*m_store->row(id), &copy, &error));
    QCOMPARE(bytes, copy);
    QVERIFY(ui(window).statusLabel()->text().contains(path));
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
    select(ui(window).rowsView(), QStringLiteral("Cheap pills"));
    const qint64 id =
        ui(window).rowsView()->selectedItems().first()->data(0, Qt::UserRole).toLongLong();
    // Taken before the click, so the disk can be checked afterwards whatever the row then says
    // about its copy.
    const QString file = m_store->row(id)->file;
    QVERIFY(QFile::exists(file));
    QTest::mouseClick(ui(window).deleteButton(), Qt::LeftButton);

    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
    // One check serves both data rows: after a yes the file must be gone, after a no it must still
    // be there.
    QCOMPARE(QFile::exists(file), !confirmed);
    // The row stays as the log of the deletion, marked when its copy went.
    const std::optional<DeletedRow> row = m_store->row(id);
    QVERIFY(row);
    QCOMPARE(row->hasCopy(), !confirmed);
    QCOMPARE(row->copyRemoved, confirmed);
    QCOMPARE(ui(window).rowsView()->topLevelItemCount(), 3);
    // "Cheap pills" was kept first, so it is the last row shown, and only a confirmed deletion may
    // add the mark.
    QCOMPARE(shownColumn(ui(window).rowsView(), 4).last().endsWith(QLatin1String("(copy removed)")),
             confirmed);
    // The other copies are untouched.
    for (const DeletedRow &r : m_store->rows())
        if (r.id != id)
            QVERIFY(QFile::exists(r.file));
}

// A copy cut or removed since it was kept is shown so, and not restored as if whole.
void TestDeletedWindow::damagedAndMissingCopiesAreShown()
{
    QList<DeletedRow> rows = m_store->rows();
    // Guards the indexes 0 and 1 used below.
    QVERIFY(rows.size() >= 2);
    QFile cut(rows[0].file);
    // ReadWrite opens the file without emptying it, so the resize cuts a real copy down to its
    // first 5 bytes.
    QVERIFY(cut.open(QIODevice::ReadWrite));
    QVERIFY(cut.resize(5));
    cut.close();
    QVERIFY(QFile::remove(rows[1].file));
    // Opened only after the files were changed, so the marks must come from comparing the log with
    // the disk.
    DeletedWindow window(m_store.get(), {});
    window.show();
    const QStringList whys = shownColumn(ui(window).rowsView(), 4);
    // The "$" ties the mark to the end of the text, after the reason. Exactly one row may carry
    // it, so the third, whole copy stays unmarked.
    QCOMPARE(whys.filter(QRegularExpression(QStringLiteral("\\(copy damaged\\)$"))).size(), 1);
    QCOMPARE(whys.filter(QRegularExpression(QStringLiteral("\\(copy missing\\)$"))).size(), 1);
    QString error;
    QString written;
    RestoreTarget target;
    target.kind = RestoreTarget::Kind::EmlFolder;
    QTemporaryDir to;
    target.path = to.path();
    // Calls the restore directly, without the window, to show that the refusal lies in the restore
    // itself and not in a disabled button.
    QVERIFY(!restoreFromStore(*m_store, rows[0].id, target, &written, &error));
    QVERIFY2(error.contains(QStringLiteral("holds 5 bytes")), qPrintable(error));
    // The refusal must come before anything is written, so no partial mail is left in the target.
    QVERIFY(QDir(to.path()).isEmpty());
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
    QStringList files;
    // The paths are collected first, because the files are to be checked on disk after their
    // copies may have been removed.
    for (const DeletedRow &r : m_store->rows())
        files << r.file;
    QCOMPARE(files.size(), 3);
    ScriptedAnswerer answers;
    answers.confirms << confirmed;
    DeletedWindow window(m_store.get(), {});
    window.show();
    QTest::mouseClick(ui(window).emptyButton(), Qt::LeftButton);

    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Confirm).size(), 1);
    for (const QString &file : files)
        QCOMPARE(QFile::exists(file), !confirmed);
    // The copies lie in the store's "new" subfolder. Counting the files there also catches one
    // that no row points to.
    QCOMPARE(QDir(m_store->folder() + QStringLiteral("/new")).entryList(QDir::Files).size(),
             confirmed ? 0 : 3);
    // Every row stays in the log.
    const QList<DeletedRow> rows = m_store->rows();
    QCOMPARE(rows.size(), 3);
    for (const DeletedRow &r : rows)
        QCOMPARE(r.copyRemoved, confirmed);
    QCOMPARE(ui(window).rowsView()->topLevelItemCount(), 3);
    if (confirmed)
        QCOMPARE(ui(window).statusLabel()->text(), QStringLiteral("3 copies removed"));
}

void TestDeletedWindow::optionsAreStored()
{
    BinOptionsDialog dialog;
    // load() fills the dialog from the settings and accept() writes them back, so it works without
    // being shown. The checks that follow pin the defaults.
    dialog.load(BinSettings::load());
    QVERIFY(ui(dialog).keepCopiesBox()->isChecked());
    QCOMPARE(ui(dialog).wholeLimitBox()->value(), 2048);
    QCOMPARE(ui(dialog).rowLimitBox()->value(), 20000);
    ui(dialog).keepCopiesBox()->setChecked(false);
    ui(dialog).retentionBox()->setValue(7);
    ui(dialog).rowLimitBox()->setValue(1500);
    dialog.accept();
    const BinSettings stored = BinSettings::load();
    QCOMPARE(stored.keepCopies, false);
    QCOMPARE(stored.retentionDays, 7);
    // Not touched in the dialog, so accept() must write back the value that was loaded. The cast
    // is there because QCOMPARE wants the same type on both sides.
    QCOMPARE(stored.totalSizeMb, qint64(500));
    QCOMPARE(stored.rowLimit, 1500);
    // Shown again, the dialog holds what was stored.
    BinOptionsDialog again;
    again.load(BinSettings::load());
    QCOMPARE(ui(again).rowLimitBox()->value(), 1500);
}

// Creates the QApplication that widgets need. The test functions defined after it still belong to
// the run, since the class above already declares them.
QTEST_MAIN(TestDeletedWindow)
// From and Subject as a person reads them, encoded words decoded and folded lines joined; the
// search finds the decoded text, not the encoding.
void TestDeletedWindow::encodedNamesShownDecodedAndSearched()
{
    QString error;
    const qint64 run = m_store->beginRun(&error);
    KeptMessage m;
    m.why = QStringLiteral("entry \"spam.example\"");
    m.entry = "spam.example";
    m.number = 9;
    // The From line is folded, and its break has to become one space. In the Subject the space
    // between the two encoded words is dropped, as it only separates them, and the "_" in the
    // second one stands for the space before "aus". Each word has its own charset: FC is "ü" in
    // ISO-8859-1, C3 B6 is "ö" in UTF-8.
    m.message = "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?=\r\n <jm@spam.example>\r\n"
                "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= =?UTF-8?Q?_aus_K=C3=B6ln?=\r\n\r\nHi.\r\n";
    // The new copy has to be later than the three from init(), as it is read as row 0 below.
    QTest::qWait(2);
    QVERIFY(m_store->keep(run, DeletionFlow::BySender, {QStringLiteral("Home"), "h", "u"}, m,
                          &error) > 0);
    DeletedWindow window(m_store.get(), {});
    window.show();
    QTreeWidgetItem *newest = ui(window).rowsView()->topLevelItem(0);
    QCOMPARE(newest->text(2), QStringLiteral("J\u00fcrgen M\u00fcller <jm@spam.example>"));
    QCOMPARE(newest->text(3), QStringLiteral("Gr\u00fc\u00dfe aus K\u00f6ln"));
    // setText replaces the previous search, whereas keyClicks would add to it.
    ui(window).searchEdit()->setText(QStringLiteral("M\u00dcLLER")); // any case
    QCOMPARE(shownColumn(ui(window).rowsView(), 3), QStringList{"Gr\u00fc\u00dfe aus K\u00f6ln"});
    ui(window).searchEdit()->setText(QStringLiteral("K\u00f6ln"));
    QCOMPARE(shownColumn(ui(window).rowsView(), 3).size(), 1);
    // The raw headers do contain this text, so an empty result shows that they are not what is
    // searched.
    ui(window).searchEdit()->setText(QStringLiteral("=?UTF-8"));
    QCOMPARE(shownColumn(ui(window).rowsView(), 3), QStringList{});
}

// The box asks for a folder: a place that does not exist becomes a folder of .eml files, never
// an mbox file named like the folder.
void TestDeletedWindow::restoreIntoAMissingFolderMakesAFolder()
{
    // Only named here and not created, so the restore has to decide what to make of it.
    const QString folder = m_dir->filePath(QStringLiteral("restored"));
    ScriptedAnswerer answers;
    answers.inputs << folder;
    DeletedWindow window(m_store.get(), {});
    window.show();
    select(ui(window).rowsView(), QStringLiteral("Holiday photos"));
    QTest::mouseClick(ui(window).restoreButton(), Qt::LeftButton);
    QVERIFY(QFileInfo(folder).isDir());
    QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 1);
    QVERIFY(QDir(folder).entryList(QDir::Files).first().endsWith(QLatin1String(".eml")));
    QCOMPARE(BinSettings::load().restoreTarget, folder);
    QCOMPARE(ui(window).statusLabel()->text(), QStringLiteral("1 msg restored into ") + folder);
    QVERIFY(answers.askedOf(DialogAnswerer::Kind::Error).isEmpty());
}

void TestDeletedWindow::optionsMakeTheMissingPlaceAsItsKind_data()
{
    // An int because the kind box holds its data as one, which lets findData and currentData be
    // compared with it directly.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QStringList>("inside"); // what the new place holds; empty: a file to come
    QTest::newRow("folder") << int(RestoreTarget::Kind::EmlFolder) << QStringList{};
    QTest::newRow("Maildir") << int(RestoreTarget::Kind::Maildir)
                             << QStringList{"cur", "new", "tmp"};
    QTest::newRow("mbox file") << int(RestoreTarget::Kind::Mbox) << QStringList{};
}

void TestDeletedWindow::optionsMakeTheMissingPlaceAsItsKind()
{
    QFETCH(int, kind);
    QFETCH(QStringList, inside);
    ScriptedAnswerer answers;
    // The parent "new" does not exist either, so accepting has to make the whole path, or for an
    // mbox file the path down to its parent.
    const QString place = m_dir->filePath(QStringLiteral("new/place"));
    BinOptionsDialog dialog;
    dialog.load(BinSettings::load());
    ui(dialog).restoreKindBox()->setCurrentIndex(ui(dialog).restoreKindBox()->findData(kind));
    ui(dialog).restoreTargetEdit()->setText(place);
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(answers.askedOf(DialogAnswerer::Kind::Error).isEmpty());
    QCOMPARE(BinSettings::load().restoreTarget, place);
    if (kind == int(RestoreTarget::Kind::Mbox)) {
        QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("new"))).isDir());
        QVERIFY(!QFileInfo::exists(place)); // made by its first message
    } else {
        QVERIFY(QFileInfo(place).isDir());
        // entryList sorts by name, which is why "cur", "new", "tmp" can be compared in that order.
        // For a plain folder the list must be empty.
        QCOMPARE(QDir(place).entryList(QDir::Dirs | QDir::NoDotAndDotDot), inside);
    }
    RestoreTarget detected;
    QString error;
    // Left out for mbox, where no file exists yet whose kind could be detected.
    if (kind != int(RestoreTarget::Kind::Mbox)) {
        QVERIFY(RestoreTarget::detect(place, &detected, &error));
        QCOMPARE(int(detected.kind), kind);
        // Shown again, the kind is what the place now is.
        BinOptionsDialog again;
        again.load(BinSettings::load());
        QCOMPARE(ui(again).restoreKindBox()->currentData().toInt(), kind);
    }

    // A place of another kind is refused and left as it is; the dialog stays open.
    const QString file = m_dir->filePath(QStringLiteral("notes.txt"));
    QFile f(file);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not mail\n");
    f.close();
    BinOptionsDialog wrong;
    wrong.load(BinSettings::load());
    ui(wrong).restoreKindBox()->setCurrentIndex(ui(wrong).restoreKindBox()->findData(kind));
    ui(wrong).restoreTargetEdit()->setText(file);
    wrong.accept();
    // There was no error up to here, so the one counted comes from this refusal. The setting must
    // still name the earlier place.
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Error).size(), 1);
    QCOMPARE(BinSettings::load().restoreTarget, place);
    QVERIFY(QFileInfo(file).isFile());
}

void TestDeletedWindow::optionsBrowseAndShowThePathWhole()
{
    ScriptedAnswerer answers;
    const QString chosen = m_dir->filePath(QStringLiteral("a/rather/long/path/to/the/Maildir"));
    answers.fileNames << chosen;
    BinOptionsDialog dialog;
    dialog.load(BinSettings::load());
    dialog.show();
    QVERIFY(ui(dialog).browseButton()->isVisible());
    QTest::mouseClick(ui(dialog).browseButton(), Qt::LeftButton);
    // With the kind left as loaded, browsing asks for a folder; the chosen path goes into the edit
    // even though nothing exists there.
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Folder).size(), 1);
    QCOMPARE(ui(dialog).restoreTargetEdit()->text(), chosen);
    QCOMPARE(ui(dialog).restoreTargetEdit()->toolTip(), chosen);
    // For an mbox file the dialog chooses a file.
    ui(dialog).restoreKindBox()->setCurrentIndex(
        ui(dialog).restoreKindBox()->findData(int(RestoreTarget::Kind::Mbox)));
    answers.fileNames << m_dir->filePath(QStringLiteral("mail.mbox"));
    QTest::mouseClick(ui(dialog).browseButton(), Qt::LeftButton);
    // A save dialog can name a file that does not exist yet, as an mbox is made by its first
    // message.
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::SaveFile).size(), 1);
    QCOMPARE(ui(dialog).restoreTargetEdit()->text(), m_dir->filePath(QStringLiteral("mail.mbox")));

    // A stored path shows whole, from its start.
    BinSettings s = BinSettings::load();
    s.restoreTarget = m_dir->filePath(QStringLiteral("restored from Quell Mail/in a long folder"));
    s.save();
    BinOptionsDialog again;
    again.load(BinSettings::load());
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    // A line edit scrolls to keep its cursor in view. With the cursor at 0, a path too long for
    // the box shows its beginning and not its end.
    QCOMPARE(ui(again).restoreTargetEdit()->cursorPosition(), 0);
    // As wide as the path, or as half the screen where that is less.
    const int most = again.screen()->availableGeometry().width() / 2;
    QVERIFY(ui(again).restoreTargetEdit()->width() >=
            qMin(ui(again).restoreTargetEdit()->fontMetrics().horizontalAdvance(s.restoreTarget),
                 most));
    QCOMPARE(ui(again).restoreTargetEdit()->toolTip(), s.restoreTarget);
}

// "1 msg", "2 msgs": the window's own counts in the right number.
void TestDeletedWindow::countsSayOneOrMany()
{
    ScriptedAnswerer answers;
    // The first yes is for the single deletion, the second for emptying.
    answers.confirms << true << true;
    DeletedWindow window(m_store.get(), {});
    window.show();
    select(ui(window).rowsView(), QStringLiteral("Holiday photos"));
    QTest::mouseClick(ui(window).deleteButton(), Qt::LeftButton);
    // value(0) gives a default entry when nothing was asked, so the comparison fails where first()
    // would be invalid on an empty list.
    QCOMPARE(answers.askedOf(DialogAnswerer::Kind::Confirm).value(0).text,
             QStringLiteral("Delete the kept copy of 1 msg for good? The log keeps its row."));
    QTest::mouseClick(ui(window).emptyButton(), Qt::LeftButton);
    // Three copies less the one just deleted: a row whose copy is already gone is not counted
    // again.
    QCOMPARE(ui(window).statusLabel()->text(), QStringLiteral("2 copies removed"));
}

// Centred on its screen at its first showing, and shown again wholly on it after it was moved
// partly off (a smaller screen since, say).
void TestDeletedWindow::opensWhollyOnTheScreen()
{
    DeletedWindow window(m_store.get(), {});
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QRect area = window.screen()->availableGeometry();
    // Retried, because the window system may set the frame and the position some time after the
    // window is exposed.
    QTRY_VERIFY(area.contains(window.frameGeometry()));
    const QPoint off = window.frameGeometry().center() - area.center();
    // Sizes and centres are whole pixels, so halving an odd difference can leave the window
    // slightly off centre.
    QVERIFY2(qAbs(off.x()) <= 2 && qAbs(off.y()) <= 2,
             qPrintable(QStringLiteral("%1,%2").arg(off.x()).arg(off.y())));
    window.hide();
    // Leaves about 100 by 15 pixels on the screen. With an area of 800 by 600 at the origin, right
    // is 799 and bottom 599, so the window goes to 699, 584.
    window.move(area.right() - 100, area.bottom() - 15);
    window.show();
    QTRY_VERIFY2(area.contains(window.frameGeometry()),
                 qPrintable(QStringLiteral("%1,%2")
                                .arg(window.frameGeometry().x())
                                .arg(window.frameGeometry().y())));
    // The window is pushed back only as far as needed, so its lower edge meets that of the area.
    // Centring it again would fit the screen as well but lose the place it was moved to.
    QCOMPARE(window.frameGeometry().bottom(), area.bottom());
}

#include "tst_deletedwindow.moc"
