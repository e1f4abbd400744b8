// The dialog seam with real boxes, offscreen: titles, buttons, plain text, the long-text cut,
// the file dialogs' filter, suffix and remembered name; and the scripted answerer.
#include "gui/deletionquestion.h"
#include "gui/dialogs.h"
#include "scriptedanswerer.h"
#include "storefixture.h"
#include "windowcontrols.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Runs `act` on the modal box once it is up.
void whenModal(const std::function<void(QWidget *)> &act)
{
    // Must be called before the dialog function, which blocks. The timer fires inside that
    // dialog's own event loop, where QTRY_VERIFY waits for the box. The function is captured by
    // copy because the timer outlives this call, and it has to close the box, or the blocked call
    // does not return.
    QTimer::singleShot(0, [act] {
        QTRY_VERIFY(QApplication::activeModalWidget());
        act(QApplication::activeModalWidget());
    });
}

QString shownText(QMessageBox *box)
{
    return box->text();
}

} // namespace

class TestDialogs : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void boxes_data();
    void boxes();
    void boxesShowTextPlain_data();
    void boxesShowTextPlain();
    void confirmDefaultsToYes_data();
    void confirmDefaultsToYes();
    void certificateQuestionShownWhole();
    void longTextKeepsButtonsOnScreen();
    void longLinesKeepButtonsOnScreen_data();
    void longLinesKeepButtonsOnScreen();
    void inputBox();
    void saveDialogAddsSuffixAndRemembers();
    void saveDialogAsksBeforeReplacing_data();
    void deletionQuestionShowsTheFieldsFirst();
    void deletionQuestionAnswers_data();
    void deletionQuestionAnswers();
    void saveDialogAsksBeforeReplacing();
    void scriptedAnswererRecordsAndAnswers();

private:
    // The file dialogs keep their history in QtProject.conf under XDG_CONFIG_HOME: a folder of
    // the test's, set before the first QSettings of the process (which keeps the path).
    std::unique_ptr<StoreFixture> m_config;
};

void TestDialogs::initTestCase()
{
    m_config = std::make_unique<StoreFixture>();
}

void TestDialogs::cleanupTestCase()
{
    m_config.reset();
}

void TestDialogs::boxes_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("icon");
    // Held as int because the column is one: a value streamed into a data row must have exactly
    // the column's type, and an enumerator would not.
    const int critical = QMessageBox::Critical;
    const int none = QMessageBox::NoIcon;
    const int warning = QMessageBox::Warning;
    // Contains a tag, an entity and a picture. Read as rich text it would look different, so it
    // has to arrive character for character.
    const QString markup = QStringLiteral("-ERR <b>bold</b> &amp; <img src=x>");
    QTest::newRow("error") << "error"
                           << "Error" << markup << critical;
    // Only showWarning() takes a title. For "error" and "plain" the title column states the one
    // that the function sets itself.
    QTest::newRow("plain") << "plain"
                           << "Quell Mail" << markup << none;
    QTest::newRow("warning") << "warning"
                             << "Quell Mail" << markup << warning;
    // Ordinary messages are shown whole, also on a small screen: they wrap, nothing is cut.
    QTest::newRow("connect failed")
        << "warning"
        << "Error"
        << "Connect failed. Maybe the server is down or not responding.\nCould not connect to "
           "127.0.0.1:1: Connection refused"
        << warning;
    QTest::newRow("cleaned") << "plain"
                             << "Quell Mail"
                             << "Your mailbox is cleaned! 12345 spam messages deleted!" << none;
    QTest::newRow("a long server reply")
        << "warning"
        << "Quell Mail"
        << "Unauthorized access...\n-ERR [AUTH] Authentication failed: the user name or the "
           "password is not right, or the account is locked; try again in a few minutes."
        << warning;
}

