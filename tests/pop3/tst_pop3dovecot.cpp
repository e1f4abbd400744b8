/*
 * Drives a Pop3Client through login, header reads, deletions, TLS and pipelining, and checks the
 * outcome both in the client and in the server's mailbox. Each test row gets its own server,
 * started before it and destroyed after it. A test usually fills the mailbox first, which also
 * records the raw messages for later comparison, then points a client at the server. From there
 * the order is Connect, Login, CountNewMessages, the reads and deletions, and Quit. Quit matters
 * for the mailbox checks: deletions take effect only when the session ends with it.
 */
#include "dovecotfixture.h"
#include "logcapture.h"
#include "pop3client.h"

#include <QTest>

// Pop3Client against a real Dovecot POP3 server on loopback: what a user's server does.
namespace {

const QString kUser = QStringLiteral("alice");
// The space is deliberate test data: the wrong password in the login rows, "wonderland", differs
// from this one by nothing else.
const QString kPassword = QStringLiteral("wonder land");

// Builds a message that depends only on its number, so a second call with the same number gives
// the same bytes. The folded subject and the body lines starting with dots exercise header folding
// and POP3 dot-stuffing.
QByteArray message(int i)
{
    const QByteArray n = QByteArray::number(i);
    QByteArray m = "Return-Path: <s" + n + "@spam.example>\r\nFrom: Sender " + n + " <s" + n +
                   "@spam.example>\r\nTo: alice@localhost\r\nSubject: message " + n +
                   "\r\n\tfolded subject line\r\n";
    // Messages 3, 6, 9 and so on carry one header line of 3008 characters before its line end, so
    // long lines turn up among short ones.
    if (i % 3 == 0)
        m += "X-Long: " + QByteArray(3000, 'x') + "\r\n";
    m += "\r\nBody " + n + "\r\n.starts with a dot\r\n..two dots\r\n";
    return m;
}

} // namespace

class TestPop3Dovecot : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void login_data();
    void login();
    void statAndLast();
    void topOfEveryMessage();
    void deleThenQuitRemovesThose();
    void errorMidSessionKeepsEverything();
    void stopKeepsRequestedDeletions();
    void listAndUidl();
    void tls_data();
    void tls();
    void pipeliningOnAndOffAgree();

private:
    // Adds messages 1 to count to the server's mailbox and to m_messages.
    void addMessages(int count);
    void setUp(Pop3Client &client, const QString &host = {});
    std::unique_ptr<DovecotFixture> m_dovecot;
    // The messages as handed to the server, so message number i is at index i - 1. The tests pass
    // them through topReply, storedForm or wireSize before comparing, as the server's forms can
    // differ from these bytes.
    QList<QByteArray> m_messages;
};

// Qt Test runs this before each test function and each data row. The list of messages is cleared
// along with the new server so that the two match. pipeliningOnAndOffAgree also calls it directly
// to get a second fresh mailbox.
void TestPop3Dovecot::init()
{
    m_dovecot = std::make_unique<DovecotFixture>();
    QString error;
    QVERIFY2(m_dovecot->addUser(kUser, kPassword), "addUser");
    QVERIFY2(m_dovecot->start(&error), qPrintable(error));
    m_messages.clear();
}

void TestPop3Dovecot::cleanup()
{
    m_dovecot.reset();
}

// Numbering starts at 1 on every call, so a second call without a new server would repeat
// messages. A failed QVERIFY leaves only this helper, not the test that called it.
void TestPop3Dovecot::addMessages(int count)
{
    for (int i = 1; i <= count; ++i) {
        m_messages.append(message(i));
        QVERIFY(m_dovecot->addMessage(kUser, message(i)));
    }
}

// Must run before Connect. Without a host the client gets the plain port. The fixture's
// certificate is trusted as a CA even then, because the client upgrades that connection with STLS.
// Tests that need another user, password or trust set it after this call.
void TestPop3Dovecot::setUp(Pop3Client &client, const QString &host)
{
    client.Host = host.isEmpty() ? QStringLiteral("127.0.0.1:%1").arg(m_dovecot->port()) : host;
    client.UserId = kUser;
    client.Passwd = kPassword;
    TlsTrust trust;
    trust.caFile = m_dovecot->certificatePath();
    client.setTrust(trust);
    client.setTimeout(10000);
}

