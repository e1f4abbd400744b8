// The Add Spamer dialog, offscreen: its texts, Enter and OK add, an empty field keeps it open,
// Escape closes it from any control.
#include "gui/addspammerdialog.h"
#include "windowcontrols.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <utility>

// Drives one dialog with real key and mouse events. The dialog hands each entry to the adder set
// in init(), which records it in added and reports through a callback whether the write worked.
// The tests choose that report: at once with writeOk, or later through pending when answerLater is
// set.
class TestAddSpammerDialog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void texts();
    void addKeys_data();
    void addKeys();
    void emptyFieldStaysOpen();
    void failedWriteStaysOpenWithText();
    void escapeCloses_data();
    void escapeCloses();
    void eachShowingStartsEmpty();
    void answerFromALaterTurn_data();
    void answerFromALaterTurn();

private:
    void openDialog();
    std::unique_ptr<AddSpammerDialog> d;
    // Every entry the adder was asked to write, in order, including those whose write is reported
    // as failed.
    QList<QByteArray> added;
    // What an immediate answer says; not used while answerLater is set.
    bool writeOk = true;
    bool answerLater = false;          // the file lands in a later turn of the event loop
    std::function<void(bool)> pending; // the adder's answer, held until then
};

void TestAddSpammerDialog::init()
{
    d = std::make_unique<AddSpammerDialog>();
    // Qt Test runs all tests on one object, so whatever a test left in these members must be reset
    // here.
    added.clear();
    writeOk = true;
    answerLater = false;
    pending = {};
    // The flags are read at each call, so a test can change them after the dialog has been built.
    d->setAdder([this](const QByteArray &entry, std::function<void(bool)> done) {
        added << entry;
        if (answerLater)
            pending = std::move(done);
        else
            done(writeOk);
    });
}

// Keys and focusWidget() depend on an active window, hence the wait. A failure marks the test but
// returns from this helper only.
void TestAddSpammerDialog::openDialog()
{
    d->open();
    QVERIFY(QTest::qWaitForWindowActive(d.get()));
}

void TestAddSpammerDialog::texts()
{
    QCOMPARE(d->windowTitle(), QStringLiteral("Add Spamer"));
    QCOMPARE(ui(d).hintLabel1()->text(),
             QStringLiteral("Type spamer's e-mail address for block single spamer."));
    QCOMPARE(ui(d).hintLabel2()->text(),
             QStringLiteral("When you want to block whole domain, type only"));
    QVERIFY(ui(d).hintLabel3()->text().startsWith("domain name (e.g. "));
    QVERIFY(ui(d).hintLabel3()->text().endsWith("). If you want to receive"));
    QCOMPARE(ui(d).hintLabel4()->text(),
             QStringLiteral("messages from trusted addresses on the specified "));
    QCOMPARE(ui(d).hintLabel5()->text(), QStringLiteral("blocked domain type * before address "));
    // The example address lies in the example domain, with the leading asterisk.
    const QString domain = ui(d).hintLabel3()->text().mid(18).chopped(25);
    // The cut above removes the 18 characters of "domain name (e.g. " and the 25 of "). If you
    // want to receive". From "domain name (e.g. abc.com). If you want to receive" it leaves
    // "abc.com".
    QVERIFY(!domain.isEmpty());
    QVERIFY(ui(d).hintLabel6()->text().startsWith("(e.g. *"));
    QVERIFY(ui(d).hintLabel6()->text().endsWith("@" + domain + ")"));
    QCOMPARE(ui(d).okButton()->text(), QStringLiteral("OK"));
    QCOMPARE(ui(d).cancelButton()->text(), QStringLiteral("Cancel"));
    openDialog();
    QCOMPARE(d->minimumSize(), d->maximumSize()); // fixed size
    // A label narrower than its size hint would cut its text, and the user cannot enlarge a
    // fixed-size dialog.
    for (QLabel *l : {ui(d).hintLabel1(), ui(d).hintLabel2(), ui(d).hintLabel3(),
                      ui(d).hintLabel4(), ui(d).hintLabel5(), ui(d).hintLabel6()})
        QVERIFY(l->width() >= l->sizeHint().width());
    // Tab order: field, OK, Cancel.
    QCOMPARE(QApplication::focusWidget(), ui(d).entryEdit());
    QTest::keyClick(ui(d).entryEdit(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), ui(d).okButton());
    QTest::keyClick(ui(d).okButton(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), ui(d).cancelButton());
}

void TestAddSpammerDialog::addKeys_data()
{
    QTest::addColumn<bool>("clickOk");
    QTest::newRow("Enter") << false;
    QTest::newRow("OK") << true;
}

void TestAddSpammerDialog::addKeys()
{
    QFETCH(bool, clickOk);
    openDialog();
    // Kept exactly as typed: blanks and asterisks included.
    QTest::keyClicks(ui(d).entryEdit(), " *Boss@Spam.com ");
    if (clickOk)
        QTest::mouseClick(ui(d).okButton(), Qt::LeftButton);
    else
        QTest::keyClick(ui(d).entryEdit(), Qt::Key_Return);
    // The adder answered within the key press or click, so everything can be checked without
    // waiting.
    QCOMPARE(added, QList<QByteArray>{" *Boss@Spam.com "});
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Accepted));
}