// Server words come through as they are, never as markup; each kind with its icon.
void TestDialogs::boxes()
{
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, icon);
    QString seenTitle;
    QString seenText;
    // This and the format start at values that no row expects, so the test fails if the callback
    // did not run.
    int seenIcon = -1;
    Qt::TextFormat format = Qt::RichText;
    whenModal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        QVERIFY(box);
        seenTitle = box->windowTitle();
        seenText = shownText(box);
        seenIcon = box->icon();
        format = box->textFormat();
        // A message offers nothing to decide, so it has one button, and clicking that ends the
        // blocked call.
        QCOMPARE(box->buttons().size(), 1);
        box->buttons().first()->click();
    });
    if (kind == QLatin1String("error"))
        Dialogs::showError(nullptr, text);
    else if (kind == QLatin1String("plain"))
        Dialogs::showMessage(nullptr, text);
    else
        Dialogs::showWarning(nullptr, title, text);
    // Compared once the box is closed, in the test function itself, where a failed check ends the
    // test. Inside the callback it would end only the callback.
    QCOMPARE(seenTitle, title);
    QCOMPARE(seenText, text);
    QCOMPARE(seenIcon, icon);
    QCOMPARE(format, Qt::PlainText);
}

void TestDialogs::boxesShowTextPlain_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    // Each control character becomes one "?" and the rest of the sequence stays as plain text, so
    // the reader can see that something was there.
    QTest::newRow("escape sequence")
        << QStringLiteral("Error\n-ERR \x1b]0;owned\x07 locked") << "Error\n-ERR ?]0;owned? locked";
    QTest::newRow("bidi override")
        << QString::fromUtf8("From: a\u202egpj.exe") << "From: a?gpj.exe";
    // Three cases in one text: "\n" and "\r\n" pass unchanged, while the tab before A and the lone
    // CR before B each turn into a space.
    QTest::newRow("CR LF and tab kept as lines") << "Delete message:\nFrom: x\r\nSubject:\tA\rB"
                                                 << "Delete message:\nFrom: x\r\nSubject: A B";
    QTest::newRow("C1 control") << QString::fromUtf8("a\u009b31mb") << "a?31mb";
}

// Whatever a box is given, each of its lines follows the display rules: a server's or a
// header's words cannot reorder, hide or colour what the user reads. Line breaks stay.
void TestDialogs::boxesShowTextPlain()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    // Run once for a question and once for a message, so both ways into a box are covered. Which
    // button is clicked does not matter, as the answer is dropped.
    for (const bool asking : {false, true}) {
        QString seen;
        whenModal([&](QWidget *w) {
            auto *box = qobject_cast<QMessageBox *>(w);
            QVERIFY(box);
            seen = shownText(box);
            box->buttons().first()->click();
        });
        if (asking)
            Dialogs::confirm(nullptr, text);
        else
            Dialogs::showError(nullptr, text);
        QCOMPARE(seen, shown);
    }
    // With the answerer alive the call opens no box. The recorded text must already be cleaned, so
    // scripted tests see the same words as a user. value(0) gives an empty record if nothing was
    // asked, which fails the comparison without reading past the list.
    ScriptedAnswerer answers;
    Dialogs::showMessage(nullptr, text);
    QCOMPARE(answers.asked.value(0).text, shown);
}

void TestDialogs::confirmDefaultsToYes_data()
{
    QTest::addColumn<int>("how"); // 0 Enter, 1 click No, 2 click Yes
    QTest::addColumn<bool>("expected");
    QTest::newRow("Enter") << 0 << true;
    QTest::newRow("No") << 1 << false;
    QTest::newRow("Yes") << 2 << true;
}

void TestDialogs::confirmDefaultsToYes()
{
    QFETCH(int, how);
    QFETCH(bool, expected);
    QStringList captions;
    whenModal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Confirm"));
        for (QAbstractButton *b : box->buttons())
            captions << b->text();
        QVERIFY(box->defaultButton());
        // The "&" marks the shortcut letter and is part of the text that Qt returns, so captions
        // are compared with it.
        QCOMPARE(box->defaultButton()->text(), QStringLiteral("&Yes"));
        if (how == 0) {
            // The key goes to the box and not to a button, so the result shows which button Enter
            // triggers by default.
            QTest::keyClick(box, Qt::Key_Return);
            return;
        }
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == (how == 1 ? "&No" : "&Yes"))
                b->click();
        }
    });
    QCOMPARE(Dialogs::confirm(nullptr, QStringLiteral("Delete message:\nFrom: x")), expected);
    // The order of Yes and No depends on the platform's style, so the captions are sorted before
    // they are compared.
    captions.sort();
    QCOMPARE(captions, (QStringList{"&No", "&Yes"}));
}

