// The session window of the clean by size and the message preview, offscreen, against the
// scripted server: the log of a session, the list and its labels, the size rule, deletions,
// closing, the preview's lines.
#include "closedport.h"
#include "gui/messagepreview.h"
#include "gui/sizecleansessiondialog.h"
#include "platform/positionfile.h"
#include "scriptedanswerer.h"
#include "scriptedserver.h"
#include "sizedmessage.h"
#include "storefixture.h"
#include "windowcontrols.h"

#include "deleted/deletedstore.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

namespace {

bool waitFor(const std::function<bool()> &cond, int ms = 10000)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(5);
    return cond();
}

// A message whose size on the wire (CR LF line ends) is exactly `octets`.
QByteArray messageOfSize(int index, qint64 octets)
{
    // A left-over octet goes into the subject.
    return sizedMessage("From: sender" + QByteArray::number(index) + "@example.org\r\nSubject: m" +
                            QByteArray::number(index) + "\r\n\r\n",
                        octets);
}

QByteArray uidOf(const QByteArray &raw)
{
    return QCryptographicHash::hash(raw, QCryptographicHash::Md5).toHex();
}

// The first half's records of these messages, as the main window keeps them.
SizeCleanMessages recordsOf(const QList<QByteArray> &messages, bool withUids)
{
    SizeCleanMessages out;
    for (int i = 0; i < messages.size(); ++i) {
        const quint16 n = quint16(i + 1);
        SizeCleanMessage m = SizeCleanHeaders::message(n, ScriptedServer::headerBlock(messages[i]));
        if (withUids)
            m.uid = uidOf(messages[i]);
        out.insert(n, m);
    }
    return out;
}

struct Session
{
    ScriptedServer server;
    SizeCleanSessionDialog window{SizeCleanSessionDialog::Intervals{5, 30, 5, 30}};
    MessagePreview preview{&window};
    bool autoDelete = false;
    QString limit = QStringLiteral("0100");
    QStringList statuses; // every status text in turn
    QStringList errors;

    Session()
    {
        window.setOwner({[this] { return autoDelete; }, [this] { return limit; },
                         [this](const QString &t) { errors << t; }, nullptr, QString()});
        QObject::connect(&window, &SizeCleanSessionDialog::statusTextChanged,
                         [this](const QString &t) { statuses << t; });
    }
    bool start(const QList<QByteArray> &mailbox, bool withUids = false)
    {
        server.setMailbox(mailbox);
        if (!server.listen())
            return false;
        window.setMessages(recordsOf(mailbox, withUids));
        fill();
        window.show();
        return true;
    }
    void fill()
    {
        MailAccount account;
        account.host = server.hostText();
        account.user = QStringLiteral("user");
        window.session()->setAccount(account, QStringLiteral("secret"));
    }
    bool listed()
    {
        return waitFor([this] { return window.statusText().startsWith("You have "); });
    }
    bool close()
    {
        window.close();
        return waitFor([this] {
            return !window.session()->requestClient()->connected() &&
                   !window.session()->requestClient()->busy();
        });
    }
    QStringList captions() const
    {
        QStringList out;
        for (int i = 0; i < ui(window).messageList()->model()->rowCount(); ++i)
            out << ui(window).messageList()->model()->index(i, 0).data().toString();
        return out;
    }
};

const QByteArray Ann = "From: Ann <ann@example.org>\r\nSubject: Hello\r\n\r\nHi.\r\n";
const QByteArray Bob = "Reply-To: Bob\r\nX-From-Host: relay\r\nSubject: Offer\r\n\r\nBuy.\r\n";
const QByteArray NoLabel = "Date: today\r\n\r\nNo sender, no subject.\r\n";

} // namespace