void TestAddSpammerDialog::emptyFieldStaysOpen()
{
    openDialog();
    QTest::mouseClick(ui(d).okButton(), Qt::LeftButton);
    // Key_Enter is the key on the number pad; Key_Return is used in the other tests.
    QTest::keyClick(ui(d).entryEdit(), Qt::Key_Enter);
    QVERIFY(d->isVisible());
    QVERIFY(added.isEmpty());
}

void TestAddSpammerDialog::failedWriteStaysOpenWithText()
{
    // The adder will answer false at once.
    writeOk = false;
    openDialog();
    QTest::keyClicks(ui(d).entryEdit(), "x@y.z");
    QTest::keyClick(ui(d).entryEdit(), Qt::Key_Return);
    QVERIFY(d->isVisible());
    QCOMPARE(ui(d).entryEdit()->text(), QStringLiteral("x@y.z"));
    // The entry did reach the adder; it was the answer that kept the dialog open.
    QCOMPARE(added.size(), 1);
}

void TestAddSpammerDialog::escapeCloses_data()
{
    QTest::addColumn<int>("control");
    // The numbers pick the control in escapeCloses(): 0 the field, 1 OK, 2 Cancel.
    QTest::newRow("in the field") << 0;
    QTest::newRow("on OK") << 1;
    QTest::newRow("on Cancel") << 2;
}

void TestAddSpammerDialog::escapeCloses()
{
    QFETCH(int, control);
    openDialog();
    QTest::keyClicks(ui(d).entryEdit(), "typed");
    // The casts give the branches of the conditional one common type.
    QWidget *target = control == 0   ? static_cast<QWidget *>(ui(d).entryEdit())
                      : control == 1 ? static_cast<QWidget *>(ui(d).okButton())
                                     : static_cast<QWidget *>(ui(d).cancelButton());
    // Escape has to work from the control with the focus, since a button or a field might take the
    // key for itself.
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Escape);
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Rejected));
    // The text typed before Escape must not be added.
    QVERIFY(added.isEmpty());
}

void TestAddSpammerDialog::eachShowingStartsEmpty()
{
    openDialog();
    QTest::keyClicks(ui(d).entryEdit(), "left over");
    QTest::mouseClick(ui(d).cancelButton(), Qt::LeftButton);
    QVERIFY(!d->isVisible());
    // The same dialog object is shown again, so the text must be cleared and the focus set at each
    // showing and not only on construction.
    openDialog();
    QCOMPARE(ui(d).entryEdit()->text(), QString());
    QCOMPARE(QApplication::focusWidget(), ui(d).entryEdit());
}

void TestAddSpammerDialog::answerFromALaterTurn_data()
{
    QTest::addColumn<bool>("took");
    QTest::addColumn<bool>("cancelledMeanwhile");
    QTest::addColumn<bool>("stillShown");
    QTest::newRow("written: closes") << true << false << false;
    QTest::newRow("not written: stays open") << false << false << true;
    // The answer belongs to the showing that asked: a later showing stays open.
    QTest::newRow("cancelled and shown again") << true << true << true;
}

void TestAddSpammerDialog::answerFromALaterTurn()
{
    QFETCH(bool, took);
    QFETCH(bool, cancelledMeanwhile);
    QFETCH(bool, stillShown);
    // From here the adder only keeps the callback, so the write counts as still running.
    answerLater = true;
    openDialog();
    QTest::keyClicks(ui(d).entryEdit(), "x@y.z");
    QTest::keyClick(ui(d).entryEdit(), Qt::Key_Return);
    // The dialog stays live while the file is written; a second Enter adds nothing.
    QVERIFY(d->isVisible());
    QTest::keyClick(ui(d).entryEdit(), Qt::Key_Return);
    QTest::mouseClick(ui(d).okButton(), Qt::LeftButton);
    QCOMPARE(added, QList<QByteArray>{"x@y.z"});
    QVERIFY(pending);
    // Cancels while the answer is outstanding and opens the dialog anew, so the old answer meets a
    // showing that never asked for it.
    if (cancelledMeanwhile) {
        QTest::keyClick(ui(d).entryEdit(), Qt::Key_Escape);
        QVERIFY(!d->isVisible());
        openDialog();
    }
    // exchange() empties pending before the callback runs, so the answer is given just once and
    // the wait below can end.
    QTimer::singleShot(0, this, [this, took] { std::exchange(pending, {})(took); });
    // The callback runs in the same turn that empties pending, so its effect on the dialog is
    // complete when this wait sees the change.
    QTRY_VERIFY(!pending);
    // For "cancelled and shown again" a late yes arrives and the dialog must still be visible.
    QCOMPARE(d->isVisible(), stillShown);
    if (!cancelledMeanwhile && took)
        QCOMPARE(d->result(), int(QDialog::Accepted));
    // After a failed write the user must find the typed text again to retry.
    if (!took)
        QCOMPARE(ui(d).entryEdit()->text(), QStringLiteral("x@y.z"));
    // Once answered, the next Enter adds again.
    if (stillShown) {
        answerLater = false;
        // One row still has the old text in the field and the other starts empty, so only the
        // number of entries is compared: the first one and this one make 2.
        QTest::keyClicks(ui(d).entryEdit(), "a.b");
        QTest::keyClick(ui(d).entryEdit(), Qt::Key_Return);
        QCOMPARE(added.size(), 2);
    }
}

// Supplies main() with a QApplication; the .moc file belongs to the Q_OBJECT class defined above.
QTEST_MAIN(TestAddSpammerDialog)
#include "tst_addspammerdialog.moc"
