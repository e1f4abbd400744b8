// The clean by size for a stored account that signs in with OAuth2, against Dovecot checking the
// tokens at the loopback authorization server: both halves sign in with the fresh token, the
// session window lists and deletes at the limit with a copy kept; a token the server no longer
// takes at the session's connection ends with the sign-in failure and nothing deleted. The
// token never shows in the activity log or a status text.
#include "accountsteps.h"
#include "dovecotfixture.h"
#include "oauthtestserver.h"
#include "secretsteps.h"
#include "sizedmessage.h"
#include "windowfixture.h"

#include "deleted/deletedstore.h"
#include "deleted/messagetext.h"
#include "gui/sizecleansessiondialog.h"
#include "oauth/accountsignin.h"
#include "oauth/browsersignin.h"
#include "oauth/tokenstore.h"
#include "pop3/sasl.h"
#include "settings/accounts.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

namespace {

QByteArray fetch(const QUrl &url)
{
    QNetworkAccessManager net;
    QNetworkRequest r(url);
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply *reply = net.get(r);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const QByteArray location = reply->rawHeader("Location");
    delete reply;
    return location;
}

// The browser: the authorization address, then the redirect to the program's listener.
void playBrowser(const QUrl &authorization)
{
    const QByteArray back = fetch(authorization);
    if (!back.isEmpty())
        fetch(QUrl::fromEncoded(back));
}

QByteArray messageOfSize(const QByteArray &from, const QByteArray &subject, qint64 octets)
{
    return sizedMessage("From: " + from + "\r\nSubject: " + subject + "\r\n\r\n", octets);
}

} // namespace

class TestSizeCleanToken : public QObject
{
    Q_OBJECT

    OAuthTestServer m_auth;
    std::unique_ptr<DovecotFixture> m_dovecot;
    int m_users = 0;

private slots:
    void initTestCase()
    {
        QVERIFY(m_auth.listen());
        // Tokens as long as real ones: the masking is not helped by a short one.
        m_auth.setAccessTokenLength(2000);
        DovecotFixture::Options options;
        options.oauth2IntrospectionUrl = m_auth.introspectionUrl().toEncoded();
        m_dovecot = std::make_unique<DovecotFixture>(options);
        // Users exist before the server starts (the passwd-file is read once).
        for (int i = 1; i <= 4; ++i)
            QVERIFY(m_dovecot->addUser(QStringLiteral("tok%1").arg(i), "not the token"));
        QString error;
        QVERIFY2(m_dovecot->start(&error), qPrintable(error));
    }

