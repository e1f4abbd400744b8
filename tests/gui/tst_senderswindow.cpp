// The senders list window: shown at the end of a run that deleted, its rows, "Save to file"
// through the main window's shared save dialog, closing keeps the rows.
#include "scriptedserver.h"
#include "windowfixture.h"

#include "filter/senderslist.h"
#include "gui/senderswindow.h"

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScreen>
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

QStringList rowsShown(const SendersWindow *form)
{
    QStringList out;
    for (int i = 0; i < ui(form).sendersView()->topLevelItemCount(); ++i) {
        const QTreeWidgetItem *item = ui(form).sendersView()->topLevelItem(i);
        out << item->text(0) + " | " + item->text(1);
    }
    return out;
}

} // namespace

class TestSendersWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void windowLayout();
    void columnsFitTheirText();
    void shownAfterRunThatDeleted_data();
    void shownAfterRunThatDeleted();
    void saveToFileWritesTheExport();
    void saveToFileCancelOrFailureChangesNothing();
    void saveNeverReplacesTheListUnasked();
    void shiftF10OpensTheMenu();
    void closingHidesAndKeepsRows();
    void longSenderScrollsInsteadOfBeingCut();
    void rowsFollowTheListInPlace();
    void foldedSenderWholeAndWhyDecoded();
    void whyColumnNamesTheRuleOrEntry();
    void rowsShowHeaderTextPlain();

private:
    void runClean(const QList<QByteArray> &mailbox, bool senders);
    std::unique_ptr<WindowFixture> f;
    SendersWindow *form = nullptr;
};

void TestSendersWindow::init()
{
    f = std::make_unique<WindowFixture>();
    WindowFixture::writeFile(f->spamers(), "spam.com\r\n*boss@spam.com\r\n");
    QVERIFY(f->showActive());
    form = f->windows->sendersWindow();
    QVERIFY(form);
    QCOMPARE(f->w->sendersWindow(), form);
    QVERIFY(!form->isVisible());
}

void TestSendersWindow::cleanup()
{
    form = nullptr;
    f.reset();
}

void TestSendersWindow::runClean(const QList<QByteArray> &mailbox, bool senders)
{
    ScriptedServer server;
    server.setMailbox(mailbox);
    QVERIFY(server.listen());
    ui(f->w).hostEdit()->setText(server.hostText());
    ui(f->w).userEdit()->setText("user");
    ui(f->w).passwordEdit()->setText("secret");
    ui(f->w).showSendersBox()->setChecked(senders);
    QTest::mouseClick(ui(f->w).cleanNowButton(), Qt::LeftButton);
    QVERIFY(waitForRunEnd(f->w));
    QCOMPARE(server.committedQuits(), 1);
}

void TestSendersWindow::windowLayout()
{
    QCOMPARE(form->windowTitle(), QStringLiteral("Quell Mail \u2013 Senders list"));
    // Resizable, at first the designed size, the list filling it.
    QCOMPARE(form->size(), QSize(289, 200));
    QVERIFY(form->maximumSize().width() > 289 && form->maximumSize().height() > 200);
    QCOMPARE(form->findChild<QTreeWidget *>("ListView1"), ui(form).sendersView());
    form->layout()->activate();
    QCOMPARE(ui(form).sendersView()->geometry(), QRect(5, 6, 278, 189));

    QCOMPARE(ui(form).sendersView()->headerItem()->text(0), QStringLiteral("No msgs."));
    QCOMPARE(ui(form).sendersView()->headerItem()->text(1), QStringLiteral("Sender:"));
    // At least the designed widths, and never narrower than the caption: "No msgs." whole.
    QVERIFY(ui(form).sendersView()->columnWidth(0) >= 56);
    QVERIFY(ui(form).sendersView()->columnWidth(0) >=
            ui(form).sendersView()->header()->sectionSizeHint(0));
    QVERIFY(ui(form).sendersView()->columnWidth(1) >= 195);
    QCOMPARE(ui(form).saveToFileAction()->text(), QStringLiteral("Save to file"));
    QVERIFY(ui(form).contextMenu()->actions().contains(ui(form).saveToFileAction()));
}