// The certificate question with its fingerprint in groups: every line wraps or fits, so the
// box shows the whole text and cuts nothing.
void TestDialogs::certificateQuestionShownWhole()
{
    // The two fingerprint lines are the widest parts that matter: they have spaces between the
    // groups, which gives the box places to wrap.
    const QString text =
        QStringLiteral("The certificate of pop.example.org:995 could not be verified:\n"
                       "The certificate is self-signed, and untrusted\n\n"
                       "Issued to: pop.example.org\nIssued by: pop.example.org\nSHA-256:\n"
                       "3A5F 09C1 77D2 0B4E 91AA 5C3D 0F12 7E88\n"
                       "C4B0 2D9E 6A71 F035 88BC 19E4 D2A6 4F07\n\n"
                       "Trust this certificate for pop.example.org:995 from now on?");
    QString shown;
    QString detailed;
    whenModal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        QVERIFY(box);
        shown = box->text();
        detailed = box->detailedText();
        box->defaultButton()->click();
    });
    QVERIFY(Dialogs::confirm(nullptr, text));
    QCOMPARE(shown, text);
    // The detailed text holds the full message only when the box had to cut it, so empty means
    // that nothing was cut.
    QVERIFY(detailed.isEmpty());
}

// A whole header block of a few hundred lines: the box shows its start and keeps its buttons
// within the screen; the whole text is one click away.
void TestDialogs::longTextKeepsButtonsOnScreen()
{
    // With the 400 lines added this comes to 17506 characters, far above the 4000 that the shown
    // part must stay below.
    QString header = QStringLiteral("Delete message:\n");
    for (int i = 0; i < 400; ++i)
        header += QStringLiteral("Received: from relay%1.example by mx.local\n").arg(i);
    QString detailed;
    int height = 0;
    QString shown;
    whenModal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        QVERIFY(box);
        detailed = box->detailedText();
        shown = box->text();
        height = box->height();
        box->defaultButton()->click();
    });
    QVERIFY(Dialogs::confirm(nullptr, header));
    // The details hold the whole text from its first line, and not just the part that was cut off.
    QCOMPARE(detailed, header);
    QVERIFY(shown.startsWith("Delete message:\nReceived: from relay0.example"));
    QVERIFY(shown.size() < 4000);
    QVERIFY2(height < 800, qPrintable(QString::number(height)));
}

// Few lines but long ones (an unfolded header, a signature without spaces): the box still fits
// the screen, buttons included.
void TestDialogs::longLinesKeepButtonsOnScreen_data()
{
    QTest::addColumn<QString>("text");
    // Each line is 10 + 12 x 19 = 238 characters plus the break. It has spaces, so it can wrap,
    // and 25 such lines then take up several times as many on screen.
    QString words;
    for (int i = 0; i < 25; ++i)
        words += QStringLiteral("Received: ") + QStringLiteral("from relay.example ").repeated(12) +
                 QLatin1Char('\n');
    QTest::newRow("25 lines of 240 characters") << words;
    // Without spaces there is nowhere to wrap, so such a line threatens the width of the box where
    // the text above threatens its height.
    QTest::newRow("one line of 2900 characters without spaces")
        << QStringLiteral("X-Signature: ") + QString(2900, QLatin1Char('a'));
    QTest::newRow("one line of 20000 characters without spaces")
        << QStringLiteral("X-Signature: ") + QString(20000, QLatin1Char('b'));
}

void TestDialogs::longLinesKeepButtonsOnScreen()
{
    QFETCH(QString, text);
    const QString message = QStringLiteral("Delete message:\n") + text;
    QRect box;
    QString detailed;
    whenModal([&](QWidget *w) {
        auto *b = qobject_cast<QMessageBox *>(w);
        QVERIFY(b);
        // The frame geometry includes the title bar and borders, so the limits below apply to the
        // box as it really sits on the screen.
        box = b->frameGeometry();
        detailed = b->detailedText();
        b->defaultButton()->click();
    });
    QVERIFY(Dialogs::confirm(nullptr, message));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(box.height() <= screen.height(), qPrintable(QString::number(box.height())));
    QVERIFY2(box.width() <= screen.width(), qPrintable(QString::number(box.width())));
    // Every row is long enough to be cut, and the full message must then be found in the details.
    QCOMPARE(detailed, message);
}

