// The Add Spamer dialog, offscreen: its texts, Enter and OK add, an empty field keeps it open,
// Escape closes it from any control.
#include "gui/addspammerdialog.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

class TestTForm6 : public QObject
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

private:
    void openDialog();
    std::unique_ptr<TForm6> d;
    QList<QByteArray> added;
    bool writeOk = true;
};

void TestTForm6::init()
{
    d = std::make_unique<TForm6>();
    added.clear();
    writeOk = true;
    d->setAdder([this](const QByteArray &entry) {
        added << entry;
        return writeOk;
    });
}

void TestTForm6::openDialog()
{
    d->open();
    QVERIFY(QTest::qWaitForWindowActive(d.get()));
}

void TestTForm6::texts()
{
    QCOMPARE(d->windowTitle(), QStringLiteral("Add Spamer"));
    QCOMPARE(d->Label1->text(),
             QStringLiteral("Type spamer's e-mail address for block single spamer."));
    QCOMPARE(d->Label2->text(), QStringLiteral("When you want to block whole domain, type only"));
    QVERIFY(d->Label3->text().startsWith("domain name (e.g. "));
    QVERIFY(d->Label3->text().endsWith("). If you want to receive"));
    QCOMPARE(d->Label4->text(),
             QStringLiteral("messages from trusted addresses on the specified "));
    QCOMPARE(d->Label5->text(), QStringLiteral("blocked domain type * before address "));
    // The example address lies in the example domain, with the leading asterisk.
    const QString domain = d->Label3->text().mid(18).chopped(25);
    QVERIFY(!domain.isEmpty());
    QVERIFY(d->Label6->text().startsWith("(e.g. *"));
    QVERIFY(d->Label6->text().endsWith("@" + domain + ")"));
    QCOMPARE(d->Button1->text(), QStringLiteral("OK"));
    QCOMPARE(d->Button2->text(), QStringLiteral("Cancel"));
    openDialog();
    QCOMPARE(d->minimumSize(), d->maximumSize()); // fixed size
    for (QLabel *l : {d->Label1, d->Label2, d->Label3, d->Label4, d->Label5, d->Label6})
        QVERIFY(l->width() >= l->sizeHint().width());
    // Tab order: field, OK, Cancel.
    QCOMPARE(QApplication::focusWidget(), d->edtDomain);
    QTest::keyClick(d->edtDomain, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), d->Button1);
    QTest::keyClick(d->Button1, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), d->Button2);
}

void TestTForm6::addKeys_data()
{
    QTest::addColumn<bool>("clickOk");
    QTest::newRow("Enter") << false;
    QTest::newRow("OK") << true;
}

void TestTForm6::addKeys()
{
    QFETCH(bool, clickOk);
    openDialog();
    // Kept exactly as typed: blanks and asterisks included.
    QTest::keyClicks(d->edtDomain, " *Boss@Spam.com ");
    if (clickOk)
        QTest::mouseClick(d->Button1, Qt::LeftButton);
    else
        QTest::keyClick(d->edtDomain, Qt::Key_Return);
    QCOMPARE(added, QList<QByteArray>{" *Boss@Spam.com "});
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Accepted));
}

void TestTForm6::emptyFieldStaysOpen()
{
    openDialog();
    QTest::mouseClick(d->Button1, Qt::LeftButton);
    QTest::keyClick(d->edtDomain, Qt::Key_Enter);
    QVERIFY(d->isVisible());
    QVERIFY(added.isEmpty());
}

void TestTForm6::failedWriteStaysOpenWithText()
{
    writeOk = false;
    openDialog();
    QTest::keyClicks(d->edtDomain, "x@y.z");
    QTest::keyClick(d->edtDomain, Qt::Key_Return);
    QVERIFY(d->isVisible());
    QCOMPARE(d->edtDomain->text(), QStringLiteral("x@y.z"));
    QCOMPARE(added.size(), 1);
}

void TestTForm6::escapeCloses_data()
{
    QTest::addColumn<int>("control");
    QTest::newRow("in the field") << 0;
    QTest::newRow("on OK") << 1;
    QTest::newRow("on Cancel") << 2;
}

void TestTForm6::escapeCloses()
{
    QFETCH(int, control);
    openDialog();
    QTest::keyClicks(d->edtDomain, "typed");
    QWidget *target = control == 0   ? static_cast<QWidget *>(d->edtDomain)
                      : control == 1 ? static_cast<QWidget *>(d->Button1)
                                     : static_cast<QWidget *>(d->Button2);
    target->setFocus();
    QTest::keyClick(target, Qt::Key_Escape);
    QVERIFY(!d->isVisible());
    QCOMPARE(d->result(), int(QDialog::Rejected));
    QVERIFY(added.isEmpty());
}

void TestTForm6::eachShowingStartsEmpty()
{
    openDialog();
    QTest::keyClicks(d->edtDomain, "left over");
    QTest::mouseClick(d->Button2, Qt::LeftButton);
    QVERIFY(!d->isVisible());
    openDialog();
    QCOMPARE(d->edtDomain->text(), QString());
    QCOMPARE(QApplication::focusWidget(), d->edtDomain);
}

QTEST_MAIN(TestTForm6)
#include "tst_addspammerdialog.moc"