// Both columns fit their text, and the window shown widens to them as far as the screen
// allows: a long sender line is not cut.
void TestSendersWindow::columnsFitTheirText()
{
    const QByteArray from = "From: \"The very long name of a sender of bulk offers\" "
                            "<promotions-department@bulk-offers-from-far-away.example>";
    ui(form).sendersView()->clear();
    f->w->senders()->clear();
    f->w->senders()->recordSender("\r\n" + from + "\r\n", "bulk-offers-from-far-away.example");
    QTRY_COMPARE(ui(form).sendersView()->topLevelItemCount(), 1);
    const QFontMetrics metrics(ui(form).sendersView()->font());
    QVERIFY(ui(form).sendersView()->columnWidth(1) >=
            metrics.horizontalAdvance(QString::fromLatin1(from)));
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    // Widened to the columns as far as two thirds of the screen; beyond, it scrolls sideways.
    const int columns =
        ui(form).sendersView()->columnWidth(0) + ui(form).sendersView()->columnWidth(1);
    const int screen = form->screen()->availableGeometry().width();
    QVERIFY(form->width() >= std::min(columns, screen * 2 / 3));
    QVERIFY(ui(form).sendersView()->viewport()->width() >= columns ||
            ui(form).sendersView()->horizontalScrollBar()->maximum() > 0);
    form->hide();
}

void TestSendersWindow::shownAfterRunThatDeleted_data()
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

void TestSendersWindow::shownAfterRunThatDeleted()
{
    QFETCH(QList<QByteArray>, mailbox);
    QFETCH(bool, senders);
    QFETCH(bool, shown);
    QFETCH(QStringList, rows);
    // Rows of an earlier run go when the next run starts, shown or not.
    f->w->senders()->recordSender("\r\nFrom: old@spam.com\r\n", "spam.com");
    QCOMPARE(rowsShown(form).size(), 1);
    runClean(mailbox, senders);
    QCOMPARE(form->isVisible(), shown);
    QCOMPARE(rowsShown(form), rows);
    // The report box came first; the window did not wait for anything.
    if (shown)
        QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Message).size(), 1);
}

void TestSendersWindow::saveToFileWritesTheExport()
{
    runClean({msg("Sam <sam@spam.com>"), msg("Xe <x@spam.com>"), msg("Bob <b@spam.com>")}, true);
    QVERIFY(form->isVisible());
    // The dialog offers a name of its own, never the spammer list's, and keeps its choice to
    // itself.
    const QString listOffered = f->w->saveDialog().fileName;
    const QString path = f->work.filePath("senders.txt");
    f->answers.fileNames << path;
    ui(form).saveToFileAction()->trigger();
    const QList<DialogAnswerer::Asked> asked = f->answers.askedOf(DialogAnswerer::Kind::SaveFile);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].initial, QStringLiteral("Senders"));
    QCOMPARE(form->saveDialog().fileName, path);
    QCOMPARE(f->w->saveDialog().fileName, listOffered);
    QVERIFY(f->answers.askedOf(DialogAnswerer::Kind::Replace).isEmpty());
    QCOMPARE(WindowFixture::readFile(path), QByteArray("3 msgs. From: Sam <sam@spam.com>\r\n\r\n"));
    // Without rules every why is the entry.
    QCOMPARE(ui(form).sendersView()->topLevelItem(0)->text(2),
             QStringLiteral("entry \"spam.com\""));
    QCOMPARE(WindowFixture::readFile(f->work.filePath("senders.why.txt")),
             QByteArray("3 msgs. From: Sam <sam@spam.com>\r\nWhy: entry \"spam.com\"\r\n\r\n"));

    // Replaced whole, also by an empty list, once the user said so.
    f->w->senders()->clear();
    QCOMPARE(rowsShown(form), QStringList{});
    f->answers.fileNames << path;
    f->answers.replaces << true;
    ui(form).saveToFileAction()->trigger();
    const QList<DialogAnswerer::Asked> replace = f->answers.askedOf(DialogAnswerer::Kind::Replace);
    QCOMPARE(replace.size(), 1);
    QCOMPARE(replace[0].title, QStringLiteral("Confirm Save As"));
    QCOMPARE(replace[0].text,
             QStringLiteral("senders.txt already exists.\nDo you want to replace it?"));
    QCOMPARE(WindowFixture::readFile(path), QByteArray());
}