void TestPop3Dovecot::login_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<bool>("pipelined");
    QTest::newRow("good") << kUser << kPassword << true << true;
    QTest::newRow("bad password") << kUser << "wonderland" << false << true;
    QTest::newRow("unknown user") << "bob" << kPassword << false << true;
    // In lockstep the initial response goes on the AUTH line.
    QTest::newRow("good, lockstep") << kUser << kPassword << true << false;
    // The refusal has to look the same to the caller in both modes, so the wrong password is tried
    // in lockstep too.
    QTest::newRow("bad password, lockstep") << kUser << "wonderland" << false << false;
}

void TestPop3Dovecot::login()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, accepted);
    QFETCH(bool, pipelined);
    // With the debug log on: the conversation is in it, the password is not.
    LogCapture log(QStringLiteral("quellmail.*.debug=true"));
    Pop3Client client;
    setUp(client);
    client.setPipeliningAllowed(pipelined);
    client.UserId = user;
    client.Passwd = password;
    client.Connect();
    // Wrong credentials must not show up yet: the connection succeeds in every row, and only Login
    // tells them apart.
    QVERIFY2(!client.Failed, qPrintable(client.lastError().message));
    QVERIFY(client.encrypted()); // STLS offered and taken
    QCOMPARE(client.Login(), accepted);
    QCOMPARE(client.Failed, !accepted);
    QCOMPARE(client.Connected(), accepted);
    // A refused login closes the connection, and a command given after it throws instead of
    // returning a count.
    if (!accepted) {
        QCOMPARE(client.lastError().code, Pop3Error::Code::ServerError);
        QVERIFY_THROWS_EXCEPTION(Pop3Error, client.CountNewMessages());
    }
    client.Quit();
    const QByteArray all = log.text();
    QVERIFY2(all.contains("quellmail.pop3.wire: > STLS"), all.constData());
    // Pipelined, AUTH PLAIN and the masked credentials are two lines. In lockstep they share one
    // line, so the server has no reason to send a "+" continuation, and none may be in the log.
    if (pipelined)
        QVERIFY2(all.contains("quellmail.pop3.wire: > AUTH PLAIN\n") &&
                     all.contains("quellmail.pop3.wire: > ****\n"),
                 all.constData());
    else
        QVERIFY2(all.contains("quellmail.pop3.wire: > AUTH PLAIN ****\n") &&
                     !all.contains("quellmail.pop3.wire: < +\n") &&
                     !all.contains("quellmail.pop3.wire: < + "),
                 all.constData());
    QCOMPARE(all.contains("quellmail.pop3: Logged in at"), accepted);
    // The SASL PLAIN response is an empty identity, NUL, user, NUL, password, sent in base64.
    // Looking for the password alone would miss it in that encoded form, so both are checked.
    const QByteArray plain = QByteArray('\0' + user.toUtf8() + '\0' + password.toUtf8());
    QVERIFY2(!all.contains(password.toUtf8()), all.constData());
    QVERIFY(!all.contains(plain.toBase64()));
}

void TestPop3Dovecot::statAndLast()
{
    addMessages(3);
    Pop3Client client;
    setUp(client);
    client.Connect();
    QVERIFY(client.Login());
    // A refused LAST counts as no new messages and not as a failure: the session stays open and
    // MsgCount still holds the total.
    QCOMPARE(client.CountNewMessages(), 0); // Dovecot refuses LAST
    QCOMPARE(client.MsgCount, quint16(3));
    QVERIFY(!client.Failed);
    QVERIFY(client.Connected());
    client.Quit();
    QVERIFY(!client.Failed);
}

void TestPop3Dovecot::topOfEveryMessage()
{
    addMessages(7);
    Pop3Client client;
    setUp(client);
    client.Connect();
    QVERIFY(client.Login());
    client.CountNewMessages();
    QCOMPARE(client.MsgCount, quint16(7));
    // Seven messages take in two with the long header line, 3 and 6. RetrieveHeader puts a newline
    // in front of the server's TOP reply, which is asked for with no body lines.
    for (int i = 1; i <= 7; ++i)
        QCOMPARE(client.RetrieveHeader(quint16(i)),
                 "\n" + DovecotFixture::topReply(m_messages[i - 1], 0));
    client.Quit();
    QVERIFY(!client.Failed);
    QCOMPARE(m_dovecot->messages(kUser).size(), 7);
}

