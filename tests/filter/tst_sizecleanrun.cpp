// The clean by size as a task, against a real Dovecot (and the scripted server where the wire
// must be seen): start() returns at once; the session for the user is a question that pauses the
// run until the session has ended, with nothing waiting on the stack; an unattended run deletes
// by the limit and ends by itself; Stop in either half.
#include "dovecotfixture.h"
#include "scriptedserver.h"
#include "sizedmessage.h"

#include "filter/sessionui.h"
#include "filter/sizecleanrun.h"
#include "filter/sizecleansession.h"
#include "pop3/pop3types.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

Q_DECLARE_METATYPE(SizeCleanRun::Result)

namespace {

const QString Password = QStringLiteral("pw");

bool waitFor(const std::function<bool()> &cond, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!cond() && !deadline.hasExpired())
        QTest::qWait(5);
    return cond();
}

QByteArray messageOfSize(const QByteArray &from, qint64 octets)
{
    return sizedMessage("From: " + from + "\r\nSubject: s\r\n\r\n", octets);
}

// The front end of a terminal without a status line: what the opening says, kept.
class RecordingUi : public SessionUi
{
public:
    QStringList statuses;
    QStringList failures;
    void setStatus(const QString &text) override { statuses << text; }
    void setTooltip(const QString &) override {}
    void connectFailed(const QString &text, const Pop3Error &) override { failures << text; }
    void loginRefused(const QString &text, const Pop3Error &) override { failures << text; }
};

// A run over a second half with fast timers, and what it says.
struct Fixture
{
    SizeCleanSession session{SizeCleanSession::Intervals{5, 30, 5}};
    RecordingUi ui;
    SizeCleanRun run{session, ui};
    bool autoDelete = true;
    QString limit = QStringLiteral("0100");
    QStringList statuses;
    QList<int> progress;
    QSignalSpy finished{&run, &SizeCleanRun::finished};

    Fixture()
    {
        session.setPolicy(
            {[this] { return autoDelete; }, [this] { return limit; }, nullptr, QString()});
        QObject::connect(&session, &SizeCleanSession::statusText,
                         [this](const QString &t) { statuses << t; });
        QObject::connect(&run, &SizeCleanRun::progress, [this](int i) { progress << i; });
    }
    SizeCleanRun::Result result() const
    {
        return finished.isEmpty() ? SizeCleanRun::Result()
                                  : finished.first().first().value<SizeCleanRun::Result>();
    }
};

CleanAccount accountOf(const DovecotFixture &dovecot, const QString &user)
{
    CleanAccount account;
    account.host = QStringLiteral("127.0.0.1:%1").arg(dovecot.port());
    account.user = user;
    account.password = Password;
    account.trust.pinnedSha256 = dovecot.certificateSha256();
    return account;
}

} // namespace

class TestSizeCleanRun : public QObject
{
    Q_OBJECT

    DovecotFixture m_dovecot;
    int m_users = 0;

    QString newUser(const QList<QByteArray> &messages)
    {
        const QString user = QStringLiteral("sam%1").arg(++m_users);
        for (const QByteArray &m : messages)
            m_dovecot.addMessage(user, m);
        return user;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<SizeCleanRun::Result>();
        for (int i = 1; i <= 6; ++i)
            QVERIFY(m_dovecot.addUser(QStringLiteral("sam%1").arg(i), Password));
        QString error;
        QVERIFY2(m_dovecot.start(&error), qPrintable(error));
    }