// The walk-through's loss: the senders list saved over "Spamers.txt". Now the dialog offers
// "Senders", and choosing the list file asks first; Enter (No) leaves the list as it was.
void TestSendersWindow::saveNeverReplacesTheListUnasked()
{
    WindowFixture::writeFile(f->spamers(), "spam.com\r\n");
    f->w->senders()->recordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    f->answers.fileNames << f->spamers() << QString();
    ui(form).saveToFileAction()->trigger();
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::SaveFile).value(0).initial,
             QStringLiteral("Senders"));
    const QList<DialogAnswerer::Asked> asked = f->answers.askedOf(DialogAnswerer::Kind::Replace);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].text,
             QStringLiteral("Spamers.txt already exists.\nDo you want to replace it?"));
    QCOMPARE(WindowFixture::readFile(f->spamers()), QByteArray("spam.com\r\n"));
}

// By keyboard: Shift+F10 opens the menu with "Save to file".
void TestSendersWindow::shiftF10OpensTheMenu()
{
    f->w->senders()->recordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    ui(form).sendersView()->setFocus();
    QTest::keyClick(ui(form).sendersView(), Qt::Key_F10, Qt::ShiftModifier);
    QTRY_VERIFY(ui(form).contextMenu()->isVisible());
    QVERIFY(ui(form).contextMenu()->actions().contains(ui(form).saveToFileAction()));
    ui(form).contextMenu()->hide();
}

void TestSendersWindow::saveToFileCancelOrFailureChangesNothing()
{
    f->w->senders()->recordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    const QString path = f->work.filePath("kept.txt");
    WindowFixture::writeFile(path, "old\r\n");
    f->answers.fileNames << QString(); // Cancel
    ui(form).saveToFileAction()->trigger();
    QCOMPARE(WindowFixture::readFile(path), QByteArray("old\r\n"));

    f->answers.fileNames << f->work.path(); // a folder: cannot be written
    ui(form).saveToFileAction()->trigger();
    QCOMPARE(f->answers.asked.size(), 2); // the two dialogs, no message box

    // The file exists: No goes back to the dialog, which offers the name again; Cancel there
    // leaves the file as it was.
    f->answers.fileNames << path << QString();
    ui(form).saveToFileAction()->trigger();
    QCOMPARE(f->answers.askedOf(DialogAnswerer::Kind::Replace).size(), 1);
    const QList<DialogAnswerer::Asked> dialogs = f->answers.askedOf(DialogAnswerer::Kind::SaveFile);
    QCOMPARE(dialogs.size(), 4);
    QCOMPARE(dialogs[3].initial, path);
    QCOMPARE(WindowFixture::readFile(path), QByteArray("old\r\n"));
    QCOMPARE(rowsShown(form), QStringList{"1 | From: a@spam.com"});
    QCOMPARE(f->w->senders()->size(), 1);
}

