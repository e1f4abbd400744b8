/*
 * Holds a blocking POP3 conversation over one socket, with received but unread bytes kept in a
 * buffer between calls. line() cuts one CRLF-ended line off that buffer, and body() and
 * readReply() build whole replies from such lines. Replies don't name their command, so they must
 * be read in the order the commands were sent.
 */
#include "rawpop3.h"

RawPop3::RawPop3(const QString &host, quint16 port) : owned(new QTcpSocket), s(owned.get())
{
    s->connectToHost(host, port);
    s->waitForConnected(10000);
}

QByteArray RawPop3::line(int timeoutMs)
{
    while (!buffer.contains("\r\n")) {
        // The timeout bounds each wait for more bytes, not the whole line.
        if (!s->waitForReadyRead(timeoutMs))
            return QByteArray("<no reply: ") + s->errorString().toUtf8() + ">";
        buffer += s->readAll();
    }
    const int end = int(buffer.indexOf("\r\n")) + 2;
    const QByteArray l = buffer.left(end);
    buffer.remove(0, end);
    return l;
}

QByteArray RawPop3::body()
{
    QByteArray out;
    while (true) {
        const QByteArray l = line();
        if (l.startsWith("<no reply"))
            return out + l;
        out += l;
        if (l == ".\r\n")
            return out;
    }
}

QByteArray RawPop3::command(const QByteArray &cmd)
{
    s->write(cmd + "\r\n");
    return line();
}

QByteArray RawPop3::reply(const QByteArray &cmd)
{
    s->write(cmd + "\r\n");
    return readReply(cmd);
}

QList<QByteArray> RawPop3::batch(const QList<QByteArray> &commands)
{
    QByteArray wire;
    for (const QByteArray &c : commands)
        wire += c + "\r\n";
    s->write(wire);
    QList<QByteArray> replies;
    for (const QByteArray &c : commands)
        replies.append(readReply(c));
    return replies;
}

QByteArray RawPop3::readReply(const QByteArray &cmd)
{
    const QByteArray status = line();
    const QList<QByteArray> words = cmd.split(' ');
    // "LIST" is read up to the dot line, "LIST 2" only as a status line. Verbs must be in upper
    // case to match.
    const bool multi = words[0] == "TOP" || words[0] == "RETR" || words[0] == "CAPA" ||
                       ((words[0] == "LIST" || words[0] == "UIDL") && words.size() == 1);
    return multi && status.startsWith("+OK") ? status + body() : status;
}
