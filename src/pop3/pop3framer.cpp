/*
 * Turns received bytes into POP3 replies. A caller queues the shape of each due reply with
 * expect(), hands over bytes with feed(), and calls next() until it stops returning a reply.
 * next() walks the buffer line by line, reads each line by the front entry of the due queue, and
 * pops that entry when its reply is complete. A partly received body stays in the object between
 * calls, so bytes may be split anywhere. A failure latches until clear().
 */
#include "pop3framer.h"

namespace {

bool isBlankOrControl(char c)
{
    // Where char is signed, bytes from 0x80 up would compare as negative and be trimmed as blanks;
    // the cast keeps UTF-8 text whole.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
}

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
}

// The status marker at the start of the line, any case, and what may follow it.
bool startsWithMarker(const QByteArray &line, const char *marker, int length)
{
    if (line.size() < length)
        return false;
    for (int i = 0; i < length; ++i) {
        if (upper(line[i]) != marker[i])
            return false;
    }
    // "+OK" and "+OK ready" match, "+OKAY" does not. The size test above makes line[length] a
    // valid index here.
    return line.size() == length || line[length] == ' ' || line[length] == '\t';
}

} // namespace

Pop3Framer::Status Pop3Framer::classify(const QByteArray &statusLine)
{
    if (startsWithMarker(statusLine, "+OK", 3))
        return Status::Ok;
    if (startsWithMarker(statusLine, "-ERR", 4))
        return Status::Err;
    // A blank or the line end must follow the "+", so "+OKAY" is not taken for a prompt but ends
    // up Invalid.
    if (startsWithMarker(statusLine, "+", 1))
        return Status::Continue;
    return Status::Invalid;
}

QByteArray Pop3Framer::statusText(const QByteArray &statusLine)
{
    const Status s = classify(statusLine);
    if (s == Status::Invalid)
        return {};
    // Starts behind the marker: "-ERR  no such message " starts at 4 and yields "no such message";
    // a bare "+" yields an empty text.
    qsizetype b = s == Status::Ok ? 3 : s == Status::Continue ? 1 : 4;
    qsizetype e = statusLine.size();
    while (b < e && isBlankOrControl(statusLine[b]))
        ++b;
    while (e > b && isBlankOrControl(statusLine[e - 1]))
        --e;
    return statusLine.mid(b, e - b);
}

void Pop3Framer::expect(const Expect &expect)
{
    m_due.push_back(expect);
}

void Pop3Framer::feed(const QByteArray &bytes)
{
    // An empty read is ignored even when no reply is due, so it cannot fail the connection.
    if (bytes.isEmpty() || m_failed)
        return;
    // Judged on arrival: a command sent later cannot be what these bytes answer.
    if (m_due.empty()) {
        fail(QStringLiteral("The server sent data nobody asked for"), bytes.left(80));
        return;
    }
    m_in += bytes;
}

void Pop3Framer::clear()
{
    m_due.clear();
    m_in.clear();
    m_pos = m_scanFrom = 0;
    m_inBody = m_skippingLine = m_afterHeader = false;
    m_replyBytes = 0;
    m_current = Reply();
    // Nothing else resets this flag, so a failed framer is usable again only after clear().
    m_failed = false;
    m_error.clear();
    m_errorText.clear();
}

Pop3Framer::Result Pop3Framer::fail(const QString &message, const QByteArray &server)
{
    if (!m_failed) {
        m_failed = true;
        m_error = message;
        m_errorText = server;
    }
    m_in.clear();
    m_pos = m_scanFrom = 0;
    // This invalidates the reference next() holds to the front entry, so next() must return
    // straight after a failure.
    m_due.clear();
    m_current = Reply();
    return Result::Error;
}

// Bytes behind the last reply due: that reply may have answered nothing, so it is not given out.
Pop3Framer::Result Pop3Framer::outOfOrder()
{
    return fail(QStringLiteral("The server sent data nobody asked for"), m_in.mid(m_pos, 80));
}

