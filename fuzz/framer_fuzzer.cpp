// The POP3 reply framer fed anything: the first bytes choose the replies due (single line,
// multi-line, header block; a small or the default body bound), the rest is the server's bytes.
// Whatever they are, framing ends; every reply given out is a true status line with a
// well-formed body; no more replies come than were due; and cutting the bytes into other reads
// changes nothing but, at most, one reply given out before an error.
#include "pop3/pop3framer.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Outcome
{
    QList<QByteArray> replies; // status + body, as given out
    Pop3Framer::Result last = Pop3Framer::Result::NeedMore;
};

Outcome frame(const QList<Pop3Framer::Expect> &due, const QByteArray &bytes, qsizetype piece)
{
    Pop3Framer framer;
    for (const Pop3Framer::Expect &e : due)
        framer.expect(e);
    Outcome out;
    for (qsizetype at = 0; at < bytes.size() && out.last != Pop3Framer::Result::Error;
         at += piece) {
        framer.feed(bytes.mid(at, piece));
        for (;;) {
            Pop3Framer::Reply r;
            out.last = framer.next(&r);
            if (out.last != Pop3Framer::Result::Reply)
                break;
            const Pop3Framer::Expect &e = due[out.replies.size()];
            check(Pop3Framer::classify(r.status) ==
                  (r.ok ? Pop3Framer::Status::Ok : Pop3Framer::Status::Err));
            check(!r.status.contains('\n') && r.status.size() <= Pop3Framer::StatusLineLimit);
            const bool multi = r.ok && e.shape == Pop3Framer::Shape::MultiLine;
            if (!multi || r.overBounds) {
                check(r.body.isEmpty());
                check(r.overBounds == !r.boundBroken.isEmpty());
            } else {
                check(r.body.startsWith('\n'));
                check(r.body.endsWith("\n.\r\n") || r.body.endsWith("\n.\n"));
                check(r.body.size() <= e.maxBody + 1 + 3);
                if (e.headerOnly) {
                    // Nothing is kept after the header block's empty line but the "." line.
                    QList<QByteArray> lines = r.body.mid(1).split('\n');
                    for (QByteArray &l : lines) {
                        if (l.endsWith('\r'))
                            l.chop(1);
                    }
                    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
                        if (lines[i].isEmpty()) {
                            check(lines.size() - 1 - i == 2 && lines[i + 1] == ".");
                            break;
                        }
                    }
                }
            }
            out.replies << r.status + '|' + r.body;
            check(out.replies.size() <= due.size());
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const int count = 1 + data[0] % 8;
    if (size < size_t(count) + 2)
        return 0;
    QList<Pop3Framer::Expect> due;
    for (int i = 0; i < count; ++i) {
        Pop3Framer::Expect e;
        const uint8_t code = data[1 + i];
        e.shape = code % 3 == 0 ? Pop3Framer::Shape::SingleLine : Pop3Framer::Shape::MultiLine;
        e.headerOnly = code % 3 == 2;
        if (code & 0x80)
            e.maxBody = 16 + code % 64;
        due << e;
    }
    const qsizetype piece = 1 + data[1 + count] % 17;
    const QByteArray bytes(reinterpret_cast<const char *>(data) + count + 2,
                           qsizetype(size) - count - 2);

    const Outcome whole = frame(due, bytes, qMax<qsizetype>(1, bytes.size()));
    const Outcome cut = frame(due, bytes, piece);
    if (whole.last == Pop3Framer::Result::Error) {
        check(cut.last == Pop3Framer::Result::Error);
        check(cut.replies == whole.replies ||
              (cut.replies.size() == whole.replies.size() + 1 &&
               cut.replies.mid(0, whole.replies.size()) == whole.replies));
    } else {
        check(cut.replies == whole.replies && cut.last == whole.last);
    }
    return 0;
}