class TestSizeCleanSessionDialog : public QObject
{
    Q_OBJECT

private slots:
    void layout()
    {
        SizeCleanSessionDialog window;
        QCOMPARE(window.windowTitle(), QStringLiteral("Quell Mail \u2013 Clean by size"));
        // Resizable, at first the designed size; the one column fills the list and never
        // scrolls sideways, so the heading stays; entries in the normal weight.
        QCOMPARE(window.size(), QSize(563, 281));
        QVERIFY(window.maximumSize().width() > 563 && window.maximumSize().height() > 281);
        QCOMPARE(ui(window).messageList()->model()->headerData(0, Qt::Horizontal).toString(),
                 QStringLiteral("Messages:"));
        QVERIFY(ui(window).messageList()->header()->stretchLastSection());
        QCOMPARE(ui(window).messageList()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(!ui(window).messageList()->font().bold());
        QCOMPARE(ui(window).deleteMessageAction()->text(), QStringLiteral("Delete message"));
        QVERIFY(ui(window).contextMenuSeparator()->isSeparator());
        QCOMPARE(ui(window).previewMessageAction()->text(), QStringLiteral("Preview message"));
        QCOMPARE(ui(window).stepTimer()->interval(), 200);
        QCOMPARE(ui(window).buildTimer()->interval(), 1500);
        QCOMPARE(ui(window).autoDeleteTimer()->interval(), 1000);
        QCOMPARE(ui(window).previewTimer()->interval(), 2000);
        QVERIFY(!ui(window).stepTimer()->isActive());
        MessagePreview preview(&window);
        QCOMPARE(preview.windowTitle(), QStringLiteral("Quell Mail - Message Preview"));
        QCOMPARE(preview.size(), QSize(487, 259));
        QVERIFY(ui(&preview).textView()->isReadOnly());
        QCOMPARE(ui(&preview).textView()->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    }

    // The log of a normal session, line by line, then the list with each message's own lines.
    void normalSession()
    {
        Session s;
        const QByteArray big = messageOfSize(3, 5000);
        QVERIFY(s.start({Ann, Bob, NoLabel, big}));
        QVERIFY(s.listed());
        const QStringList expected{
            "< +OK scripted POP3 ready",
            "Request Done Rq=0 Error=0",
            "> USER user",
            "< +OK",
            "Request Done Rq=1 Error=0",
            "> PASS ****",
            "< +OK",
            "Request Done Rq=2 Error=0",
            "> LIST",
            "< +OK",
            "*** List begin ***",
            "No. 1 Size 0 KB",
            "No. 2 Size 0 KB",
            "No. 3 Size 0 KB",
            "No. 4 Size 4 KB",
            "*** List End ***",
            "Request Done Rq=6 Error=0",
        };
        const QStringList log = s.window.session()->activityLog();
        QCOMPARE(log.size(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            if (expected[i] == QLatin1String("< +OK"))
                QVERIFY2(log[i].startsWith(expected[i]), qPrintable(log[i]));
            else
                QCOMPARE(log[i], expected[i]);
        }
        QCOMPARE(s.window.session()->logLineCount(), qint32(log.size()));
        QCOMPARE(s.window.session()->requestInfo(),
                 QStringLiteral("List ok, 4 message 5000 bytes"));
        QCOMPARE(s.captions(),
                 (QStringList{"No. 1 Size 0 KB From: Ann <ann@example.org> Subject: Hello",
                              "No. 2 Size 0 KB X-From-Host: relay Subject: Offer",
                              "No. 3 Size 0 KB  ", // no sender, no subject: empty fields
                              "No. 4 Size 4 KB From: sender3@example.org Subject: m3"}));
        QCOMPARE(s.window.statusText(), QStringLiteral("You have 4 messages"));
        QVERIFY(!s.window.mailboxChanged());
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining().size(), 4); // auto delete off: nothing deleted
        QCOMPARE(s.server.committedQuits(), 1);
        QVERIFY(!ui(s.window).stepTimer()->isActive());
    }

    void emptyMailbox()
    {
        Session s;
        s.autoDelete = true;
        QVERIFY(s.start({}));
        QVERIFY(s.listed());
        const QStringList log = s.window.session()->activityLog();
        const qsizetype begin = log.indexOf("*** List begin ***");
        QVERIFY(begin > 0);
        QCOMPARE(log.value(begin + 1), QStringLiteral("*** List End ***"));
        QCOMPARE(s.window.statusText(), QStringLiteral("You have 0 messages"));
        QCOMPARE(ui(s.window).messageList()->model()->rowCount(), 0);
    }

    // The size rule at its boundary: the size in KB (octets div 1024) at or above the limit.
    void sizeRule_data()
    {
        QTest::addColumn<bool>("autoDelete");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<QList<int>>("kept"); // message numbers still listed
        QTest::newRow("0100: 102400 goes, 102399 stays")
            << true << "0100" << QList<qint64>{102400, 102399} << QList<int>{2};
        QTest::newRow("0000: every message")
            << true << "0000" << QList<qint64>{50, 3000, 70000} << QList<int>{};
        QTest::newRow("0250: three of five")
            << true << "0250" << QList<qint64>{256000, 1000, 255999, 300000, 400000}
            << QList<int>{2, 3};
        QTest::newRow("auto delete off")
            << false << "0000" << QList<qint64>{50, 3000} << QList<int>{1, 2};
        QTest::newRow("limit with a blank")
            << true << "01 0" << QList<qint64>{50, 300000} << QList<int>{1, 2};
    }
    void sizeRule()
    {
        QFETCH(bool, autoDelete);
        QFETCH(QString, limit);
        QFETCH(QList<qint64>, sizes);
        QFETCH(QList<int>, kept);

        QList<QByteArray> mailbox;
        for (int i = 0; i < sizes.size(); ++i) {
            mailbox << messageOfSize(i + 1, sizes[i]);
            QCOMPARE(qint64(ScriptedServer::crlf(mailbox.last()).size()), sizes[i]);
        }
        Session s;
        s.autoDelete = autoDelete;
        s.limit = limit;
        QVERIFY(s.start(mailbox));
        QVERIFY(s.listed());
        // Deletion goes on one message per tick until nothing at or above the limit is left.
        QVERIFY(waitFor([&] {
            return s.window.entryNumbers() == kept && !ui(s.window).autoDeleteTimer()->isActive() &&
                   !s.window.session()->requestClient()->busy();
        }));
        QTest::qWait(50);
        QCOMPARE(s.window.entryNumbers(), kept);

        QStringList deletedTexts;
        for (int n = 1; n <= sizes.size(); ++n) {
            if (!kept.contains(n))
                deletedTexts << QStringLiteral("Message %1 deleted").arg(n);
        }
        // Every deletion reported in turn, in list order.
        QCOMPARE(s.statuses.filter(QRegularExpression("^Message \\d+ deleted$")), deletedTexts);
        QList<QByteArray> dele;
        for (const QByteArray &c : s.server.commands()) {
            if (c.startsWith("DELE "))
                dele << c;
        }
        QCOMPARE(dele.size(), deletedTexts.size());

        QVERIFY(s.close());
        QCOMPARE(s.server.committedQuits(), 1);
        QList<QByteArray> expectedLeft;
        for (int n : kept)
            expectedLeft << mailbox[n - 1];
        QCOMPARE(s.server.remaining(), expectedLeft);
    }

    // Between the two connections a message went and another came: every entry keeps its own
    // message's lines, and automatic deletion is refused.
    void mailboxChangedBetweenConnections()
    {
        const QByteArray carl = "From: Carl\r\nSubject: New\r\n\r\nNew one.\r\n";
        Session s;
        s.autoDelete = true;
        s.limit = QStringLiteral("0000");
        s.server.setMailbox({carl});
        QVERIFY(s.server.listen());
        s.window.setMessages(recordsOf({Ann, Bob}, true)); // what the first half read
        s.server.setMailbox({Bob, carl});                  // Ann went, Carl came
        s.fill();
        s.window.show();
        QVERIFY(s.listed());
        QVERIFY(s.window.session()->activityLog().contains("> UIDL"));
        QCOMPARE(s.captions(), (QStringList{"No. 1 Size 0 KB X-From-Host: relay Subject: Offer",
                                            "No. 2 Size 0 KB  "}));
        QVERIFY(s.window.mailboxChanged());
        QVERIFY(waitFor([&] { return s.window.statusText().contains("mailbox changed"); }));
        QTest::qWait(50);
        QCOMPARE(ui(s.window).messageList()->model()->rowCount(), 2);
        for (const QByteArray &c : s.server.commands())
            QVERIFY2(!c.startsWith("DELE"), c.constData());
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining().size(), 2);
    }

    // A server without UIDL, and a message gone between the connections: the numbers may name
    // other messages now, so no entry shows another message's lines and nothing is deleted.
    void mailboxShrankWithoutIds()
    {
        const QByteArray carl = "From: Carl\r\nSubject: New\r\n\r\nNew one.\r\n";
        Session s;
        s.autoDelete = true;
        s.limit = QStringLiteral("0000");
        s.server.setCapabilities({"USER", "TOP"});
        s.server.on("UIDL", ScriptedServer::err("no UIDL"));
        QVERIFY(s.server.listen());
        s.window.setMessages(recordsOf({Ann, Bob, carl}, false)); // what the first half read
        s.server.setMailbox({Bob, carl});                         // Ann went
        s.fill();
        s.window.show();
        QVERIFY(s.listed());
        QVERIFY(!s.window.session()->activityLog().contains("> UIDL"));
        QCOMPARE(s.captions(), (QStringList{"No. 1 Size 0 KB  ", "No. 2 Size 0 KB  "}));
        QVERIFY(s.window.mailboxChanged());
        QVERIFY(waitFor([&] { return s.window.statusText().contains("mailbox changed"); }));
        QTest::qWait(50);
        for (const QByteArray &c : s.server.commands())
            QVERIFY2(!c.startsWith("DELE"), c.constData());
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining().size(), 2);
    }

