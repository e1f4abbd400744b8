// The senders list window: shown at the end of a run that deleted, its rows, "Save to file"
// through the main window's shared save dialog, closing keeps the rows.
#include "scriptedserver.h"
#include "windowfixture.h"

#include "filter/senderslist.h"
#include "gui/senderswindow.h"

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

namespace {

QByteArray msg(const QByteArray &from, const QByteArray &subject = "hello")
{
    return "Received: from mx.example by mx.local\r\nFrom: " + from +
           "\r\nTo: me@local\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

QStringList rowsShown(const TForm1 *form)
{
    QStringList out;
    for (int i = 0; i < form->ListView1->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = form->ListView1->topLevelItem(i);
        out << item->text(0) + " | " + item->text(1);
    }
    return out;
}

} // namespace

class TestTForm1 : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void windowLayout();
    void shownAfterRunThatDeleted_data();
    void shownAfterRunThatDeleted();
    void saveToFileWritesTheExport();
    void saveToFileCancelOrFailureChangesNothing();
    void closingHidesAndKeepsRows();
    void longSenderScrollsInsteadOfBeingCut();
    void rowsFollowTheListInPlace();

private:
    void runClean(const QList<QByteArray> &mailbox, bool senders);
    std::unique_ptr<WindowFixture> f;
    TForm1 *form = nullptr;
};

void TestTForm1::init()
{
    f = std::make_unique<WindowFixture>();
    WindowFixture::writeFile(f->spamers(), "spam.com\r\n*boss@spam.com\r\n");
    QVERIFY(f->showActive());
    form = f->windows->Form1;
    QVERIFY(form);
    QCOMPARE(f->w->Form1, form);
    QVERIFY(!form->isVisible());
}

void TestTForm1::cleanup()
{
    form = nullptr;
    f.reset();
}

void TestTForm1::runClean(const QList<QByteArray> &mailbox, bool senders)
{
    ScriptedServer server;
    server.setMailbox(mailbox);
    QVERIFY(server.listen());
    f->w->EditHost->setText(server.hostText());
    f->w->EditUserId->setText("user");
    f->w->EditPasswd->setText("secret");
    f->w->CheckBox7->setChecked(senders);
    QTest::mouseClick(f->w->Cnt, Qt::LeftButton);
    QCOMPARE(server.committedQuits(), 1);
}

void TestTForm1::windowLayout()
{
    QCOMPARE(form->windowTitle(), QStringLiteral("Quell Mail"));
    QCOMPARE(form->size(), QSize(289, 200));
    QCOMPARE(form->minimumSize(), form->maximumSize());
    QCOMPARE(form->findChild<QTreeWidget *>("ListView1"), form->ListView1);
    QCOMPARE(form->ListView1->geometry(), QRect(5, 6, 278, 189));
    QCOMPARE(form->ListView1->headerItem()->text(0), QStringLiteral("No msgs."));
    QCOMPARE(form->ListView1->headerItem()->text(1), QStringLiteral("Sender:"));
    // At least the designed widths, and never narrower than the caption: "No msgs." whole.
    QVERIFY(form->ListView1->columnWidth(0) >= 56);
    QVERIFY(form->ListView1->columnWidth(0) >= form->ListView1->header()->sectionSizeHint(0));
    QVERIFY(form->ListView1->columnWidth(1) >= 195);
    QCOMPARE(form->Savetofile1->text(), QStringLiteral("Save to file"));
    QVERIFY(form->PopupMenu1->actions().contains(form->Savetofile1));
    QVERIFY(!form->Memo1->isVisible());
}

void TestTForm1::shownAfterRunThatDeleted_data()
{
    QTest::addColumn<QList<QByteArray>>("mailbox");
    QTest::addColumn<bool>("senders");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QStringList>("rows");
    const QList<QByteArray> spam{msg("a@ok.org"), msg("Sam <sam@spam.com>"), msg("boss@spam.com"),
                                 msg("Xe <x@spam.com>")};
    QTest::newRow("deleted, option on")
        << spam << true << true << QStringList{"2 | From: Sam <sam@spam.com>"};
    QTest::newRow("deleted, option off") << spam << false << false << QStringList{};
    QTest::newRow("nothing deleted") << QList<QByteArray>{msg("a@ok.org"), msg("boss@spam.com")}
                                     << true << false << QStringList{};
}

void TestTForm1::shownAfterRunThatDeleted()
{
    QFETCH(QList<QByteArray>, mailbox);
    QFETCH(bool, senders);
    QFETCH(bool, shown);
    QFETCH(QStringList, rows);
    // Rows of an earlier run go when the next run starts, shown or not.
    f->w->Senders->RecordSender("\r\nFrom: old@spam.com\r\n", "spam.com");
    QCOMPARE(rowsShown(form).size(), 1);
    runClean(mailbox, senders);
    QCOMPARE(form->isVisible(), shown);
    QCOMPARE(rowsShown(form), rows);
    // The report box came first; the window did not wait for anything.
    if (shown)
        QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).size(), 1);
}