void TestSendersWindow::closingHidesAndKeepsRows()
{
    f->w->senders()->recordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    f->w->senders()->recordSender("\r\nFrom: b@spam.com\r\n", "b@spam.com");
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
void TestSendersWindow::longSenderScrollsInsteadOfBeingCut()
{
    const QByteArray from =
        "From: \"A sender with a very long display name indeed\" <someone@a-long-domain.example>";
    f->w->senders()->recordSender("\r\n" + from + "\r\n", "a-long-domain.example");
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
    QTreeWidgetItem *row = ui(form).sendersView()->topLevelItem(0);
    QVERIFY(row);
    QCOMPARE(row->text(1), QString::fromLatin1(from));
    // The whole line fits its column; the window widened to it, or, where the screen is too
    // narrow, the list scrolls sideways to reach it.
    const int needed = ui(form).sendersView()->fontMetrics().horizontalAdvance(row->text(1));
    QVERIFY(ui(form).sendersView()->columnWidth(1) >= needed);
    const int columns =
        ui(form).sendersView()->columnWidth(0) + ui(form).sendersView()->columnWidth(1);
    QVERIFY(ui(form).sendersView()->viewport()->width() >= columns ||
            ui(form).sendersView()->horizontalScrollBar()->maximum() > 0);
}

// A sender line is the message's own text: it cannot recolour, reorder or run past the cap.
void TestSendersWindow::rowsShowHeaderTextPlain()
{
    SendersList *senders = f->w->senders();
    senders->recordSender("\r\nFrom: a\x1b[31m@spam.com\r\n", "spam.com");
    senders->recordSender("\r\nFrom: b@ok.org \xe2\x80\xaegpj.exe\r\n", "ok.org");
    senders->recordSender("\r\nFrom: " + QByteArray(3000, 'c') + "@bulk.example\r\n",
                          "bulk.example");
    const QStringList rows = rowsShown(form);
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0], QStringLiteral("1 | From: a?[31m@spam.com"));
    QCOMPARE(rows[1], QStringLiteral("1 | From: b@ok.org ?gpj.exe"));
    QVERIFY(rows[2].endsWith(QLatin1String("...")));
    QCOMPARE(ui(form).sendersView()->topLevelItem(2)->text(1).size(), 1000);
}

// A From field folded over two lines shows whole, so the address on its second line is never
// lost; the export holds the same line. A why that quotes an encoded header word shows it
// decoded; the sender line stays as received.
void TestSendersWindow::foldedSenderWholeAndWhyDecoded()
{
    SendersList *senders = f->w->senders();
    senders->recordSender("\r\nReceived: by mx\r\nFrom: =?UTF-8?B?SsO8cmdlbg==?=\r\n"
                          "\t<j@spam.com>\r\nSubject: hi\r\n",
                          "spam.com", QStringLiteral("rule \"=?UTF-8?Q?Gr=C3=BC=C3=9Fe?=\""));
    QCOMPARE(senders->rows().value(0).sender,
             QByteArray("From: =?UTF-8?B?SsO8cmdlbg==?=\t<j@spam.com>"));
    QCOMPARE(ui(form).sendersView()->topLevelItem(0)->text(1),
             QStringLiteral("From: =?UTF-8?B?SsO8cmdlbg==?= <j@spam.com>"));
    QCOMPARE(ui(form).sendersView()->topLevelItem(0)->text(2),
             QStringLiteral("rule \"Gr\u00fc\u00dfe\""));
    // The next message of that domain finds the row by the address it now holds.
    senders->recordSender("\r\nFrom: other@spam.com\r\n", "j@spam.com");
    QCOMPARE(senders->rows().value(0).count, 2);
}

