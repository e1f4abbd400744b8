/*
 * Runs one complete POP3 session against a target and times it from before the connect to the
 * reply to QUIT. runYardstick() sends the commands in batches, while Conversation cuts the
 * incoming stream into lines. Nothing ties a reply to its command except order, so each batch must
 * be followed by reading exactly the replies it causes, or later lines are taken for the wrong
 * command. The caller's isSpam decides from each header block which messages get a DELE.
 */
#include "yardstick.h"

#include <QElapsedTimer>
#include <QFile>
#include <QSslConfiguration>
#include <QSslSocket>

namespace {

constexpr int WaitMs = 120000;

class Conversation
{
public:
    explicit Conversation(QSslSocket &socket) : m_socket(socket) {}

    // The next line with its CR LF, or a null array when the connection ended.
    QByteArray line()
    {
        for (;;) {
            const qsizetype nl = m_buffer.indexOf('\n', m_pos);
            if (nl >= 0) {
                QByteArray l = m_buffer.mid(m_pos, nl + 1 - m_pos);
                m_pos = nl + 1;
                // Consumed bytes are dropped only once they pass 1 MiB, so that a long run of
                // short lines does not shift the buffer for each one.
                if (m_pos > (1 << 20)) {
                    m_buffer.remove(0, m_pos);
                    m_pos = 0;
                }
                return l;
            }
            if (!m_socket.waitForReadyRead(WaitMs))
                return {};
            m_buffer += m_socket.readAll();
        }
    }
    bool write(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        while (m_socket.bytesToWrite() > 0) {
            if (!m_socket.waitForBytesWritten(WaitMs))
                return false;
        }
        return true;
    }

private:
    QSslSocket &m_socket;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
};

} // namespace

YardstickResult runYardstick(const YardstickTarget &target,
                             const std::function<bool(const QByteArray &header)> &isSpam)
{
    YardstickResult result;
    QElapsedTimer clock;
    clock.start();
    QSslSocket socket;
    if (target.tls) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // This replaces the default CA list, so a server certificate must chain to caFile even
        // where the system store would accept it.
        config.setCaCertificates(QSslCertificate::fromPath(target.caFile));
        socket.setSslConfiguration(config);
        socket.connectToHostEncrypted(target.host, target.port);
        if (!socket.waitForEncrypted(WaitMs)) {
            result.error = QStringLiteral("TLS: ") + socket.errorString();
            return result;
        }
    } else {
        socket.connectToHost(target.host, target.port);
        if (!socket.waitForConnected(WaitMs)) {
            result.error = socket.errorString();
            return result;
        }
    }
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Conversation pop3(socket);
    auto fail = [&](const QString &why) {
        result.error = why;
        return result;
    };
    if (!pop3.line().startsWith("+OK"))
        return fail(QStringLiteral("no greeting"));
    pop3.write("USER " + target.user.toUtf8() + "\r\nPASS " + target.password.toUtf8() +
               "\r\nSTAT\r\n");
    // Each call takes one line: first the reply to USER, then the one to PASS.
    if (!pop3.line().startsWith("+OK") || !pop3.line().startsWith("+OK"))
        return fail(QStringLiteral("login refused"));
    const QByteArray stat = pop3.line();
    if (!stat.startsWith("+OK "))
        return fail(QStringLiteral("STAT refused"));
    // "+OK 3 1200" leaves "3 1200", whose first word gives 3 messages.
    result.messages = stat.mid(4).split(' ').value(0).toInt();

    QByteArray tops;
    for (int i = 1; i <= result.messages; ++i)
        tops += "TOP " + QByteArray::number(i) + " 0\r\n";
    pop3.write(tops);
    QList<int> spam;
    for (int i = 1; i <= result.messages; ++i) {
        if (!pop3.line().startsWith("+OK"))
            return fail(QStringLiteral("TOP %1 refused").arg(i));
        QByteArray header;
        for (;;) {
            const QByteArray l = pop3.line();
            if (l.isNull())
                return fail(QStringLiteral("connection lost in TOP %1").arg(i));
            if (l == ".\r\n")
                break;
            header += l;
        }
        if (isSpam(header))
            spam << i;
    }
    QByteArray deles;
    if (!target.dryRun) {
        for (const int i : spam)
            deles += "DELE " + QByteArray::number(i) + "\r\n";
    }
    pop3.write(deles + "QUIT\r\n");
    int deleted = 0;
    // A dry run sent no DELE, so reading replies here would swallow the one to QUIT.
    for (qsizetype k = 0; k < (target.dryRun ? 0 : spam.size()); ++k)
        deleted += pop3.line().startsWith("+OK") ? 1 : 0;
    if (!pop3.line().startsWith("+OK"))
        return fail(QStringLiteral("QUIT refused"));
    // POP3 servers remove marked messages only at QUIT, so the count stays 0 on any failure before
    // this.
    result.deleted = deleted;
    result.wallMs = clock.elapsed();
    result.ok = true;
    return result;
}
