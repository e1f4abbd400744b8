// SASL responses byte for byte, the error challenge's status, and the LOGIN-DELAY table.
#include "pop3/sasl.h"

#include <QTest>

// Checks the SASL helpers and the login-delay table against fixed inputs, with no server involved.
// QTest first calls the slot ending in _data, then runs its partner once for each row added there.
// QFETCH reads the columns back by name, so names and types must agree in both slots.
// loginDelayWait has no table: it feeds times into one LoginDelays object, and its steps depend on
// their order.
class TestSasl : public QObject
{
    Q_OBJECT
private slots:
    void responses_data();
    void responses();
    void offered_data();
    void offered();
    void errorStatus_data();
    void errorStatus();
    void loginDelayCapability_data();
    void loginDelayCapability();
    void loginDelayWait();
};

void TestSasl::responses_data()
{
    QTest::addColumn<QByteArray>("mechanism");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<QByteArray>("secret");
    QTest::addColumn<QByteArray>("decoded");
    // The length is given because the value begins with a NUL, where a plain C string would end.
    // It is 1 + 5 + 1 + 4 = 11: NUL, "alice", NUL, "pw 1".
    QTest::newRow("plain") << QByteArray("PLAIN") << QByteArray("alice") << QByteArray("pw 1")
                           << QByteArray("\0alice\0pw 1", 11);
    // The literal is split after \x01 because a hex escape takes every hex digit that follows.
    // Joined to "auth", it would swallow the "a" and become \x1a.
    QTest::newRow("xoauth2") << QByteArray("XOAUTH2") << QByteArray("a@example.com")
                             << QByteArray("tok.1")
                             << QByteArray("user=a@example.com\x01"
                                           "auth=Bearer tok.1\x01\x01");
    QTest::newRow("oauthbearer") << QByteArray("OAUTHBEARER") << QByteArray("a@example.com")
                                 << QByteArray("tok.1")
                                 << QByteArray("n,a=a@example.com,\x01"
                                               "auth=Bearer tok.1\x01\x01");
    // RFC 5801's escapes for the GS2 header.
    QTest::newRow("oauthbearer escapes")
        << QByteArray("OAUTHBEARER") << QByteArray("a,b=c") << QByteArray("t")
        << QByteArray("n,a=a=2Cb=3Dc,\x01"
                      "auth=Bearer t\x01\x01");
}

void TestSasl::responses()
{
    QFETCH(QByteArray, mechanism);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, secret);
    QFETCH(QByteArray, decoded);
    // Any mechanism other than the first two falls through to OAUTHBEARER, so a new row for
    // another mechanism needs its own branch here.
    const QByteArray b64 = mechanism == "PLAIN"     ? Sasl::plainResponse(user, secret)
                           : mechanism == "XOAUTH2" ? Sasl::xoauth2Response(user, secret)
                                                    : Sasl::oauthBearerResponse(user, secret);
    QCOMPARE(QByteArray::fromBase64(b64), decoded);
    // fromBase64 skips characters outside the alphabet by default, so the comparison above would
    // pass with stray line breaks. This one fixes the encoded bytes themselves, padding included.
    QCOMPARE(b64, decoded.toBase64());
}

void TestSasl::offered_data()
{
    QTest::addColumn<QList<QByteArray>>("capa");
    QTest::addColumn<QList<QByteArray>>("mechanisms");
    QTest::newRow("gmail") << QList<QByteArray>{"USER", "SASL PLAIN XOAUTH2 OAUTHBEARER",
                                                "LOGIN-DELAY 300"}
                           << QList<QByteArray>{"PLAIN", "XOAUTH2", "OAUTHBEARER"};
    // The name is matched without case, runs of blanks and tabs separate mechanisms, and the
    // result is in capitals.
    QTest::newRow("lower case, blanks")
        << QList<QByteArray>{"sasl  plain\txoauth2 "} << QList<QByteArray>{"PLAIN", "XOAUTH2"};
    QTest::newRow("none") << QList<QByteArray>{"USER", "TOP"} << QList<QByteArray>{};
    QTest::newRow("SASL-IR is not SASL")
        << QList<QByteArray>{"SASL-IR PLAIN"} << QList<QByteArray>{};
}

void TestSasl::offered()
{
    QFETCH(QList<QByteArray>, capa);
    QFETCH(QList<QByteArray>, mechanisms);
    QCOMPARE(Sasl::offeredMechanisms(capa), mechanisms);
}

void TestSasl::errorStatus_data()
{
    QTest::addColumn<QByteArray>("challenge");
    QTest::addColumn<QByteArray>("status");
    QTest::newRow("xoauth2")
        << QByteArray(R"({"status":"401","schemes":"bearer","scope":"mail"})").toBase64()
        << QByteArray("401");
    QTest::newRow("oauthbearer") << QByteArray(R"({"status":"invalid_token"})").toBase64()
                                 << QByteArray("invalid_token");
    // A JSON number must come back as its digits, not as an empty status.
    QTest::newRow("number") << QByteArray(R"({"status":400})").toBase64() << QByteArray("400");
    QTest::newRow("not json") << QByteArray("garbage").toBase64() << QByteArray();
    QTest::newRow("empty") << QByteArray() << QByteArray();
}

void TestSasl::errorStatus()
{
    QFETCH(QByteArray, challenge);
    QFETCH(QByteArray, status);
    QCOMPARE(Sasl::errorStatus(challenge), status);
}

void TestSasl::loginDelayCapability_data()
{
    QTest::addColumn<QList<QByteArray>>("capa");
    QTest::addColumn<int>("seconds");
    QTest::newRow("gmail") << QList<QByteArray>{"USER", "LOGIN-DELAY 300"} << 300;
    // Only the number after the name counts; the word behind it is ignored.
    QTest::newRow("per user") << QList<QByteArray>{"login-delay 900 USER"} << 900;
    QTest::newRow("none") << QList<QByteArray>{"USER"} << 0;
    QTest::newRow("not a number") << QList<QByteArray>{"LOGIN-DELAY soon"} << 0;
    // The cap is 24 * 3600 = 86400 seconds.
    QTest::newRow("capped at a day") << QList<QByteArray>{"LOGIN-DELAY 99999999"} << 86400;
}

void TestSasl::loginDelayCapability()
{
    QFETCH(QList<QByteArray>, capa);
    QFETCH(int, seconds);
    QCOMPARE(LoginDelays::fromCapabilities(capa), seconds);
}

void TestSasl::loginDelayWait()
{
    LoginDelays d;
    QCOMPARE(d.waitMs("a", 1000), 0);
    d.loggedIn("a", 1000, 300);
    QCOMPARE(d.waitMs("a", 1000), 300000);
    // The login at 1000 ms with 300 s blocks until 1000 + 300000 = 301000, so 301000 - 200999 =
    // 100001 ms remain.
    QCOMPARE(d.waitMs("a", 200999), 100001);
    QCOMPARE(d.waitMs("a", 301000), 0);
    QCOMPARE(d.waitMs("b", 2000), 0);
    // A login with delay 0 replaces the earlier one; under the old delay the wait at 5000 would be
    // 296000 ms.
    d.loggedIn("a", 5000, 0);
    QCOMPARE(d.waitMs("a", 5000), 0);
}

QTEST_GUILESS_MAIN(TestSasl)
#include "tst_sasl.moc"