void TestSendersWindow::rowsFollowTheListInPlace()
{
    SendersList *senders = f->w->senders();
    senders->recordSender("\r\nFrom: a@spam.com\r\n", "spam.com");
    senders->recordSender("\r\nReceived: by bulk.example\r\nFrom: b@ok.org\r\n", "bulk.example");
    QCOMPARE(rowsShown(form), (QStringList{"1 | From: a@spam.com", "1 | From: b@ok.org"}));
    QTreeWidgetItem *first = ui(form).sendersView()->topLevelItem(0);
    first->setData(1, Qt::UserRole, 42);
    senders->recordSender("\r\nFrom: c@spam.com\r\n", "spam.com");
    senders->recordSender("\r\nFrom: d@else.org\r\n", "d@else.org");
    QCOMPARE(rowsShown(form),
             (QStringList{"2 | From: a@spam.com", "1 | From: b@ok.org", "1 | From: d@else.org"}));
    QCOMPARE(ui(form).sendersView()->topLevelItem(0)->data(1, Qt::UserRole), QVariant(42));
    senders->clear();
    QCOMPARE(rowsShown(form), QStringList{});
    senders->recordSender("\r\nFrom: e@spam.com\r\n", "spam.com");
    QCOMPARE(rowsShown(form), QStringList{"1 | From: e@spam.com"});
    QVERIFY(!ui(form).sendersView()->topLevelItem(0)->data(1, Qt::UserRole).isValid());
}

// A run with rules beside the list: each row says why its messages went, the rule or the
// entry; "Save to file" writes the export as before and the whys in a file beside it.
void TestSendersWindow::whyColumnNamesTheRuleOrEntry()
{
    WindowFixture::writeFile(QFileInfo(f->spamers()).dir().filePath("Rules.txt"),
                             "# offers\r\ndelete if subject contains \"casino\"\r\n");
    runClean({msg("Sam <sam@spam.com>"), msg("Ann <ann@promo.example>", "Casino night"),
              msg("Sue <sue@spam.com>", "Casino"), msg("Tom <tom@spam.com>")},
             true);
    QVERIFY(form->isVisible());
    QCOMPARE(ui(form).sendersView()->headerItem()->text(2), QStringLiteral("Why:"));
    // Tom's message, caught by the entry, raises both rows that hold it: Sue's as well, whose
    // own message went by the rule.
    QCOMPARE(rowsShown(form),
             (QStringList{"2 | From: Sam <sam@spam.com>", "1 | From: Ann <ann@promo.example>",
                          "2 | From: Sue <sue@spam.com>"}));
    const QString byEntry = QStringLiteral("entry \"spam.com\"");
    const QString byRule = QStringLiteral("rule at line 2: delete if subject contains \"casino\"");
    QCOMPARE(ui(form).sendersView()->topLevelItem(0)->text(2), byEntry);
    QCOMPARE(ui(form).sendersView()->topLevelItem(1)->text(2), byRule);
    QCOMPARE(ui(form).sendersView()->topLevelItem(2)->text(2), byRule + "; " + byEntry);
    QVERIFY(ui(form).sendersView()->columnWidth(2) >=
            ui(form).sendersView()->fontMetrics().horizontalAdvance(byRule + "; " + byEntry));

    const QString path = f->work.filePath("senders.txt");
    f->answers.fileNames << path;
    ui(form).saveToFileAction()->trigger();
    QCOMPARE(WindowFixture::readFile(path),
             QByteArray("2 msgs. From: Sam <sam@spam.com>\r\n\r\n"
                        "1 msgs. From: Ann <ann@promo.example>\r\n\r\n"
                        "2 msgs. From: Sue <sue@spam.com>\r\n\r\n"));
    QCOMPARE(WindowFixture::readFile(f->work.filePath("senders.why.txt")),
             QByteArray("2 msgs. From: Sam <sam@spam.com>\r\nWhy: entry \"spam.com\"\r\n\r\n"
                        "1 msgs. From: Ann <ann@promo.example>\r\n"
                        "Why: rule at line 2: delete if subject contains \"casino\"\r\n\r\n"
                        "2 msgs. From: Sue <sue@spam.com>\r\n"
                        "Why: rule at line 2: delete if subject contains \"casino\"\r\n"
                        "Why: entry \"spam.com\"\r\n\r\n"));
}

QTEST_MAIN(TestSendersWindow)
#include "tst_senderswindow.moc"