    // The session for the user is the run's question: the run pauses on it for as many turns
    // of the event loop as the answer takes, holds no wait, and goes on when the session that
    // was shown has ended, from a later turn.
    void questionPausesTheRun()
    {
        const QList<QByteArray> mailbox{messageOfSize("Ann <ann@example.org>", 200000),
                                        messageOfSize("Bob <bob@example.org>", 3000)};
        const QString user = newUser(mailbox);
        Fixture f;
        f.autoDelete = false;
        int asked = 0;
        bool returned = false;
        SizeCleanSession *shown = nullptr;
        connect(&f.run, &SizeCleanRun::sessionReady, [&](SizeCleanSession *s) {
            ++asked;
            shown = s;
            // Nothing answers here: the handler returns and the run waits.
        });
        QVERIFY(f.run.start(accountOf(m_dovecot, user), SizeCleanRun::Mode::Window));
        returned = true;
        QVERIFY(f.run.running());
        QVERIFY(waitFor([&] { return asked == 1; }));
        QVERIFY(returned);
        QCOMPARE(shown, &f.session);
        QCOMPARE(f.progress, (QList<int>{1, 2, 0}));
        QCOMPARE(f.ui.statuses.first(), QStringLiteral("Wait a moment, please..."));
        QCOMPARE(f.ui.statuses.last(), QStringLiteral("You have 0 new msg(s) of 2"));
        // The first half's records went to the session; its own connection is not open yet.
        QCOMPARE(f.session.messages().size(), 2);
        QCOMPARE(f.session.messages().value(1).from, QByteArray("From: Ann <ann@example.org>"));

        // Many turns later the run still waits, and nothing has been sent for it.
        QTest::qWait(150);
        QCOMPARE(f.run.step(), SizeCleanRun::Step::Session);
        QVERIFY(f.finished.isEmpty());
        QVERIFY(!f.session.requestClient()->connected());

        // The answer comes from later turns: the session is shown (started), a deletion by hand,
        // then the window closes.
        QTimer::singleShot(0, [&] { f.session.start(); });
        QVERIFY(waitFor([&] { return f.statuses.contains("You have 2 messages"); }));
        QVERIFY(f.finished.isEmpty());
        QTimer::singleShot(0, [&] { f.session.deleteByHand(1); });
        QVERIFY(waitFor([&] { return f.statuses.contains("OK message 1 deleted"); }));
        QVERIFY(f.finished.isEmpty());
        QTimer::singleShot(0, [&] { f.session.end(); });
        QVERIFY(f.finished.wait(15000));
        QCOMPARE(f.finished.size(), 1);
        QCOMPARE(f.result().outcome, SizeCleanRun::Outcome::Ended);
        QVERIFY(f.result().committed);
        QCOMPARE(f.result().deleted, 1);
        QVERIFY(!f.run.running());
        QCOMPARE(m_dovecot.messages(user),
                 QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])});
    }

    void unattended_data()
    {
        QTest::addColumn<bool>("autoDelete");
        QTest::addColumn<QString>("limit");
        QTest::addColumn<int>("deleted");
        QTest::newRow("at or above 100 KB") << true << "0100" << 2;
        QTest::newRow("nothing that large") << true << "1000" << 0;
        QTest::newRow("auto delete off") << false << "0000" << 0;
    }
    // A trigger's run: no question, the deletions the options call for, then the session's QUIT
    // and the end, by itself.
    void unattended()
    {
        QFETCH(bool, autoDelete);
        QFETCH(QString, limit);
        QFETCH(int, deleted);
        const QList<QByteArray> mailbox{messageOfSize("Ann", 102400), messageOfSize("Bob", 102399),
                                        messageOfSize("Carl", 300000)};
        const QString user = newUser(mailbox);
        Fixture f;
        f.autoDelete = autoDelete;
        f.limit = limit;
        int asked = 0;
        connect(&f.run, &SizeCleanRun::sessionReady, [&] { ++asked; });
        QVERIFY(f.run.start(accountOf(m_dovecot, user), SizeCleanRun::Mode::Unattended));
        QVERIFY(f.finished.wait(20000));
        QCOMPARE(asked, 0);
        QCOMPARE(f.result().outcome, SizeCleanRun::Outcome::Ended);
        QVERIFY(f.result().committed);
        QCOMPARE(f.result().deleted, deleted);
        QCOMPARE(m_dovecot.messages(user).size(), 3 - deleted);
        if (deleted == 2)
            QCOMPARE(m_dovecot.messages(user),
                     QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])});
        QVERIFY(!f.session.requestClient()->connected());
    }

    // Stop while the first half reads the headers: its connection closes without QUIT, no
    // second connection is made, nothing is deleted, and finished says Stopped.
    void stopWhileReadingHeaders()
    {
        ScriptedServer server;
        server.setMailbox(
            {messageOfSize("Ann", 300), messageOfSize("Bob", 300), messageOfSize("Carl", 300)});
        QVERIFY(server.listen());
        Fixture f;
        f.limit = QStringLiteral("0000");
        connect(&f.run, &SizeCleanRun::progress, [&](int i) {
            if (i == 2)
                f.run.stop(); // a call: no wait, no re-entry
        });
        CleanAccount account;
        account.host = server.hostText();
        account.user = QStringLiteral("user");
        account.password = QStringLiteral("secret");
        QVERIFY(f.run.start(account, SizeCleanRun::Mode::Unattended));
        QVERIFY(f.finished.wait(15000));
        QCOMPARE(f.result().outcome, SizeCleanRun::Outcome::Stopped);
        QCOMPARE(f.result().deleted, 0);
        QVERIFY(waitFor([&] { return server.openConnections() == 0; }));
        QVERIFY(!server.commands().contains("QUIT"));
        QVERIFY(!server.commands().contains("LIST"));
        QCOMPARE(server.connectionCount(), 1);
        QCOMPARE(server.remaining().size(), 3);
        QTest::qWait(50);
        QCOMPARE(f.finished.size(), 1);
    }

    // Stop during the session: it ends as a closed window ends it, its QUIT committing the
    // deletions the server accepted; the others stay.
    void stopDuringTheSession()
    {
        const QList<QByteArray> mailbox{messageOfSize("Ann", 200000), messageOfSize("Bob", 200000),
                                        messageOfSize("Carl", 200000)};
        const QString user = newUser(mailbox);
        Fixture f;
        f.limit = QStringLiteral("0100");
        // Stop comes with the first deletion's status, before the next one can start.
        connect(&f.session, &SizeCleanSession::statusText, [&](const QString &t) {
            if (t == QLatin1String("Message 1 deleted"))
                f.run.stop();
        });
        QVERIFY(f.run.start(accountOf(m_dovecot, user), SizeCleanRun::Mode::Unattended));
        QVERIFY(f.finished.wait(20000));
        QCOMPARE(f.result().outcome, SizeCleanRun::Outcome::Stopped);
        QVERIFY(f.result().committed);
        QCOMPARE(f.result().deleted, 1);
        QCOMPARE(f.statuses.filter(QRegularExpression("^Message \\d+ deleted$")),
                 QStringList{"Message 1 deleted"});
        QCOMPARE(m_dovecot.messages(user),
                 (QList<QByteArray>{DovecotFixture::storedForm(mailbox[1]),
                                    DovecotFixture::storedForm(mailbox[2])}));
    }

    // A second start while a run is going is refused; the one going is untouched.
    void oneRunAtATime()
    {
        const QString user = newUser({messageOfSize("Ann", 300)});
        Fixture f;
        f.autoDelete = false;
        QVERIFY(f.run.start(accountOf(m_dovecot, user), SizeCleanRun::Mode::Unattended));
        QVERIFY(!f.run.start(accountOf(m_dovecot, user), SizeCleanRun::Mode::Unattended));
        QVERIFY(f.finished.wait(15000));
        QCOMPARE(f.finished.size(), 1);
        QCOMPARE(f.result().outcome, SizeCleanRun::Outcome::Ended);
    }
};

QTEST_MAIN(TestSizeCleanRun)
#include "tst_sizecleanrun.moc"