void TestPop3Dovecot::deleThenQuitRemovesThose()
{
    addMessages(5);
    Pop3Client client;
    setUp(client);
    client.Connect();
    QVERIFY(client.Login());
    client.CountNewMessages();
    // The deletions fall between header reads, so the later reads also show that message numbers
    // do not shift within a session.
    for (int i = 1; i <= 5; ++i) {
        client.RetrieveHeader(quint16(i));
        if (i == 2 || i == 4)
            client.DeleteMessage(quint16(i));
    }
    client.Quit();
    QVERIFY(!client.Failed);
    // Each deletion lowers MsgCount: 5 - 2 = 3.
    QCOMPARE(client.MsgCount, quint16(3));
    // Indexes 0, 2 and 4 are messages 1, 3 and 5, the ones not deleted.
    const QList<QByteArray> expected{DovecotFixture::storedForm(m_messages[0]),
                                     DovecotFixture::storedForm(m_messages[2]),
                                     DovecotFixture::storedForm(m_messages[4])};
    QCOMPARE(m_dovecot->messages(kUser), expected);
}

void TestPop3Dovecot::errorMidSessionKeepsEverything()
{
    addMessages(4);
    Pop3Client client;
    setUp(client);
    client.Connect();
    QVERIFY(client.Login());
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.DeleteMessage(1);
    client.DeleteMessage(2);
    // No such message: refused, and (changed with strict replies) only that message is lost to
    // the run; the connection goes on.
    QCOMPARE(client.RetrieveHeader(99), QByteArray());
    // An empty result alone would not say why; headerProblem holds the reason while Failed stays
    // false.
    QVERIFY(!client.headerProblem().isEmpty());
    QVERIFY(!client.Failed);
    QVERIFY(client.Connected());
    // The next read must get its own reply, not one left over from the refused request.
    QCOMPARE(client.RetrieveHeader(3), "\n" + DovecotFixture::topReply(m_messages[2], 0));
    client.Abort(); // an error of the run's own: without QUIT
    // Messages 1 and 2 were marked for deletion, but a session that ends without QUIT removes
    // nothing, so all 4 remain.
    QCOMPARE(m_dovecot->messages(kUser).size(), 4);

    // And a fresh session sees all of them.
    Pop3Client again;
    setUp(again);
    again.Connect();
    QVERIFY(again.Login());
    again.CountNewMessages();
    QCOMPARE(again.MsgCount, quint16(4));
    again.Quit();
}

void TestPop3Dovecot::stopKeepsRequestedDeletions()
{
    // Stop in the middle of a pipelined scan: QUIT after the replies still due.
    addMessages(20);
    Pop3Client client;
    setUp(client);
    client.Connect();
    QVERIFY(client.Login());
    // Without pipelining no replies would be outstanding at Quit, and the test would not cover its
    // case.
    QVERIFY(client.pipelining());
    client.CountNewMessages();
    client.RetrieveHeader(1);
    client.DeleteMessage(1);
    client.RetrieveHeader(2);
    client.DeleteMessage(2);
    client.Quit();
    QVERIFY(!client.Failed);
    // Both requested deletions are carried out and nothing else is: 20 - 2 = 18.
    QCOMPARE(m_dovecot->messages(kUser).size(), 18);
    QVERIFY(!m_dovecot->messages(kUser).contains(DovecotFixture::storedForm(m_messages[0])));
}

void TestPop3Dovecot::listAndUidl()
{
    addMessages(4);
    Pop3Client client;
    setUp(client);
    client.Connect();
    QVERIFY(client.Login());
    // The map is keyed by message number, starting at 1, and holds the size the server reports for
    // each message.
    const QMap<int, qint64> sizes = client.ListSizes();
    QCOMPARE(sizes.size(), 4);
    for (int i = 1; i <= 4; ++i)
        QCOMPARE(sizes.value(quint16(i)), DovecotFixture::wireSize(m_messages[i - 1]));
    const QMap<int, QByteArray> ids = client.UniqueIds();
    QCOMPARE(ids.size(), 4);
    // A set drops duplicates, so a size of 4 means that the four ids all differ.
    QCOMPARE(QSet<QByteArray>(ids.begin(), ids.end()).size(), 4);
    client.Quit();
    QVERIFY(!client.Failed);
}