    // The first half had ids, this session gets none: the mailbox cannot be compared, so
    // nothing is deleted by itself; the entries keep their numbers' lines.
    void idsMissingInTheSession()
    {
        Session s;
        s.autoDelete = true;
        s.limit = QStringLiteral("0000");
        s.server.on("UIDL", ScriptedServer::err("not now"));
        QVERIFY(s.start({Ann, Bob}, true));
        QVERIFY(s.listed());
        QVERIFY(s.window.session()->activityLog().contains("> UIDL"));
        QCOMPARE(s.captions(),
                 (QStringList{"No. 1 Size 0 KB From: Ann <ann@example.org> Subject: Hello",
                              "No. 2 Size 0 KB X-From-Host: relay Subject: Offer"}));
        QVERIFY(waitFor([&] { return s.window.statusText().contains("could not be checked"); }));
        QTest::qWait(50);
        for (const QByteArray &c : s.server.commands())
            QVERIFY2(!c.startsWith("DELE"), c.constData());
        QCOMPARE(ui(s.window).messageList()->model()->rowCount(), 2);
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining().size(), 2);
    }

    // Same messages on both connections (ids match): no change, deletion goes ahead.
    void unchangedMailboxWithIds()
    {
        Session s;
        s.autoDelete = true;
        s.limit = QStringLiteral("0000");
        QVERIFY(s.start({Ann, Bob}, true));
        QVERIFY(s.listed());
        QVERIFY(!s.window.mailboxChanged());
        QVERIFY(waitFor([&] { return ui(s.window).messageList()->model()->rowCount() == 0; }));
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining().size(), 0);
    }

    // A deletion is reported, and its entry removed, only on the server's "+OK".
    void refusedDeletion()
    {
        Session s;
        s.autoDelete = true;
        s.limit = QStringLiteral("0000");
        s.server.on("DELE 1", ScriptedServer::err("locked"));
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        QVERIFY(waitFor([&] { return s.window.entryNumbers() == QList<int>{1}; }));
        QTest::qWait(50);
        QCOMPARE(s.window.entryNumbers(), QList<int>{1});
        QVERIFY(s.statuses.contains("Message 1 not deleted"));
        QVERIFY(!s.statuses.contains("Message 1 deleted"));
        QVERIFY(s.statuses.contains("Message 2 deleted"));
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining(), QList<QByteArray>{Ann});
    }

    void contextMenu()
    {
        Session s;
        QVERIFY(s.start({Ann, Bob}));
        s.window.contextMenuAboutToShow();
        QVERIFY(!ui(s.window).deleteMessageAction()->isEnabled());
        QVERIFY(!ui(s.window).previewMessageAction()->isEnabled());
        QVERIFY(s.listed());
        ui(s.window).messageList()->clearSelection();
        s.window.contextMenuAboutToShow();
        QVERIFY(!ui(s.window).deleteMessageAction()->isEnabled());
        QVERIFY(!ui(s.window).previewMessageAction()->isEnabled());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(1, 0));
        s.window.contextMenuAboutToShow();
        QVERIFY(ui(s.window).deleteMessageAction()->isEnabled());
        QVERIFY(ui(s.window).previewMessageAction()->isEnabled());

        // Delete message: the selected entry's own number.
        ui(s.window).deleteMessageAction()->trigger();
        QVERIFY(waitFor([&] { return s.window.statusText() == "OK message 2 deleted"; }));
        QCOMPARE(s.window.entryNumbers(), QList<int>{1});
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining(), QList<QByteArray>{Ann});
    }

    // By keyboard: Delete deletes the selected entry; Escape with a deletion waiting asks, and
    // No keeps the window open and the message on the server until the window closes.
    void keyboardDeleteAndEscape_data()
    {
        QTest::addColumn<bool>("closeAnswer");
        QTest::newRow("No keeps the session") << false;
        QTest::newRow("Yes closes and commits") << true;
    }
    void keyboardDeleteAndEscape()
    {
        QFETCH(bool, closeAnswer);
        ScriptedAnswerer answers;
        Session s;
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        QCOMPARE(ui(s.window).deleteMessageAction()->shortcut(),
                 QKeySequence(QKeySequence::Delete));
        ui(s.window).messageList()->setFocus();
        QTest::keyClick(ui(s.window).messageList(), Qt::Key_Delete); // nothing chosen: nothing goes
        QCOMPARE(s.window.entryNumbers(), (QList<int>{1, 2}));
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(1, 0));
        QTest::keyClick(ui(s.window).messageList(), Qt::Key_Delete);
        QVERIFY(waitFor([&] { return s.window.statusText() == "OK message 2 deleted"; }));
        QCOMPARE(s.window.entryNumbers(), QList<int>{1});
        QCOMPARE(s.window.session()->deletionsToCommit(), 1);

        // Shift+F10 opens the context menu, as the Menu key does.
        QTest::keyClick(ui(s.window).messageList(), Qt::Key_F10, Qt::ShiftModifier);
        QTRY_VERIFY(ui(s.window).contextMenu()->isVisible());
        // After a deletion nothing is chosen: the menu offers nothing to delete.
        QVERIFY(!ui(s.window).deleteMessageAction()->isEnabled());
        ui(s.window).contextMenu()->hide();

        answers.confirms << closeAnswer;
        QTest::keyClick(ui(s.window).messageList(), Qt::Key_Escape);
        const QList<DialogAnswerer::Asked> asked = answers.askedOf(DialogAnswerer::Kind::Confirm);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(
            asked[0].text,
            QStringLiteral("Close the window? The server then removes the 1 msg deleted here."));
        QCOMPARE(s.window.isVisible(), !closeAnswer);
        if (!closeAnswer) {
            QCOMPARE(s.server.remaining().size(), 2); // no QUIT yet
            QVERIFY(s.close());
        } else {
            QVERIFY(waitFor([&] { return !s.window.session()->requestClient()->connected(); }));
        }
        QCOMPARE(s.server.remaining(), QList<QByteArray>{Ann});
    }

    // With nothing to commit Escape closes at once: it carries nothing out.
    void escapeWithNothingDeletedCloses()
    {
        ScriptedAnswerer answers;
        Session s;
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        QTest::keyClick(ui(s.window).messageList(), Qt::Key_Escape);
        QVERIFY(!s.window.isVisible());
        QVERIFY(answers.asked.isEmpty());
        QVERIFY(waitFor([&] { return !s.window.session()->requestClient()->connected(); }));
        QCOMPARE(s.server.remaining().size(), 2);
    }

    // A sender folded over two lines is listed whole, so its address shows.
    void foldedSenderListedWhole()
    {
        const QByteArray folded =
            "From: \"Ann from the long-named office\"\r\n <ann@example.org>\r\n"
            "Subject: Hello\r\n again\r\n\r\nHi.\r\n";
        Session s;
        QVERIFY(s.start({folded}));
        QVERIFY(s.listed());
        QVERIFY(waitFor([&] { return s.captions().size() == 1; }));
        QCOMPARE(s.captions().first(),
                 QStringLiteral("No. 1 Size 0 KB From: \"Ann from the long-named office\" "
                                "<ann@example.org> Subject: Hello again"));
        QVERIFY(s.close());
    }

    // "Delete message" keeps the copy first: when the DELE reaches the server, the message's row
    // and its copy are on disk already. A copy that cannot be made sends no DELE for it.
    void deletionByHandKeepsACopyFirst_data()
    {
        QTest::addColumn<bool>("copyRefused");
        QTest::newRow("copy made") << false;
        QTest::newRow("copy refused") << true;
    }
    void deletionByHandKeepsACopyFirst()
    {
        QFETCH(bool, copyRefused);
        StoreFixture config;
        QTemporaryDir dir;
        DeletedStore store(dir.path());
        QString error;
        QVERIFY2(store.open(&error), qPrintable(error));
        Session s;
        s.window.setOwner({[&s] { return s.autoDelete; }, [&s] { return s.limit; },
                           [&s](const QString &t) { s.errors << t; }, &store, QString()});
        QStringList onDisk; // what the store held as each DELE arrived
        s.server.setHandler([&](const QByteArray &command) -> std::optional<ScriptedServer::Reply> {
            if (command.startsWith("DELE ")) {
                for (const DeletedRow &row : store.rows())
                    onDisk << QStringLiteral("%1 %2 %3")
                                  .arg(row.number)
                                  .arg(QFileInfo::exists(row.file) ? "file" : "no file")
                                  .arg(DeletedRow::outcomeName(row.outcome));
            }
            return std::nullopt;
        });
        if (copyRefused)
            s.server.on("RETR 2", ScriptedServer::err("no such message"));
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(1, 0));
        ui(s.window).deleteMessageAction()->trigger();
        const QString done =
            copyRefused ? "Message 2 kept: no copy could be made" : "OK message 2 deleted";
        QVERIFY(waitFor([&] { return s.window.statusText() == done; }));
        QVERIFY(waitFor([&] { return !s.window.session()->requestClient()->busy(); }));
        QVERIFY(s.server.commands().contains("RETR 2"));
        QCOMPARE(s.server.commands().count("DELE 2"), copyRefused ? 0 : 1);
        QCOMPARE(onDisk, copyRefused
                             ? QStringList{}
                             : QStringList{QStringLiteral("2 file ") +
                                           DeletedRow::outcomeName(DeletedRow::Outcome::Pending)});
        QCOMPARE(s.window.entryNumbers(), copyRefused ? (QList<int>{1, 2}) : QList<int>{1});
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining().size(), copyRefused ? 2 : 1);
        if (copyRefused) {
            QVERIFY(store.rows().isEmpty());
            QVERIFY(waitFor([&] { return !s.errors.isEmpty(); }));
            QVERIFY2(s.errors.first().startsWith("1 msgs kept: no copy could be made"),
                     qPrintable(s.errors.first()));
        } else {
            const QList<DeletedRow> rows = store.rows();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(rows[0].flow, DeletionFlow::ByHand);
            QCOMPARE(rows[0].outcome, DeletedRow::Outcome::Deleted);
            QByteArray bytes;
            QVERIFY(store.messageBytes(rows[0], &bytes, &error));
            QCOMPARE(bytes, ScriptedServer::crlf(Bob));
        }
    }

    // After a deletion nothing is selected: a second "Delete message" finds no entry and
    // deletes nothing the user did not choose.
    void deletionLeavesNothingSelected()
    {
        Session s;
        QVERIFY(s.start({Ann, Bob, NoLabel}));
        QVERIFY(s.listed());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(0, 0));
        ui(s.window).deleteMessageAction()->trigger();
        QVERIFY(waitFor([&] { return s.window.statusText() == "OK message 1 deleted"; }));
        QCOMPARE(s.window.entryNumbers(), (QList<int>{2, 3}));
        QVERIFY(ui(s.window).messageList()->selectionModel()->selectedIndexes().isEmpty());
        QVERIFY(!ui(s.window).messageList()->currentIndex().isValid());
        s.window.contextMenuAboutToShow();
        QVERIFY(!ui(s.window).deleteMessageAction()->isEnabled());
        ui(s.window).deleteMessageAction()->setEnabled(true);
        ui(s.window).deleteMessageAction()->trigger();
        QTest::qWait(50);
        QCOMPARE(s.window.entryNumbers(), (QList<int>{2, 3}));
        QCOMPARE(s.server.commands().count("DELE 2"), 0);
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining(), (QList<QByteArray>{Bob, NoLabel}));
    }

    // Each entry shows its whole caption as a tooltip (the list may cut it at its edge).
    void entriesCarryTheirWholeTextAsTooltip()
    {
        Session s;
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        for (int i = 0; i < ui(s.window).messageList()->model()->rowCount(); ++i) {
            const QModelIndex item = ui(s.window).messageList()->model()->index(i, 0);
            QVERIFY(item.data().toString().startsWith(QStringLiteral("No. %1 Size ").arg(i + 1)));
            QCOMPARE(item.data(Qt::ToolTipRole).toString(), item.data().toString());
        }
        QVERIFY(s.close());
    }

    // A size the user gave the window is kept beside the position file and comes back at the
    // next showing; without a file nothing is kept.
    void sizeIsKept()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("quellmail.ini"));
        {
            Session s;
            s.window.setSizeFile(file);
            QVERIFY(s.start({Ann}));
            QVERIFY(s.listed());
            s.window.resize(700, 420);
            QVERIFY(s.close());
        }
        QSize kept;
        QVERIFY(PositionFile(file).readSize(QStringLiteral("Session window"), &kept));
        QCOMPARE(kept, QSize(700, 420));
        Session again;
        again.window.setSizeFile(file);
        QVERIFY(again.start({Ann}));
        QCOMPARE(again.window.size(), QSize(700, 420));
        QVERIFY(again.listed());
        QVERIFY(again.close());
    }

    // Closing while a DELE is still on its way: the window waits for it, then sends QUIT.
    void closingWithDeletionInFlight()
    {
        Session s;
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(0, 0));
        s.window.deleteSelected();
        QVERIFY(s.window.session()->requestClient()->busy());
        s.window.close(); // same turn of the event loop: the reply cannot have come yet
        QVERIFY(!s.window.isVisible());
        QVERIFY(!ui(s.window).stepTimer()->isActive());
        QVERIFY(waitFor([&] { return s.server.committedQuits() == 1; }));
        const QList<QByteArray> commands = s.server.commands();
        QCOMPARE(commands.mid(commands.size() - 2), (QList<QByteArray>{"DELE 1", "QUIT"}));
        QCOMPARE(s.server.remaining(), QList<QByteArray>{Bob});
        QVERIFY(s.errors.isEmpty());
    }

    // Shown again while the last session still ends: the new session waits for its QUIT,
    // then runs its steps from the start.
    void shownAgainWhileEnding()
    {
        Session s;
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(0, 0));
        s.window.deleteSelected();
        s.window.close();
        s.window.clearEntries();
        s.window.setMessages(recordsOf({Bob}, false));
        s.window.show();
        QVERIFY(waitFor([&] { return s.window.statusText() == "You have 1 messages"; }));
        QCOMPARE(s.server.committedQuits(), 1);
        QCOMPARE(s.window.session()->activityLog().first(),
                 QStringLiteral("< +OK scripted POP3 ready"));
        QCOMPARE(s.captions(), QStringList{"No. 1 Size 0 KB X-From-Host: relay Subject: Offer"});
        QVERIFY(s.close());
        QCOMPARE(s.server.remaining(), QList<QByteArray>{Bob});
    }

    // Closed while the listing is on its way and shown again at once: the old listing builds
    // nothing, in the hidden window or in the new showing; the list comes from the new session.
    void shownAgainDuringTheListing()
    {
        Session s;
        s.server.on("LIST", ScriptedServer::late(100));
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(waitFor([&] { return s.window.session()->activityLog().contains("> LIST"); }));
        s.window.close();
        s.window.clearEntries();
        s.window.show();
        QVERIFY(waitFor([&] { return s.server.committedQuits() == 1; }));
        QVERIFY(waitFor([&] { return s.statuses.contains("You have 2 messages"); }));
        QTest::qWait(100);
        QCOMPARE(s.statuses.filter(QRegularExpression("^You have ")),
                 QStringList{"You have 2 messages"});
        QCOMPARE(s.captions(),
                 (QStringList{"No. 1 Size 0 KB From: Ann <ann@example.org> Subject: Hello",
                              "No. 2 Size 0 KB X-From-Host: relay Subject: Offer"}));
        QVERIFY(s.close());
    }

    // QUIT refused after a deletion: the user is told that the message stays. The connection
    // closed before its answer: the server may have carried the deletion out or not, and that is
    // what the user is told (changed: "not removed", which the window could not know).
    void commitRefused_data()
    {
        QTest::addColumn<bool>("closed");
        QTest::newRow("-ERR") << false;
        QTest::newRow("closed before the answer") << true;
    }
    void commitRefused()
    {
        QFETCH(bool, closed);
        Session s;
        s.server.on("QUIT",
                    closed ? ScriptedServer::close() : ScriptedServer::err("cannot commit"));
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(0, 0));
        s.window.deleteSelected();
        QVERIFY(waitFor([&] { return s.window.statusText() == "OK message 1 deleted"; }));
        s.window.close();
        QVERIFY(waitFor([&] { return !s.errors.isEmpty(); }));
        if (closed) {
            QCOMPARE(s.errors.first(), QStringLiteral("The answer to QUIT was lost: 1 deletion(s) "
                                                      "may or may not have been carried out."));
        } else {
            QVERIFY(s.errors.first().contains("not removed"));
            QVERIFY(s.errors.first().contains("1 message"));
        }
        QCOMPARE(s.server.remaining().size(), 2);
    }

    // The server drops the connection after a deletion was accepted: the user is told, the
    // message stays on the server.
    void connectionLostAfterDeletion()
    {
        Session s;
        QVERIFY(s.start({Ann, Bob}));
        QVERIFY(s.listed());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(1, 0));
        s.window.deleteSelected();
        QVERIFY(waitFor([&] { return s.window.statusText() == "OK message 2 deleted"; }));
        s.server.closeAll();
        QVERIFY(waitFor([&] { return !s.errors.isEmpty(); }));
        QVERIFY(s.errors.first().contains("connection was lost"));
        QCOMPARE(s.window.statusText(), s.errors.first());
        s.window.close();
        QTest::qWait(50);
        QCOMPARE(s.server.remaining().size(), 2);
        QCOMPARE(s.errors.size(), 1); // said once
    }

    // A refused login: the sequence runs on by count, no entries, the status stays.
    void loginRefused()
    {
        Session s;
        s.server.setCredentials("user", "other");
        QVERIFY(s.start({Ann}));
        QVERIFY(waitFor([&] { return s.window.session()->logLineCount() >= 9; }));
        QTest::qWait(100);
        const QStringList log = s.window.session()->activityLog();
        QCOMPARE(log.value(7), QStringLiteral("Request Done Rq=2 Error=500"));
        QVERIFY(log.value(8).startsWith("LIST not allowed")); // the refusal's one line
        QCOMPARE(log.size(), 9);
        QCOMPARE(ui(s.window).messageList()->model()->rowCount(), 0);
        QCOMPARE(s.window.statusText(), QStringLiteral("Wait a moment, please..."));
        QVERIFY(s.close());
        QVERIFY(!ui(s.window).stepTimer()->isActive());
    }

    // Closing with no connection open: QUIT completes at once, nothing is sent.
    void closingWithoutConnection()
    {
        SizeCleanSessionDialog window{SizeCleanSessionDialog::Intervals{5, 30, 5, 30}};
        const ClosedPort closed;
        MailAccount account;
        account.host = closed.hostText(); // refused
        window.session()->setAccount(account, QString());
        window.show();
        QVERIFY(waitFor([&] {
            return window.session()->activityLog().contains("Request Done Rq=0 Error=501");
        }));
        QCOMPARE(window.session()->activityLog().size(), 1);
        window.close();
        QVERIFY(waitFor([&] { return window.session()->activityLog().size() == 2; }));
        QCOMPARE(window.session()->activityLog().last(),
                 QStringLiteral("Request Done Rq=4 Error=0"));
    }

    // Preview through the menu: TOP n 6, the log cleared, the preview window after previewTimer
    // with the message's header, the empty line and six body lines; closing it clears the status.
    void previewOfAMessage_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QStringList>("lines");
        QByteArray tenLines = "From: Ann\r\nTo: Bob\r\nSubject: Ten\r\n\r\n";
        QStringList tenExpected{"From: Ann", "To: Bob", "Subject: Ten", ""};
        for (int i = 1; i <= 10; ++i) {
            tenLines += "body " + QByteArray::number(i) + "\r\n";
            if (i <= 6)
                tenExpected << QStringLiteral("body %1").arg(i);
        }
        QTest::newRow("3 header lines, 10 body lines") << tenLines << false << tenExpected;
        QTest::newRow("2 header lines, 2 body lines")
            << QByteArray("From: A\r\nSubject: B\r\n\r\none\r\ntwo\r\n") << false
            << QStringList{"From: A", "Subject: B", "", "one", "two"};
        QTest::newRow("dot-stuffed body line")
            << QByteArray("From: A\r\n\r\n.hidden dot\r\n..two dots\r\n") << false
            << QStringList{"From: A", "", ".hidden dot", "..two dots"};
        QTest::newRow("refused TOP") << QByteArray("From: A\r\n\r\nx\r\n") << true << QStringList{};
    }
    void previewOfAMessage()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, refused);
        QFETCH(QStringList, lines);
        Session s;
        if (refused)
            s.server.on("TOP 2 6", ScriptedServer::err("no such message"));
        QVERIFY(s.start({Ann, message}));
        QVERIFY(s.listed());
        ui(s.window).messageList()->setCurrentIndex(
            ui(s.window).messageList()->model()->index(1, 0));

        QStringList shown;
        bool opened = false;
        QString statusWhileOpen;
        // previewTimer shows the preview modally: look at it, then close it as the user does.
        auto watch = new QTimer(&s.window);
        QObject::connect(watch, &QTimer::timeout, [&] {
            if (s.preview.isVisible() && !opened) {
                opened = true;
                shown = s.preview.lines();
                statusWhileOpen = s.window.statusText();
                s.preview.close();
            }
        });
        watch->start(2);
        ui(s.window).previewMessageAction()->trigger();
        QCOMPARE(s.window.statusText(), QStringLiteral("Wait a moment, please"));
        QVERIFY(s.window.session()->activityLog().size() <= 1); // cleared, then the TOP echo
        QVERIFY(waitFor([&] { return opened; }));
        QVERIFY(s.server.commands().contains("TOP 2 6"));
        QCOMPARE(shown, lines);
        QCOMPARE(statusWhileOpen, QStringLiteral("Wait a moment, please"));
        QCOMPARE(s.window.statusText(), QString()); // the preview's closing cleared it
        QCOMPARE(ui(s.window).messageList()->model()->rowCount(), 2);
        QVERIFY(s.close());
    }

    // The preview's rule on the log alone: after the first " begin ***" line, less two lines.
    void previewFromLog_data()
    {
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("complete reply") << QStringList{"> TOP 3 6",
                                                       "< +OK",
                                                       "*** Message 3 begin ***",
                                                       "From: A",
                                                       "",
                                                       "text",
                                                       "*** Message 3 end ***",
                                                       "Request Done Rq=8 Error=0"}
                                        << QStringList{"From: A", "", "text"};
        QTest::newRow("no begin marker")
            << QStringList{"> TOP 3 6", "< -ERR no such message", "Request Done Rq=8 Error=500"}
            << QStringList{};
        QTest::newRow("still arriving")
            << QStringList{"> TOP 3 6", "< +OK", "*** Message 3 begin ***", "From: A", "Subject: B",
                           "",          "one"}
            << QStringList{"From: A", "Subject: B"};
        QTest::newRow("one line after the marker")
            << QStringList{"*** Message 3 begin ***", "From: A"} << QStringList{};
    }
    void previewFromLog()
    {
        QFETCH(QStringList, log);
        QFETCH(QStringList, lines);
        SizeCleanSessionDialog window;
        MessagePreview preview(&window);
        window.session()->setActivityLog(log);
        window.setStatusText(QStringLiteral("Wait a moment, please"));
        preview.show();
        QCOMPARE(preview.lines(), lines);
        preview.close();
        QCOMPARE(window.statusText(), QString());
    }
};

QTEST_MAIN(TestSizeCleanSessionDialog)
#include "tst_sizecleansessiondialog.moc"