void TestDialogs::inputBox()
{
    QString caption;
    QString prompt;
    QString initial;
    whenModal([&](QWidget *w) {
        auto *dialog = qobject_cast<QInputDialog *>(w);
        QVERIFY(dialog);
        caption = dialog->windowTitle();
        prompt = dialog->labelText();
        // Read before it is changed: the field must open with the text that the caller passed in.
        initial = dialog->textValue();
        dialog->setTextValue(QStringLiteral("Home account"));
        dialog->accept();
    });
    // The string works both ways: it supplies the initial text and receives the answer when the
    // box is accepted.
    QString text = QStringLiteral("old");
    QVERIFY(Dialogs::inputBox(nullptr, "Save account", "Account name:", &text));
    QCOMPARE(caption, QStringLiteral("Save account"));
    QCOMPARE(prompt, QStringLiteral("Account name:"));
    QCOMPARE(initial, QStringLiteral("old"));
    QCOMPARE(text, QStringLiteral("Home account"));

    // A cancelled box returns false and leaves the caller's string alone, so "Home account" from
    // the first call must survive.
    whenModal([](QWidget *w) { qobject_cast<QDialog *>(w)->reject(); });
    QVERIFY(!Dialogs::inputBox(nullptr, "c", "p", &text));
    QCOMPARE(text, QStringLiteral("Home account"));
}

void TestDialogs::saveDialogAddsSuffixAndRemembers()
{
    QTemporaryDir dir;
    FileDialogSpec spec{QStringLiteral("Text Files (*.txt)"), QStringLiteral("txt"),
                        dir.filePath("Spamers")};
    QStringList filters;
    QString suffix;
    QString offered;
    whenModal([&](QWidget *w) {
        auto *dialog = qobject_cast<QFileDialog *>(w);
        QVERIFY(dialog);
        filters = dialog->nameFilters();
        suffix = dialog->defaultSuffix();
        offered = dialog->selectedFiles().value(0);
        QVERIFY(dialog->testOption(QFileDialog::DontConfirmOverwrite));
        dialog->selectFile(dir.filePath("mylist"));
        QMetaObject::invokeMethod(dialog, "accept");
    });
    const QString chosen = Dialogs::saveFileName(nullptr, &spec);
    QCOMPARE(filters, QStringList{"Text Files (*.txt)"});
    QCOMPARE(suffix, QStringLiteral("txt"));
    QCOMPARE(offered, dir.filePath("Spamers.txt"));
    QCOMPARE(chosen, dir.filePath("mylist.txt"));
    QCOMPARE(spec.fileName, chosen);

    whenModal([](QWidget *w) { qobject_cast<QDialog *>(w)->reject(); });
    QCOMPARE(Dialogs::openFileName(nullptr, &spec), QString());
    QCOMPARE(spec.fileName, chosen); // a cancel keeps the last name
    // The dialogs' history went into the test's folder, not the user's.
    QVERIFY(QFile::exists(m_config->configHome() + QStringLiteral("/QtProject.conf")));
}

// Both save dialogs: a name that exists is replaced only after the desktop's question, whose
// default is No, so Enter keeps the file; No goes back to the dialog offering the name again.
void TestDialogs::saveDialogAsksBeforeReplacing_data()
{
    QTest::addColumn<bool>("replace");
    QTest::newRow("Enter keeps the file") << false;
    QTest::newRow("Yes replaces it") << true;
}

