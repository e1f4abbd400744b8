#pragma once

#include <QByteArray>
#include <QString>

#include <deque>

// Frames POP3 replies (RFC 1939 section 3) from bytes: no socket, no timers, no signals, so the
// framing rules are tested and fuzzed on their own. The engine feeds it what the socket reads
// and tells it, command by command, which reply shape is due.
//
// Strict rules; breaking one is an error after which the framer takes nothing more (the
// connection must end without QUIT, since which command a later line answers is unknown):
//  - a status line is "+OK" or "-ERR" in any case, followed by a blank or the end of the line;
//  - a status line is at most StatusLineLimit bytes;
//  - bytes while no reply is due (also bytes behind the last reply due) are out of order;
//  - one reply reads at most ReplyReadLimit bytes, so an endless reply ends.
// A multi-line success reply ends at the line "."; CR LF and a bare LF both end a line.
//
// A reply that breaks a bound of its own (a body line over BodyLineLimit, a body over the
// expected byte bound) is still read to its end, so the replies behind it stay in step; it comes
// out with overBounds set and no body.
class Pop3Framer
{
public:
    static constexpr int StatusLineLimit = 8 * 1024;
    static constexpr int BodyLineLimit = 64 * 1024;
    static constexpr qint64 ReplyReadLimit = 64 * 1024 * 1024;

    // A header block that no empty line ended (body as Reply::body: from the status line's LF,
    // dot-stuffed, without the "." line): its lines up to the first that is neither a header
    // field ("Name:") nor a continuation of one, so body text a server sent on never decides.
    static QByteArray headerFieldLines(const QByteArray &body);

    enum class Shape
    {
        SingleLine,
        MultiLine
    };
    struct Expect
    {
        Shape shape = Shape::SingleLine;
        qint64 maxBody = 1024 * 1024; // body bytes kept; more: overBounds
        // For "TOP n 0": keep only the header block, the lines up to and including the first
        // empty line; lines after it are read and dropped (the terminating "." is kept).
        bool headerOnly = false;
        // AUTH (RFC 5034): a continuation "+" or "+ text" is also an answer here.
        bool saslContinuation = false;
    };
    enum class Status
    {
        Ok,
        Err,
        Continue, // "+" alone or "+ text": a SASL prompt or challenge
        Invalid
    };
    struct Reply
    {
        bool ok = false;
        QByteArray status; // the status line without its line end
        QByteArray text;   // what follows "+OK" / "-ERR", trimmed
        // A multi-line success reply: from the LF that ends the status line up to and including
        // the terminating "." line, as received (still dot-stuffed). Empty otherwise.
        QByteArray body;
        bool continuation = false; // a SASL "+" line; text holds what follows it
        bool overBounds = false;
        QString boundBroken; // which bound, in the program's words
    };
    enum class Result
    {
        NeedMore,
        Reply,
        Error
    };

    static Status classify(const QByteArray &statusLine);
    static QByteArray statusText(const QByteArray &statusLine);

    // A reply of this shape is due after those already due.
    void expect(const Expect &expect);
    void feed(const QByteArray &bytes);
    // Frames the next reply when it is complete. After Error, always Error.
    Result next(Reply *out);

    int due() const { return int(m_due.size()); }
    qsizetype buffered() const { return m_in.size() - m_pos; }
    bool inReply() const { return m_inBody || (m_pos < m_in.size()); }
    bool failed() const { return m_failed; }
    QString errorMessage() const { return m_error; }
    QByteArray errorServerText() const { return m_errorText; }
    // Forgets everything: for a new connection, or the start of TLS.
    void clear();

private:
    Result fail(const QString &message, const QByteArray &server);
    Result outOfOrder();
    void compact();

    std::deque<Expect> m_due;
    QByteArray m_in;
    qsizetype m_pos = 0;      // start of the line being framed
    qsizetype m_scanFrom = 0; // where the search for its LF goes on
    bool m_inBody = false;
    bool m_skippingLine = false; // a body line over the bound: dropped up to its LF
    bool m_afterHeader = false;  // headerOnly: the empty line has passed
    qint64 m_replyBytes = 0;
    Reply m_current;
    bool m_failed = false;
    QString m_error;
    QByteArray m_errorText;
};
