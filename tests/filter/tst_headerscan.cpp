// Reading headers without deleting, as a task (the list, explain and the rules' dry run stand on
// it), against the scripted server, which shows the wire: the headers in the order asked for,
// one refused header costing nothing else, a number beyond the count, and Stop before and
// during QUIT. No DELE ever goes out.
#include "scriptedserver.h"

#include "filter/headerscan.h"
#include "filter/sessionui.h"
#include "pop3/pop3session.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

class QuietUi : public SessionUi
{
public:
    void setStatus(const QString &) override {}
    void setTooltip(const QString &) override {}
    void connectFailed(const QString &, const Pop3Error &) override {}
    void loginRefused(const QString &, const Pop3Error &) override {}
};

const QList<QByteArray> Mailbox{"From: a@one.example\r\nSubject: one\r\n\r\nbody\r\n",
                                "From: b@two.example\r\nSubject: two\r\n\r\nbody\r\n",
                                "From: c@three.example\r\nSubject: three\r\n\r\nbody\r\n"};

struct Scan
{
    Pop3Session session;
    QuietUi ui;
    HeaderScan scan{session, ui};
    QList<int> numbers;
    QStringList problems;
    QSignalSpy finished{&scan, &HeaderScan::finished};

    Scan()
    {
        QObject::connect(&scan, &HeaderScan::header,
                         [this](int n, const QByteArray &header, const QString &problem) {
                             numbers << n;
                             if (header.isEmpty())
                                 problems << problem;
                         });
    }
    bool start(const ScriptedServer &server, const HeaderScan::Options &options)
    {
        CleanAccount account;
        account.host = server.hostText();
        account.user = QStringLiteral("user");
        account.password = QStringLiteral("secret");
        return scan.start(account, options);
    }
    HeaderScan::Result result() const
    {
        return finished.first().first().value<HeaderScan::Result>();
    }
};

bool anyDele(const ScriptedServer &server)
{
    for (const QByteArray &c : server.commands()) {
        if (c.startsWith("DELE"))
            return true;
    }
    return false;
}

} // namespace

class TestHeaderScan : public QObject
{
    Q_OBJECT

private slots:
    void which_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<bool>("listSizes");
        QTest::addColumn<int>("number");
        QTest::addColumn<QList<int>>("read");
        QTest::addColumn<int>("outcome");
        QTest::newRow("all") << int(HeaderScan::Which::All) << false << 0 << QList<int>{1, 2, 3}
                             << int(HeaderScan::Outcome::Done);
        QTest::newRow("listed") << int(HeaderScan::Which::Listed) << true << 0
                                << QList<int>{1, 2, 3} << int(HeaderScan::Outcome::Done);
        QTest::newRow("one") << int(HeaderScan::Which::One) << false << 2 << QList<int>{2}
                             << int(HeaderScan::Outcome::Done);
        QTest::newRow("beyond the count")
            << int(HeaderScan::Which::One) << false << 4 << QList<int>{}
            << int(HeaderScan::Outcome::NoSuchMessage);
    }
    // The headers asked for, in order; message 2's refused header is reported with why and the
    // scan goes on; QUIT ends every scan, a number beyond the count included.
    void which()
    {
        QFETCH(int, which);
        QFETCH(bool, listSizes);
        QFETCH(int, number);
        QFETCH(QList<int>, read);
        QFETCH(int, outcome);
        ScriptedServer server;
        server.setMailbox(Mailbox);
        server.on("TOP 2 0", ScriptedServer::err("gone"));
        QVERIFY(server.listen());
        Scan s;
        HeaderScan::Options options;
        options.steps.statusTexts = false;
        options.listSizes = listSizes;
        options.which = HeaderScan::Which(which);
        options.number = number;
        QVERIFY(s.start(server, options));
        QVERIFY(!s.scan.start(CleanAccount(), options)); // one scan at a time
        QVERIFY(s.finished.wait(10000));
        QCOMPARE(int(s.result().outcome), outcome);
        QCOMPARE(s.result().messageCount, 3);
        QCOMPARE(s.numbers, read);
        QCOMPARE(s.problems.size(), read.contains(2) ? 1 : 0);
        QCOMPARE(s.result().sizes.size(), listSizes ? 3 : 0);
        QVERIFY(s.result().quitAccepted);
        QVERIFY(server.commands().contains("QUIT"));
        QVERIFY(!anyDele(server));
        QCOMPARE(server.remaining(), Mailbox);
    }

    // Stop while a header is on its way: the connection closes without QUIT.
    void stopBeforeQuit()
    {
        ScriptedServer server;
        server.setMailbox(Mailbox);
        server.on("TOP 2 0", ScriptedServer::stall());
        QVERIFY(server.listen());
        Scan s;
        HeaderScan::Options options;
        options.steps.statusTexts = false;
        QObject::connect(&s.scan, &HeaderScan::header, [&](int n) {
            if (n == 1)
                QTimer::singleShot(0, &s.scan, [&] { s.scan.stop(); });
        });
        QVERIFY(s.start(server, options));
        QVERIFY(s.finished.wait(10000));
        QCOMPARE(s.result().outcome, HeaderScan::Outcome::Stopped);
        QCOMPARE(s.numbers, QList<int>{1});
        QVERIFY(!server.commands().contains("QUIT"));
        QVERIFY(!anyDele(server));
    }

    // Stop while QUIT's answer drips in: the scan is complete, so it ends Done, within the
    // deadline given, whatever the server still sends.
    void stopDuringQuit()
    {
        ScriptedServer server;
        server.setMailbox(Mailbox);
        server.on("QUIT", ScriptedServer::drip("+OK " + QByteArray(1000, 'x') + "\r\n", 200));
        QVERIFY(server.listen());
        Scan s;
        HeaderScan::Options options;
        options.steps.statusTexts = false;
        options.quitDeadlineMs = 300;
        QVERIFY(s.start(server, options));
        QVERIFY(QTest::qWaitFor([&] { return server.commands().contains("QUIT"); }, 10000));
        s.scan.stop();
        QVERIFY(s.finished.wait(10000));
        QCOMPARE(s.result().outcome, HeaderScan::Outcome::Done);
        QVERIFY(!s.result().quitAccepted);
        QCOMPARE(s.numbers, (QList<int>{1, 2, 3}));
        QCOMPARE(server.committedQuits(), 0);
    }
};

QTEST_MAIN(TestHeaderScan)
#include "tst_headerscan.moc"