void TestTForm1::saveToFileWritesTheExport()
{
    runClean({msg("Sam <sam@spam.com>"), msg("Xe <x@spam.com>"), msg("Bob <b@spam.com>")}, true);
    QVERIFY(form->isVisible());
    // The dialog offers the main window's last name and shares the new choice with it.
    const QString offered = f->w->SaveDialog1.fileName;
    const QString path = f->work.filePath("senders.txt");
    f->answers.fileNames << path;
    form->Savetofile1->trigger();
    const QList<DialogAnswerer::Asked> asked = f->answers.askedOf(DialogAnswerer::Kind::SaveFile);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].initial, offered);
    QCOMPARE(f->w->SaveDialog1.fileName, path);
    QCOMPARE(WindowFixture::readFile(path), QByteArray("3 msgs. From: Sam <sam@spam.com>\r\n\r\n"));

    // Replaced whole, also by an empty list.
    f->w->Senders->clear();
    QCOMPARE(rowsShown(form), QStringList{});
    f->answers.fileNames << path;
    form->Savetofile1->trigger();
    QCOMPARE(WindowFixture::readFile(path), QByteArray());
}

void TestTForm1::saveToFileCancelOrFailureChangesNothing()
{
    f->w->Senders->RecordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    const QString path = f->work.filePath("kept.txt");
    WindowFixture::writeFile(path, "old\r\n");
    f->answers.fileNames << QString(); // Cancel
    form->Savetofile1->trigger();
    QCOMPARE(WindowFixture::readFile(path), QByteArray("old\r\n"));

    f->answers.fileNames << f->work.path(); // a folder: cannot be written
    form->Savetofile1->trigger();
    QCOMPARE(f->answers.asked.size(), 2); // the two dialogs, no message box
    QCOMPARE(rowsShown(form), QStringList{"1 | From: a@spam.com"});
    QCOMPARE(f->w->Senders->size(), 1);
}

void TestTForm1::closingHidesAndKeepsRows()
{
    f->w->Senders->RecordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    f->w->Senders->RecordSender("\r\nFrom: b@spam.com\r\n", "b@spam.com");
    QCOMPARE(rowsShown(form), (QStringList{"1 | From: a@spam.com", "1 | From: b@spam.com"}));
    QVERIFY(form->close());
    QVERIFY(!form->isVisible());
    QCOMPARE(f->quits, 0);
    QCOMPARE(rowsShown(form).size(), 2);
    form->show();
    QCOMPARE(rowsShown(form).size(), 2);
}

// Each recorded message raises a count or adds a row; the rows already shown stay as they are
// (no rebuild per message), and an emptied list shows no row of the old one.
void TestTForm1::longSenderScrollsInsteadOfBeingCut()
{
    const QByteArray from =
        "From: \"A sender with a very long display name indeed\" <someone@a-long-domain.example>";
    f->w->Senders->RecordSender("\r\n" + from + "\r\n", "a-long-domain.example");
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    QTreeWidgetItem *row = form->ListView1->topLevelItem(0);
    QVERIFY(row);
    QCOMPARE(row->text(1), QString::fromLatin1(from));
    // The whole line fits its column; the list scrolls sideways to reach it.
    const int needed = form->ListView1->fontMetrics().horizontalAdvance(row->text(1));
    QVERIFY(form->ListView1->columnWidth(1) >= needed);
    QVERIFY(form->ListView1->horizontalScrollBar()->maximum() > 0);
}

void TestTForm1::rowsFollowTheListInPlace()
{
    SendersList *senders = f->w->Senders;
    senders->RecordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    senders->RecordSender("\r\nReceived: by bulk.example\r\nFrom: b@ok.org\r\n", "bulk.example");
    QCOMPARE(rowsShown(form), (QStringList{"1 | From: a@spam.com", "1 | From: b@ok.org"}));
    QTreeWidgetItem *first = form->ListView1->topLevelItem(0);
    first->setData(1, Qt::UserRole, 42);
    senders->RecordSender("\r\nFrom: c@spam.com\r\n", "spam.com");
    senders->RecordSender("\r\nFrom: d@else.org\r\n", "d@else.org");
    QCOMPARE(rowsShown(form),
             (QStringList{"2 | From: a@spam.com", "1 | From: b@ok.org", "1 | From: d@else.org"}));
    QCOMPARE(form->ListView1->topLevelItem(0)->data(1, Qt::UserRole), QVariant(42));
    senders->clear();
    QCOMPARE(rowsShown(form), QStringList{});
    senders->RecordSender("\r\nFrom: e@spam.com\r\n", "spam.com");
    QCOMPARE(rowsShown(form), QStringList{"1 | From: e@spam.com"});
    QVERIFY(!form->ListView1->topLevelItem(0)->data(1, Qt::UserRole).isValid());
}

QTEST_MAIN(TestTForm1)
#include "tst_senderswindow.moc"