void TestDialogs::saveDialogAsksBeforeReplacing()
{
    QFETCH(bool, replace);
    QTemporaryDir dir;
    QFile existing(dir.filePath("Spamers.txt"));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();
    FileDialogSpec spec{QStringLiteral("Text Files (*.txt)"), QStringLiteral("txt"),
                        dir.filePath("Senders")};
    QString title;
    QString text;
    QString defaultCaption;
    QString offeredAgain;
    // Each box in turn as it comes up: the dialog, the question, the dialog again.
    int step = 0;
    QTimer driver;
    driver.setInterval(20);
    QObject::connect(&driver, &QTimer::timeout, [&] {
        QWidget *w = QApplication::activeModalWidget();
        auto *dialog = qobject_cast<QFileDialog *>(w);
        auto *box = qobject_cast<QMessageBox *>(w);
        if (step == 0 && dialog && dialog->isVisible()) {
            ++step;
            // Typed without its suffix: the question names the file that would be replaced.
            auto *name = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
            QVERIFY(name);
            name->setText(QStringLiteral("Spamers"));
            QMetaObject::invokeMethod(dialog, "accept");
        } else if (step == 1 && box && box->isVisible()) {
            ++step;
            title = box->windowTitle();
            text = box->text();
            defaultCaption = box->defaultButton() ? box->defaultButton()->text() : QString();
            if (replace) {
                for (QAbstractButton *b : box->buttons())
                    if (b->text() == QLatin1String("&Yes"))
                        b->click();
            } else {
                QTest::keyClick(box, Qt::Key_Return);
            }
        } else if (step == 2 && dialog && dialog->isVisible()) {
            ++step;
            offeredAgain = dialog->selectedFiles().value(0);
            dialog->reject();
        }
    });
    driver.start();
    const QString chosen = Dialogs::saveFileName(nullptr, &spec);
    QCOMPARE(title, QStringLiteral("Confirm Save As"));
    QCOMPARE(text, QStringLiteral("Spamers.txt already exists.\nDo you want to replace it?"));
    QCOMPARE(defaultCaption, QStringLiteral("&No"));
    if (replace) {
        QCOMPARE(chosen, dir.filePath("Spamers.txt"));
        QCOMPARE(spec.fileName, chosen);
    } else {
        QCOMPARE(chosen, QString());
        QCOMPARE(offeredAgain, dir.filePath("Spamers.txt"));
        QCOMPARE(spec.fileName, dir.filePath("Senders")); // a cancel keeps the last name
    }
}

namespace {

// A header as real mail has it: a long chain of Received lines before the fields a person reads,
// the sender's name as an encoded word, the subject folded.
QByteArray realHeader()
{
    QByteArray header = "\r\n";
    for (int i = 0; i < 40; ++i)
        header += "Received: from relay" + QByteArray::number(i) +
                  ".example by mx.local with ESMTP id " + QByteArray::number(1000 + i) + "\r\n";
    header += "From: =?UTF-8?B?SsO8cmdlbiBNw7xsbGVy?=\r\n <jm@spam.example>\r\n"
              "To: me@local\r\n"
              "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?= and\r\n\tmore\r\n"
              "Date: Mon, 4 Jan 2027 01:02:03 +0000\r\n"
              "Message-ID: <x@spam.example>";
    return header;
}

} // namespace

// The fields a person decides by come first, decoded and unfolded, then why, then the whole
// block in a scrolling area, however long its Received chain.
void TestDialogs::deletionQuestionShowsTheFieldsFirst()
{
    const QByteArray header = realHeader();
    DeletionQuestion question(header, QStringLiteral("entry \"spam.example\""));
    QCOMPARE(question.windowTitle(), QStringLiteral("Confirm"));
    QCOMPARE(ui(question).summaryLabel()->text().split(QLatin1Char('\n')),
             QStringList({QStringLiteral("Delete message:"),
                          QStringLiteral("From: J\u00fcrgen M\u00fcller <jm@spam.example>"),
                          QStringLiteral("To: me@local"),
                          QStringLiteral("Subject: Gr\u00fc\u00dfe and more"),
                          QStringLiteral("Date: Mon, 4 Jan 2027 01:02:03 +0000"),
                          QStringLiteral("Why: entry \"spam.example\"")}));
    const QStringList block = ui(question).headerView()->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(block.size(), 40 + 7);
    QVERIFY(block.first().startsWith("Received: from relay0.example"));
    QCOMPARE(block.last(), QStringLiteral("Message-ID: <x@spam.example>"));
    QVERIFY(ui(question).headerView()->isReadOnly());
    QVERIFY(ui(question).yesButton()->isDefault());
    question.show();
    QVERIFY(QTest::qWaitForWindowExposed(&question));
    // The whole box, buttons included, stands on the screen; the block scrolls.
    const QRect area = question.screen()->availableGeometry();
    QVERIFY2(question.frameGeometry().height() <= area.height(),
             qPrintable(QString::number(question.frameGeometry().height())));
    QVERIFY(ui(question).headerView()->verticalScrollBar()->maximum() > 0);

    // A header without the fields: only what it has, and no why line without a why.
    QCOMPARE(DeletionQuestion::summaryLines("\r\nReceived: x\r\nSubject: hi", QString()),
             QStringList({QStringLiteral("Delete message:"), QStringLiteral("Subject: hi")}));
    // Control characters in a decoded word never reach the box.
    QCOMPARE(DeletionQuestion::summaryLines("From: =?UTF-8?Q?a=1B[31mb?=", QString()).value(1),
             QStringLiteral("From: a?[31mb"));
}

