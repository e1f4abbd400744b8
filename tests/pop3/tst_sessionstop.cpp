#include "pop3/pop3session.h"
#include "scriptedserver.h"

#include <QTest>

#include <vector>

// Stop (quitWithin) on a session whose headers are read ahead, in a mailbox larger than a 16-bit
// count holds. The scripted server makes up its 70,000 messages as they are asked for, so no
// mailbox is filled.
class TestSessionStop : public QObject
{
    Q_OBJECT
private slots:
    void stopDropsEveryHeaderReadAhead_data();
    void stopDropsEveryHeaderReadAhead();
};

namespace {

constexpr int Total = 70000;

QByteArray header(int n)
{
    return "From: <sender" + QByteArray::number(n) + "@bulk.example>\r\nSubject: Message " +
           QByteArray::number(n) + "\r\n";
}

} // namespace

void TestSessionStop::stopDropsEveryHeaderReadAhead_data()
{
    QTest::addColumn<int>("first"); // the header asked for when Stop comes
    QTest::newRow("below 65,536") << 100;
    QTest::newRow("at 65,536") << 65536;
    QTest::newRow("past 65,536") << 65600;
    QTest::newRow("near the end, read-ahead cut by the count") << Total - 10;
}

// Stop right after a header is asked for, in the same turn: the headers read ahead behind it are
// still queued. Every one of them is dropped, whatever its number: none goes out, none is
// answered or judged, no DELE follows, and QUIT goes out behind the one header asked for
// (changed: a limit of 65,536 on the numbers dropped sent every header read ahead past it).
void TestSessionStop::stopDropsEveryHeaderReadAhead()
{
    QFETCH(int, first);
    ScriptedServer server;
    server.setMailbox({});
    server.setCapabilities({"USER", "TOP", "UIDL", "PIPELINING"});
    server.setHandler([](const QByteArray &command) -> std::optional<ScriptedServer::Reply> {
        if (command == "STAT")
            return ScriptedServer::ok(QByteArray::number(Total) + " " +
                                      QByteArray::number(qint64(Total) * 100));
        const QList<QByteArray> words = command.split(' ');
        if (words.size() == 3 && words[0] == "TOP" && words[2] == "0") {
            const int n = words[1].toInt();
            if (n >= 1 && n <= Total)
                return ScriptedServer::multi(header(n).split('\n'));
        }
        return std::nullopt;
    });
    QVERIFY(server.listen());

    Pop3Session session;
    MailAccount account;
    account.setHost(server.hostText());
    account.user = QStringLiteral("user");
    session.setAccount(account);
    session.setPassword(QStringLiteral("secret"));
    session.setTimeout(10000);
    const auto failedCall = [](const std::exception_ptr &) { QFAIL("the operation failed"); };
    bool opened = false;
    session.open([&] { opened = true; }, failedCall);
    QTRY_VERIFY_WITH_TIMEOUT(opened, 10000);
    bool loggedIn = false;
    session.login([&](bool ok) { loggedIn = ok; }, failedCall);
    QTRY_VERIFY_WITH_TIMEOUT(loggedIn, 10000);
    QVERIFY(session.pipelining());

    // From the count's answer on: the headers before `first` were judged before, the read of
    // `first` goes out with the ones read ahead behind it, and Stop follows at once.
    bool headerGiven = false;
    bool headerCancelled = false;
    bool stopped = false;
    bool accepted = false;
    session.countNewMessages(
        [&](int) {
            std::vector<bool> skip(size_t(Total) + 1, false);
            for (int i = 1; i < first; ++i)
                skip[size_t(i)] = true;
            session.skipHeaders(skip);
            session.retrieveHeader(
                first, [&](const QByteArray &) { headerGiven = true; },
                [&](const std::exception_ptr &e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const Pop3Error &error) {
                        headerCancelled = error.code == Pop3Error::Code::Cancelled;
                    } catch (...) {
                    }
                });
            session.quitWithin(5000, [&](bool ok) {
                stopped = true;
                accepted = ok;
            });
        },
        failedCall);
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 10000);
    QVERIFY(accepted);
    QCOMPARE(session.quitOutcome(), QuitOutcome::Committed);
    QVERIFY(!headerGiven);
    QVERIFY(headerCancelled);
    QStringList tops;
    for (const QByteArray &c : server.commands()) {
        QVERIFY2(!c.startsWith("DELE"), c.constData());
        if (c.startsWith("TOP "))
            tops << QString::fromLatin1(c);
    }
    QCOMPARE(tops, QStringList{QStringLiteral("TOP %1 0").arg(first)});
    QCOMPARE(server.commands().last(), QByteArray("QUIT"));
}

QTEST_GUILESS_MAIN(TestSessionStop)
#include "tst_sessionstop.moc"