    void tokenAccount_data()
    {
        QTest::addColumn<QByteArray>("mechanism");
        QTest::addColumn<bool>("expireAtSession");
        QTest::addColumn<QString>("tokenStatus");
        QTest::newRow("xoauth2") << QByteArray("XOAUTH2") << false << QString();
        QTest::newRow("oauthbearer") << QByteArray("OAUTHBEARER") << false << QString();
        QTest::newRow("xoauth2 expired") << QByteArray("XOAUTH2") << true << "401";
        QTest::newRow("oauthbearer expired")
            << QByteArray("OAUTHBEARER") << true << "invalid_token";
    }
    void tokenAccount()
    {
        QFETCH(QByteArray, mechanism);
        QFETCH(bool, expireAtSession);
        QFETCH(QString, tokenStatus);

        const QString user = QStringLiteral("tok%1").arg(++m_users);
        const QList<QByteArray> mailbox{messageOfSize("Ann <ann@example.org>", "Big", 102400),
                                        messageOfSize("Bob <bob@example.org>", "Small", 2000)};
        for (const QByteArray &m : mailbox)
            QVERIFY(m_dovecot->addMessage(user, m));
        const QString host = QStringLiteral("127.0.0.1:%1").arg(m_dovecot->port());

        WindowFixture f;
        TokenStore::setSecretServiceEnabled(false);
        MainWindow *w = f.w;
        SizeCleanSessionDialog *session = f.windows->sessionDialog();
        QVERIFY(session);
        ui(session).stepTimer()->setInterval(5);
        ui(session).buildTimer()->setInterval(30);
        ui(session).autoDeleteTimer()->setInterval(5);

        saveAccountNow("Mail", {host, user, {}}, w->machineKey());
        AccountSignIn s;
        s.method = SignInMethod::OAuth2;
        s.authorizeUrl = m_auth.authorizeUrl().toString();
        s.tokenUrl = m_auth.tokenUrl().toString();
        s.clientId = QStringLiteral("quellmail-test-client");
        s.scope = QStringLiteral("mail");
        s.mechanism = mechanism;
        AccountSignIns::save("Mail", s);
        m_auth.setBrowserUser(user);
        {
            BrowserSignIn first(AccountSignIns::endpoints(s), [](const QUrl &u) {
                QTimer::singleShot(0, [u] { playBrowser(u); });
                return true;
            });
            QEventLoop loop;
            bool signedIn = false;
            connect(&first, &BrowserSignIn::finished, &loop, [&](const OAuthTokens &t) {
                saveTokenNow("Mail", t.refreshToken, w->machineKey());
                signedIn = true;
                loop.quit();
            });
            connect(&first, &BrowserSignIn::failed, &loop, &QEventLoop::quit);
            first.start();
            loop.exec();
            QVERIFY(signedIn);
        }
        w->rememberTrustedCertificate(host, m_dovecot->certificateSha256());
        ui(w).accountNameEdit()->setText("Mail");
        w->loadAccount("Mail");
        QCOMPARE(ui(w).passwordEdit()->text(), QString());
        ui(w).sizeLimitEdit()->setText(QStringLiteral("0100"));
        ui(w).autoDeleteLargeBox()->setChecked(true);

        QStringList statuses;
        connect(session, &SizeCleanSessionDialog::statusTextChanged,
                [&](const QString &t) { statuses << t; });
        // The token the first half refreshed stops working just before the session's own
        // connection is made.
        bool expired = false;
        connect(session->session(), &SizeCleanSession::statusText, [&](const QString &t) {
            if (expireAtSession && !expired && t == QLatin1String("Wait a moment, please...")) {
                m_auth.expireAccessTokens();
                expired = true;
            }
        });
        QStringList log;
        QStringList shownCaptions;
        QList<QByteArray> firstHalf;
        QTimer watch;
        QElapsedTimer clock;
        clock.start();
        connect(&watch, &QTimer::timeout, [&] {
            if (!session->isVisible())
                return;
            if (firstHalf.isEmpty()) {
                for (const SizeCleanMessage &m : session->messages())
                    firstHalf << m.from;
            }
            const QAbstractItemModel *model = ui(session).messageList()->model();
            const bool refused = statuses.join('\n').contains("Unauthorized access...");
            const bool done = expireAtSession ? refused
                                              : model->rowCount() == 1 &&
                                                    !ui(session).autoDeleteTimer()->isActive() &&
                                                    statuses.contains("Message 1 deleted");
            if ((done && !session->session()->requestClient()->busy()) || clock.elapsed() > 20000) {
                for (int i = 0; i < model->rowCount(); ++i)
                    shownCaptions << model->index(i, 0).data().toString();
                log = session->session()->activityLog();
                session->close();
            }
        });
        watch.start(5);
        QVERIFY(f.clickCleanBySize()); // ends once its session has ended
        watch.stop();

        // The first half read both headers with the token.
        QCOMPARE(firstHalf,
                 (QList<QByteArray>{"From: Ann <ann@example.org>", "From: Bob <bob@example.org>"}));
        QCOMPARE(w->statusText(), QStringLiteral("You have 0 new msg(s) of 2"));
        QCOMPARE(expired, expireAtSession);

        // No token, plain or in its SASL response, in any line shown.
        const QByteArray token = m_auth.lastAccessToken().toLatin1();
        QVERIFY(token.size() >= 2000);
        const QByteArray response = mechanism == "XOAUTH2"
                                        ? Sasl::xoauth2Response(user.toLatin1(), token)
                                        : Sasl::oauthBearerResponse(user.toLatin1(), token);
        const QByteArray shown =
            (log + statuses + QStringList{w->statusText(), session->statusText()})
                .join('\n')
                .toLatin1();
        QVERIFY(!shown.contains(token));
        // Display lines are capped: a piece from the token's part of the response.
        QVERIFY(!shown.contains(response.mid(64, 64)));
        QVERIFY(!shown.contains(token.left(40)));

        // The session signed in with the token's mechanism, as AUTH and a masked response.
        QVERIFY2(log.contains("> AUTH " + QString::fromLatin1(mechanism) + " ****"),
                 qPrintable(log.join('\n')));
        QVERIFY(!log.filter(QRegularExpression("^> (USER|PASS)")).size());

        DeletedStore &store = *w->deletedStore();
        if (expireAtSession) {
            QVERIFY2(statuses.last().startsWith("Unauthorized access...") &&
                         statuses.last().contains("(token status: " + tokenStatus + ")"),
                     qPrintable(statuses.join('\n')));
            QVERIFY(!log.filter(QRegularExpression("^> (LIST|DELE|RETR)")).size());
            QVERIFY(!statuses.filter(QRegularExpression("deleted$")).size());
            QTest::qWait(100);
            QCOMPARE(m_dovecot->messages(user).size(), 2);
            QVERIFY(store.rows().isEmpty());
            return;
        }
        QCOMPARE(shownCaptions,
                 QStringList{"No. 2 Size 1 KB From: Bob <bob@example.org> Subject: Small"});
        QVERIFY(statuses.contains("You have 2 messages"));
        QTRY_COMPARE_WITH_TIMEOUT(m_dovecot->messages(user),
                                  QList<QByteArray>{DovecotFixture::storedForm(mailbox[1])}, 15000);
        // The copy before the deletion, as the server sent the message.
        QTRY_VERIFY_WITH_TIMEOUT(store.rows().size() == 1 &&
                                     store.rows().first().outcome == DeletedRow::Outcome::Deleted,
                                 15000);
        const DeletedRow row = store.rows().first();
        QCOMPARE(row.number, 1);
        QCOMPARE(row.flow, DeletionFlow::BySize);
        QCOMPARE(row.copy, DeletedRow::Copy::Whole);
        QByteArray bytes;
        QString error;
        QVERIFY(store.messageBytes(row, &bytes, &error));
        QCOMPARE(bytes, MessageText::toCrLf(DovecotFixture::storedForm(mailbox[0])));
        QVERIFY(f.answers.asked.isEmpty());
    }
};

QTEST_MAIN(TestSizeCleanToken)
#include "tst_sizecleantoken.moc"