void TestDialogs::deletionQuestionAnswers_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<bool>("expected");
    QTest::newRow("Enter: Yes, the default") << int(Qt::Key_Return) << true;
    QTest::newRow("Escape: No") << int(Qt::Key_Escape) << false;
}

void TestDialogs::deletionQuestionAnswers()
{
    QFETCH(int, key);
    QFETCH(bool, expected);
    whenModal([key](QWidget *w) {
        QVERIFY(qobject_cast<DeletionQuestion *>(w));
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w,
                        Qt::Key(key));
    });
    QCOMPARE(DeletionQuestion::ask(nullptr, realHeader(), QStringLiteral("rule \"x\"")), expected);

    // Through the seam: a confirm box whose text leads with the same lines.
    ScriptedAnswerer answers;
    answers.confirms << expected;
    QCOMPARE(DeletionQuestion::ask(nullptr, realHeader(), QStringLiteral("rule \"x\"")), expected);
    const QList<DialogAnswerer::Asked> asked = answers.askedOf(DialogAnswerer::Kind::Confirm);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked[0].title, QStringLiteral("Confirm"));
    QVERIFY(asked[0].text.startsWith(
        QStringLiteral("Delete message:\nFrom: J\u00fcrgen M\u00fcller <jm@spam.example>\n")));
    QVERIFY(asked[0].text.contains(QStringLiteral("\nWhy: rule \"x\"\n\nReceived: from relay0.")));
}

void TestDialogs::scriptedAnswererRecordsAndAnswers()
{
    {
        ScriptedAnswerer answers;
        // One answer for two questions: the first confirm() takes it, and the second finds the
        // queue empty.
        answers.confirms = {true};
        // The lone escape character stands for a cancelled input box: the second inputBox()
        // returns false and the text stays "typed".
        answers.inputs = {"typed", "\x1b"};
        answers.fileNames = {"/tmp/x"};
        QVERIFY(Dialogs::confirm(nullptr, "q1"));
        QVERIFY(!Dialogs::confirm(nullptr, "q2")); // queue empty: No
        QString text = "init";
        QVERIFY(Dialogs::inputBox(nullptr, "cap", "prompt", &text));
        QCOMPARE(text, QStringLiteral("typed"));
        QVERIFY(!Dialogs::inputBox(nullptr, "cap", "prompt", &text));
        QCOMPARE(text, QStringLiteral("typed"));
        FileDialogSpec spec{"Text Files (*.txt)", "txt", "Spamers"};
        // The queue held "/tmp/x", so the suffix is added to scripted names just as it is to names
        // chosen in a real dialog.
        QCOMPARE(Dialogs::saveFileName(nullptr, &spec), QStringLiteral("/tmp/x.txt"));
        Dialogs::showError(nullptr, "e");
        // Two questions, two inputs, one file name and one error make six records in the order of
        // the calls. Index 2 is therefore the first input, 4 the file dialog and 5 the error.
        QCOMPARE(answers.asked.size(), 6);
        QCOMPARE(answers.asked[2].initial, QStringLiteral("init"));
        // The record holds the name as the spec gave it, without the suffix that the real dialog
        // shows.
        QCOMPARE(answers.asked[4].initial, QStringLiteral("Spamers"));
        QCOMPARE(answers.asked[5].title, QStringLiteral("Error"));
    }
    // The inner block exists for this check: leaving it destroys the answerer, and later calls
    // open real boxes again.
    QVERIFY(!Dialogs::answerer()); // removed with the answerer
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