void TestPop3Dovecot::tls_data()
{
    QTest::addColumn<bool>("implicit");
    QTest::addColumn<QString>("trustKind");
    QTest::addColumn<bool>("accepted");
    // Each kind of trust is tried with TLS from the first byte and with the STLS upgrade, and must
    // give the same verdict in both: eight rows in all.
    for (bool implicit : {true, false}) {
        const char *how = implicit ? "pop3s" : "STLS";
        QTest::addRow("%s, system CAs only", how) << implicit << "none" << false;
        QTest::addRow("%s, CA file", how) << implicit << "ca" << true;
        QTest::addRow("%s, pinned", how) << implicit << "pin" << true;
        QTest::addRow("%s, other pin", how) << implicit << "otherpin" << false;
    }
}

void TestPop3Dovecot::tls()
{
    QFETCH(bool, implicit);
    QFETCH(QString, trustKind);
    QFETCH(bool, accepted);
    addMessages(2);
    Pop3Client client;
    setUp(client,
          implicit ? QStringLiteral("pop3s://127.0.0.1:%1").arg(m_dovecot->tlsPort()) : QString());
    // Replaces the trust that setUp put in place. Without this the "none" rows would still have
    // the CA file and be accepted.
    TlsTrust trust;
    if (trustKind == QLatin1String("ca"))
        trust.caFile = m_dovecot->certificatePath();
    else if (trustKind == QLatin1String("pin"))
        trust.pinnedSha256 = m_dovecot->certificateSha256();
    else if (trustKind == QLatin1String("otherpin"))
        trust.pinnedSha256 = QByteArray(32, '\x5a');
    // Trust has to be set before Connect, as the certificate is judged during the handshake.
    client.setTrust(trust);
    client.Connect();
    QCOMPARE(!client.Failed, accepted);
    if (!accepted) {
        // A refused certificate comes back with the error, along with the TLS errors, so a caller
        // can show what was offered.
        const Pop3Error e = client.lastError();
        QCOMPARE(e.code, Pop3Error::Code::TlsFailed);
        QVERIFY(!e.sslErrors.isEmpty());
        QCOMPARE(e.peerCertificate, m_dovecot->certificate());
        QVERIFY(!e.message.isEmpty());
        QVERIFY(!client.Connected());
        QVERIFY_THROWS_EXCEPTION(Pop3Error, client.Login()); // the password is never sent
        return;
    }
    QVERIFY(client.encrypted());
    QVERIFY(client.Login());
    client.CountNewMessages();
    QCOMPARE(client.MsgCount, quint16(2));
    QCOMPARE(client.RetrieveHeader(2), "\n" + DovecotFixture::topReply(m_messages[1], 0));
    client.Quit();
    QVERIFY(!client.Failed);
}

void TestPop3Dovecot::pipeliningOnAndOffAgree()
{
    addMessages(40);
    QList<QList<QByteArray>> headers;
    QList<QList<QByteArray>> left;
    for (bool pipe : {true, false}) {
        // False in the first pass, as nothing has been recorded yet. The second pass needs a new
        // server, because the first one deleted messages from its mailbox.
        if (!left.isEmpty()) {
            // Same mailbox again for the second pass.
            m_dovecot.reset();
            init();
            m_messages.clear();
            addMessages(40);
        }
        Pop3Client client;
        setUp(client);
        client.setPipeliningAllowed(pipe);
        // A window of 8 is far smaller than the 40 messages, so the pipelined pass has to refill
        // it while deletions are mixed in.
        client.setReadAheadWindow(8);
        client.Connect();
        QVERIFY(client.Login());
        QCOMPARE(client.pipelining(), pipe);
        client.CountNewMessages();
        const int count = client.MsgCount; // deletions lower MsgCount, not the numbering
        QList<QByteArray> seen;
        for (int i = 1; i <= count; ++i) {
            seen.append(client.RetrieveHeader(quint16(i)));
            // The text is also a prefix of "message 10" to "message 19", which is how one test
            // picks 11 messages.
            if (seen.last().contains("Subject: message 1"))
                client.DeleteMessage(quint16(i)); // 1, 10..19
        }
        client.Quit();
        QVERIFY(!client.Failed);
        headers.append(seen);
        // Read only after Quit, when the deletions have reached the mailbox.
        left.append(m_dovecot->messages(kUser));
    }
    QCOMPARE(headers[0].size(), 40);
    // The headers must match byte for byte and in the same order, so the mode changes nothing a
    // caller can see.
    QCOMPARE(headers[1], headers[0]);
    QCOMPARE(left[1], left[0]);
    QCOMPARE(left[0].size(), 40 - 11);
}

QTEST_GUILESS_MAIN(TestPop3Dovecot)
#include "tst_pop3dovecot.moc"