void Pop3Framer::compact()
{
    if (m_pos > 0) {
        m_in.remove(0, m_pos);
        // The scan position is relative to the buffer start and has to move with it.
        m_scanFrom = std::max<qsizetype>(0, m_scanFrom - m_pos);
        m_pos = 0;
    }
}

Pop3Framer::Result Pop3Framer::next(Reply *out)
{
    if (m_failed)
        return Result::Error;
    for (;;) {
        if (m_pos >= m_in.size()) {
            m_in.clear();
            m_pos = m_scanFrom = 0;
            return Result::NeedMore;
        }
        // Must come before front(), which is undefined on an empty deque.
        if (m_due.empty())
            return outOfOrder();
        const Expect &due = m_due.front();
        // Resumes where the last search ended, so a long line arriving in small pieces is not
        // rescanned from its start each time.
        const qsizetype nl = m_in.indexOf('\n', std::max(m_pos, m_scanFrom));
        if (nl < 0) {
            const qsizetype have = m_in.size() - m_pos;
            if (m_skippingLine) {
                m_replyBytes += have;
                m_pos = m_in.size();
            } else if (!m_inBody && have > StatusLineLimit + 1) {
                // The + 1 leaves room for a CR whose LF has not come: 8193 bytes may still be a
                // line of 8192, 8194 cannot.
                return fail(QStringLiteral("The server sent a status line longer than %1 bytes")
                                .arg(StatusLineLimit),
                            m_in.mid(m_pos, 80));
            } else if (m_inBody && have > BodyLineLimit + 1) {
                // Past the header block lines are dropped whatever their length.
                if (!(due.headerOnly && m_afterHeader)) {
                    m_current.overBounds = true;
                    m_current.boundBroken =
                        QStringLiteral("a line longer than %1 bytes").arg(BodyLineLimit);
                    m_current.body.clear();
                }
                // From here the line's bytes are counted but not buffered, so a line without an LF
                // cannot grow m_in.
                m_skippingLine = true;
                m_replyBytes += have;
                m_pos = m_in.size();
            }
            if (m_replyBytes > ReplyReadLimit)
                return fail(QStringLiteral("The server sent a reply larger than %1 bytes")
                                .arg(ReplyReadLimit),
                            {});
            // compact() shortens m_in, so the scan position is taken from its size only
            // afterwards.
            compact();
            m_scanFrom = m_in.size();
            return Result::NeedMore;
        }
        const qsizetype next = nl + 1;
        const qsizetype lineBytes = next - m_pos;
        qsizetype contentLen = nl - m_pos;
        // "+OK\r\n" has lineBytes 5 and contentLen 3. For an empty line the length test avoids
        // reading a byte before its start.
        if (contentLen > 0 && m_in[nl - 1] == '\r')
            --contentLen;

        if (m_skippingLine) {
            // The rest of an over-long line: never a terminator.
            m_skippingLine = false;
            m_replyBytes += lineBytes;
            m_pos = m_scanFrom = next;
            continue;
        }

        if (!m_inBody) {
            if (contentLen > StatusLineLimit)
                return fail(QStringLiteral("The server sent a status line longer than %1 bytes")
                                .arg(StatusLineLimit),
                            m_in.mid(m_pos, 80));
            const QByteArray status = m_in.mid(m_pos, contentLen);
            m_pos = m_scanFrom = next;
            const Status s = classify(status);
            // A "+" line is an answer only where the expectation allows it; for other commands it
            // ends the framing.
            if (s == Status::Invalid || (s == Status::Continue && !due.saslContinuation))
                return fail(QStringLiteral("The server's reply is neither +OK nor -ERR"),
                            status.left(80));
            Reply r;
            r.ok = s == Status::Ok;
            r.continuation = s == Status::Continue;
            r.status = status;
            r.text = statusText(status);
            // "-ERR" and "+" lines have no body even when a multi-line reply was expected, so they
            // complete at once below.
            if (r.ok && due.shape == Shape::MultiLine) {
                m_inBody = true;
                m_afterHeader = false;
                m_replyBytes = lineBytes;
                m_current = r;
                m_current.body = "\n";
                continue;
            }
            // Popped before the test, so an empty queue means no further reply is due; the
            // reference due must not be used after this.
            m_due.pop_front();
            if (m_due.empty() && m_pos < m_in.size())
                return outOfOrder();
            *out = std::move(r);
            return Result::Reply;
        }

        m_replyBytes += lineBytes;
        if (m_replyBytes > ReplyReadLimit)
            return fail(
                QStringLiteral("The server sent a reply larger than %1 bytes").arg(ReplyReadLimit),
                {});
        // A text line "." arrives stuffed as "..", which has length 2 and does not end the body.
        const bool last = contentLen == 1 && m_in[m_pos] == '.';
        if (last) {
            // No empty line came, so "Subject: x", "hello", "." keeps only the Subject line; the
            // "." is appended afterwards.
            if (due.headerOnly && !m_afterHeader && !m_current.overBounds)
                m_current.body = headerFieldLines(m_current.body);
            if (!m_current.overBounds)
                m_current.body.append(m_in.constData() + m_pos, lineBytes);
            m_pos = m_scanFrom = next;
            m_inBody = false;
            m_due.pop_front();
            if (m_due.empty() && m_pos < m_in.size())
                return outOfOrder();
            *out = std::move(m_current);
            // A moved-from Reply has unspecified contents, so it is reset before the next body.
            m_current = Reply();
            return Result::Reply;
        }
        if (due.headerOnly && m_afterHeader) {
            // past the header block: read and dropped
        } else if (contentLen > BodyLineLimit) {
            m_current.overBounds = true;
            m_current.boundBroken =
                QStringLiteral("a line longer than %1 bytes").arg(BodyLineLimit);
            m_current.body.clear();
        } else if (!m_current.overBounds) {
            // The + 1 covers the LF the body starts with: with maxBody 10, a first line of 10
            // bytes, line end included, fits and one of 11 does not.
            if (m_current.body.size() + lineBytes > due.maxBody + 1) {
                m_current.overBounds = true;
                m_current.boundBroken =
                    due.headerOnly
                        ? QStringLiteral("a header block larger than %1 bytes").arg(due.maxBody)
                        : QStringLiteral("a reply larger than %1 bytes").arg(due.maxBody);
                m_current.body.clear();
            } else {
                m_current.body.append(m_in.constData() + m_pos, lineBytes);
            }
        }
        // Set after the append above, so the empty line itself is still kept.
        if (due.headerOnly && contentLen == 0)
            m_afterHeader = true;
        m_pos = m_scanFrom = next;
    }
}

QByteArray Pop3Framer::headerFieldLines(const QByteArray &body)
{
    // Without this skip the leading LF would read as an empty line and end the block at once.
    qsizetype pos = body.startsWith('\n') ? 1 : 0;
    bool inField = false;
    while (pos < body.size()) {
        qsizetype end = body.indexOf('\n', pos);
        end = end < 0 ? body.size() : end + 1;
        QByteArrayView line(body.constData() + pos, end - pos);
        if (line.startsWith('.'))
            line = line.sliced(1); // the stuffing dot
        // A line starting with a blank continues a field only if one came before; as the first
        // line it ends the block.
        const bool continuation = inField && (line.startsWith(' ') || line.startsWith('\t'));
        if (!continuation) {
            qsizetype i = 0;
            while (i < line.size() && uchar(line[i]) > 32 && uchar(line[i]) < 127 && line[i] != ':')
                ++i;
            const qsizetype name = i;
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            // "Subject : x" passes, since blanks may precede the colon; "hello world" stops at
            // "w", and that line and everything behind it are cut.
            if (name == 0 || i >= line.size() || line[i] != ':')
                return body.left(pos);
            inField = true;
        }
        pos = end;
    }
    return body;
}
