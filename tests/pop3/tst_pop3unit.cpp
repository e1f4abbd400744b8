/*
 * Table-driven checks that feed fixed strings and byte sequences straight to the parsing classes,
 * with no socket or server. A slot ending in _data fills a table, and Qt Test then runs the slot
 * of the same name without that ending once per row, with the columns fetched by name. The framer
 * tests queue what each reply should look like, feed bytes, and call next() until it stops giving
 * replies; frame() turns such a run into a list of strings that a row can state. The order matters
 * there, because a reply with no expectation queued for it is an error. Each test builds its own
 * objects, so no state passes from one to another.
 */
#include "pop3/listing.h"
#include "pop3/pop3engine.h"
#include "pop3/pop3framer.h"
#include "pop3/pop3types.h"
#include "pop3/wirelog.h"

#include <QTest>

// Host text parsing, the reply framer and the reading of multi-line bodies: pure functions.
class TestPop3Unit : public QObject
{
    Q_OBJECT
private slots:
    // Column names and types are matched at run time only: renaming a column in a _data slot, or
    // changing its type, compiles and then fails when the test fetches it.
    void hostSpec_data();
    void hostSpec();
    void hostSpecRejects_data();
    void hostSpecRejects();
    void hostSpecErrorNamesTheText_data();
    void hostSpecErrorNamesTheText();
    void portNumbers_data();
    void portNumbers();
    void classify_data();
    void classify();
    void statusText_data();
    void statusText();
    void framing_data();
    void framing();
    void headerBlockOverItsBound();
    void headerBlockWithoutEmptyLine_data();
    void headerBlockWithoutEmptyLine();
    void errorIsFinal();
    void bodyLines();
    void shownCommand_data();
    void shownCommand();
    void portField_data();
    void portField();
    void listingLines_data();
    void listingLines();
};

void TestPop3Unit::hostSpec_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("implicitTls");
    QTest::addColumn<bool>("explicitPort");
    QTest::addColumn<QString>("key");

    QTest::newRow("name") << "mail.example.org"
                          << "mail.example.org" << 110 << false << false << "mail.example.org:110";
    QTest::newRow("blanks around")
        << "  mail.example.org "
        << "mail.example.org" << 110 << false << false << "mail.example.org:110";
    QTest::newRow("dotted") << "10.0.0.1"
                            << "10.0.0.1" << 110 << false << false << "10.0.0.1:110";
    QTest::newRow("port") << "mail.example.org:1100"
                          << "mail.example.org" << 1100 << false << true << "mail.example.org:1100";
    // The host keeps the capitals as typed while the key is lower-cased, so two spellings of one
    // server compare equal by key.
    QTest::newRow("pop3s") << "pop3s://Mail.Example.org"
                           << "Mail.Example.org" << 995 << true << false << "mail.example.org:995";
    QTest::newRow("pop3s upper case scheme")
        << "POP3S://mail.example.org:9950"
        << "mail.example.org" << 9950 << true << true << "mail.example.org:9950";
    QTest::newRow("pop3 scheme") << "pop3://mail.example.org"
                                 << "mail.example.org" << 110 << false << false
                                 << "mail.example.org:110";
    QTest::newRow("ipv6 brackets") << "[::1]:1100"
                                   << "::1" << 1100 << false << true << "[::1]:1100";
    // Several colons make the whole text an IPv6 address, so the "1" after the last colon is not
    // taken as a port. The key adds brackets, because "fe80::1:110" would itself read as an
    // address.
    QTest::newRow("ipv6 bare") << "fe80::1"
                               << "fe80::1" << 110 << false << false << "[fe80::1]:110";
    QTest::newRow("pop3s ipv6") << "pop3s://[::1]"
                                << "::1" << 995 << true << false << "[::1]:995";
    // 65535 is the largest value quint16 holds; the first refused one, 65536, is in the reject
    // table.
    QTest::newRow("highest port") << "h:65535"
                                  << "h" << 65535 << false << true << "h:65535";
    QTest::newRow("ipv6 full bare")
        << "2001:db8:0:0:0:0:0:1"
        << "2001:db8:0:0:0:0:0:1" << 110 << false << false << "[2001:db8:0:0:0:0:0:1]:110";
    QTest::newRow("ipv6 brackets, no port")
        << "[2001:db8::5]"
        << "2001:db8::5" << 110 << false << false << "[2001:db8::5]:110";
    // One slash at the very end is dropped. explicitPort is true although 995 is the default here:
    // it records that a port was written, not that it differs from the default.
    QTest::newRow("trailing slash")
        << "pop3s://mail.example.org:995/"
        << "mail.example.org" << 995 << true << true << "mail.example.org:995";
}

// The error text serves as the failure message, so a row that is wrongly refused shows why. The
// port is cast to int because QTEST needs the value to have the column's type.
void TestPop3Unit::hostSpec()
{
    QFETCH(QString, text);
    HostSpec spec;
    QString error;
    QVERIFY2(HostSpec::parse(text, &spec, &error), qPrintable(error));
    QTEST(spec.host, "host");
    QTEST(int(spec.port), "port");
    QTEST(spec.security == HostSpec::Security::ImplicitTls, "implicitTls");
    QTEST(spec.explicitPort, "explicitPort");
    QTEST(spec.key(), "key");
}

void TestPop3Unit::hostSpecRejects_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("blank") << "   ";
    QTest::newRow("scheme only") << "pop3s://";
    QTest::newRow("port only") << ":110";
    // Zero and 65536 sit just outside the accepted range of 1 to 65535 on either side.
    QTest::newRow("port zero") << "host:0";
    QTest::newRow("port too big") << "host:65536";
    QTest::newRow("port not a number") << "host:pop";
    QTest::newRow("port negative") << "host:-1";
    QTest::newRow("colon without port") << "host:";
    QTest::newRow("other scheme") << "imap://host";
    QTest::newRow("space inside") << "mail example.org";
    QTest::newRow("open bracket") << "[::1";
    QTest::newRow("text after bracket") << "[::1]x";
    QTest::newRow("user part") << "me@mail.example.org";
    QTest::newRow("two ports") << "host:110:995";
    // With more than one colon and no brackets, the text has to be a complete IPv6 address. This
    // row is a name with a doubled colon; the next has nine groups where an address has at most
    // eight.
    QTest::newRow("two colons, not IPv6") << "mail.example.org::110";
    QTest::newRow("bare text that is no IPv6 address") << "1:2:3:4:5:6:7:8:9";
    QTest::newRow("control character inside") << QStringLiteral("mail\x02.example.org");
    QTest::newRow("escape inside") << QStringLiteral("mail\x1b[2J.example.org");
    // U+009B lies in the second control range, 0x80 to 0x9f, so a test for characters below 0x20
    // alone would let it through.
    QTest::newRow("C1 control inside") << QStringLiteral("mail") + QChar(0x9b) + "x.org";
    QTest::newRow("slash inside") << "mail.example.org/inbox";
    QTest::newRow("slash in front") << "/mail.example.org";
    QTest::newRow("stray close bracket") << "mail.example.org]";
    QTest::newRow("bracket inside") << "mail[1].example.org";
    // Brackets are for IPv6 only: a host name or an IPv4 address inside them is refused even with
    // a valid port behind.
    QTest::newRow("host name in brackets") << "[mail.example.org]:110";
    QTest::newRow("IPv4 in brackets") << "[127.0.0.1]:110";
    QTest::newRow("two ports after brackets") << "[::1]:110:995";
    QTest::newRow("colon after brackets, no port") << "[::1]:";
    // QString's own number conversion takes a leading plus, so the port text needs a stricter
    // check than whether it converts.
    QTest::newRow("port with a sign") << "host:+110";
}

// The error names what was typed, made safe to show: the user sees the typo, the terminal
// sees no control character.
void TestPop3Unit::hostSpecErrorNamesTheText_data()
{
    // The expected text includes the quotation marks around the name. Each control character
    // becomes exactly one question mark, so the rest of the typed text stays recognisable.
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("named");
    QTest::newRow("two ports") << "host:110:995"
                               << "\"host:110:995\"";
    QTest::newRow("escape") << QStringLiteral("mail\x1b[2J.org") << "\"mail?[2J.org\"";
    // The literal is split because a hex escape runs on over every hex digit: "\x02b" would be the
    // single character U+002B, a plus sign, instead of U+0002 followed by b.
    QTest::newRow("U+0002") << QStringLiteral("a\x02"
                                              "b")
                            << "\"a?b\"";
    QTest::newRow("slash") << "mail.example.org/inbox"
                           << "\"mail.example.org/inbox\"";
    QTest::newRow("bracket") << "mail]"
                             << "\"mail]\"";
    // The slash inside makes this 5002-character text invalid. 97 letters and three dots make 100
    // characters; the expected piece has no opening quote, as it is matched from the letters
    // onwards.
    QTest::newRow("long text is cut") << QStringLiteral("%1/x").arg(QString(5000, QLatin1Char('h')))
                                      << QString(97, 'h') + "...\"";
}

void TestPop3Unit::hostSpecErrorNamesTheText()
{
    QFETCH(QString, text);
    QFETCH(QString, named);
    HostSpec spec;
    QString error;
    QVERIFY(!HostSpec::parse(text, &spec, &error));
    QVERIFY2(error.contains(named), qPrintable(error));
    // A ceiling on the whole message, fixed wording included, so a very long input cannot flood
    // the place where it is shown.
    QVERIFY(error.size() < 300);
    // Refuses both control ranges and DEL: below 0x20, and 0x7f to 0x9f. That also rules out line
    // breaks, so the message stays on one line.
    for (QChar c : error)
        QVERIFY2(c.unicode() >= 0x20 && (c.unicode() < 0x7f || c.unicode() > 0x9f),
                 qPrintable(error));
}

// Ports as bare text, without a host. "00995" passes with five digits while "000110" is refused
// with six, although its value of 110 would be in range.
void TestPop3Unit::portNumbers_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port"); // 0: refused
    QTest::newRow("plain") << "110" << 110;
    QTest::newRow("leading zeros") << "00995" << 995;
    QTest::newRow("highest") << "65535" << 65535;
    QTest::newRow("zero") << "0" << 0;
    QTest::newRow("too big") << "65536" << 0;
    QTest::newRow("six digits") << "000110" << 0;
    QTest::newRow("sign") << "+110" << 0;
    QTest::newRow("blank inside") << "1 10" << 0;
    // These are digits to QChar::isDigit(), so the check has to be for ASCII 0 to 9.
    QTest::newRow("Arabic-Indic digits") << QStringLiteral("\u0661\u0661\u0660") << 0;
    QTest::newRow("empty") << "" << 0;
}

// Port 0 in a row stands for refusal, which works because zero is never a valid port. The parsed
// value is compared only after success; the test says nothing about its content after a refusal.
void TestPop3Unit::portNumbers()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    quint16 parsed = 0;
    QCOMPARE(HostSpec::parsePort(text, &parsed), port != 0);
    if (port != 0)
        QCOMPARE(int(parsed), port);
}

// A refusal must come with a message, since callers have nothing else to show the user.
void TestPop3Unit::hostSpecRejects()
{
    QFETCH(QString, text);
    HostSpec spec;
    QString error;
    QVERIFY(!HostSpec::parse(text, &spec, &error));
    QVERIFY(!error.isEmpty());
}

// The marker has to start at the first byte, in any letter case, and be followed by a blank, a tab
// or the end of the line. Leading blanks are not skipped, so an indented line of mail text cannot
// pass for a status.
void TestPop3Unit::classify_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<int>("kind"); // Pop3Framer::Status
    const int ok = int(Pop3Framer::Status::Ok);
    const int err = int(Pop3Framer::Status::Err);
    const int invalid = int(Pop3Framer::Status::Invalid);
    QTest::newRow("ok") << QByteArray("+OK 2 320") << ok;
    QTest::newRow("bare ok") << QByteArray("+OK") << ok;
    QTest::newRow("lower-case ok") << QByteArray("+ok fine") << ok;
    QTest::newRow("ok, tab") << QByteArray("+OK\tx") << ok;
    QTest::newRow("err") << QByteArray("-ERR no such message") << err;
    QTest::newRow("bare err") << QByteArray("-ERR") << err;
    QTest::newRow("lower-case err is a refusal") << QByteArray("-err mailbox locked") << err;
    QTest::newRow("mixed-case err") << QByteArray("-Err x") << err;
    QTest::newRow("leading blanks") << QByteArray("   -ERR x") << invalid;
    QTest::newRow("leading tab") << QByteArray("\t+OK x") << invalid;
    QTest::newRow("leading control") << QByteArray("\x02-ERR x") << invalid;
    QTest::newRow("glued text") << QByteArray("-ERRx") << invalid;
    QTest::newRow("okay") << QByteArray("+OKAY") << invalid;
    QTest::newRow("no sign") << QByteArray("OK fine") << invalid;
    QTest::newRow("short") << QByteArray("-ER") << invalid;
    QTest::newRow("header line") << QByteArray("From: boss@work.example") << invalid;
    QTest::newRow("empty") << QByteArray() << invalid;
    QTest::newRow("dot") << QByteArray(".") << invalid;
    // classify() expects the line end to be stripped already: a CR left behind is neither a blank
    // nor the end, so the line is invalid.
    QTest::newRow("stray CR") << QByteArray("+OK\r") << invalid;
}

void TestPop3Unit::classify()
{
    QFETCH(QByteArray, status);
    QTEST(int(Pop3Framer::classify(status)), "kind");
}

// The marker and the blanks on both sides of the text are removed. A bare "+OK" and a line that is
// no status both give empty text, so only classify() can tell them apart.
void TestPop3Unit::statusText_data()
{
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("stat") << QByteArray("+OK 2 320") << QByteArray("2 320");
    QTest::newRow("blanks") << QByteArray("+OK    7 1  ") << QByteArray("7 1");
    QTest::newRow("error") << QByteArray("-ERR  no such message ") << QByteArray("no such message");
    QTest::newRow("lower case") << QByteArray("-err locked") << QByteArray("locked");
    QTest::newRow("bare ok") << QByteArray("+OK") << QByteArray();
    QTest::newRow("not a status") << QByteArray("hello there") << QByteArray();
}

void TestPop3Unit::statusText()
{
    QFETCH(QByteArray, status);
    QTEST(Pop3Framer::statusText(status), "text");
}

namespace {

// Feeds the bytes in pieces of `piece` bytes (0: all at once) to a framer expecting the shapes
// (S single line, M multi-line, H header block) and writes down what comes out, one entry per
// reply, then how it stands: "more" (waiting for bytes) or "error: " and the message.
QStringList frame(const QByteArray &shapes, const QByteArray &bytes, int piece)
{
    // The expectations are all queued before the first byte, in the order of the commands they
    // stand for, as a client that sends several commands without waiting would do.
    Pop3Framer framer;
    for (char c : shapes) {
        Pop3Framer::Expect e;
        e.shape = c == 'S' ? Pop3Framer::Shape::SingleLine : Pop3Framer::Shape::MultiLine;
        // M and H share the multi-line shape; this flag alone makes the framer keep just the
        // header lines.
        e.headerOnly = c == 'H';
        framer.expect(e);
    }
    QStringList out;
    // One feed can complete several replies, so next() is called until it gives something else.
    // That last result, NeedMore or Error, tells the loop below whether to go on.
    auto drain = [&] {
        for (;;) {
            Pop3Framer::Reply r;
            const Pop3Framer::Result res = framer.next(&r);
            if (res != Pop3Framer::Result::Reply)
                return res;
            // A reply over its bounds is written down by its reason alone, without status or body.
            if (r.overBounds)
                out << QStringLiteral("over: ") + r.boundBroken;
            else
                out << QString::fromLatin1((r.ok ? "ok " : "err ") + r.status +
                                           (r.body.isEmpty() ? QByteArray() : " |" + r.body));
        }
    };
    // Starting from NeedMore makes empty input end as "more", as the feeding loop then never runs.
    Pop3Framer::Result res = Pop3Framer::Result::NeedMore;
    const qsizetype step = piece > 0 ? piece : std::max<qsizetype>(1, bytes.size());
    // Feeding stops at the first error, so the message is the one from that moment. mid() shortens
    // the last piece: 10 bytes in pieces of 4 go in as 4, 4 and 2.
    for (qsizetype at = 0; at < bytes.size() && res != Pop3Framer::Result::Error; at += step) {
        framer.feed(bytes.mid(at, step));
        res = drain();
    }
    out << (res == Pop3Framer::Result::Error ? QStringLiteral("error: ") + framer.errorMessage()
                                             : QStringLiteral("more"));
    return out;
}

} // namespace

// An empty bytewise list means the same result as whole; framing() fills it in.
void TestPop3Unit::framing_data()
{
    QTest::addColumn<QByteArray>("shapes");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("whole");
    // What byte-by-byte feeding gives where it differs: a reply that came before the bytes
    // behind it is given out.
    QTest::addColumn<QStringList>("bytewise");
    const QString neither = QStringLiteral("error: The server's reply is neither +OK nor -ERR");
    const QString unasked = QStringLiteral("error: The server sent data nobody asked for");
    // With its name and line end this is 70010 bytes, over the 65536 allowed for a header line.
    const QByteArray longLine = "X-List: " + QByteArray(70000, 'a') + "\r\n";

    QTest::newRow("single") << QByteArray("S") << QByteArray("+OK hi\r\n")
                            << QStringList{"ok +OK hi", "more"} << QStringList();
    QTest::newRow("lower-case err") << QByteArray("S") << QByteArray("-err locked\r\n")
                                    << QStringList{"err -err locked", "more"} << QStringList();
    QTest::newRow("garbage where a status is due")
        << QByteArray("S") << QByteArray("garbage\r\n") << QStringList{neither} << QStringList();
    // The body starts with the LF that ends the status line and runs through the final dot line.
    // Doubled dots stay as they came; Pop3Reply::lines() undoes them later.
    QTest::newRow("multi-line") << QByteArray("M") << QByteArray("+OK\r\n1 20\r\n..dot\r\n.\r\n")
                                << QStringList{"ok +OK |\n1 20\r\n..dot\r\n.\r\n", "more"}
                                << QStringList();
    // A refusal is one line even where a multi-line reply was due. Waiting for a dot line here
    // would swallow the reply to the next command.
    QTest::newRow("multi-line refused")
        << QByteArray("MS") << QByteArray("-ERR no\r\n+OK\r\n")
        << QStringList{"err -ERR no", "ok +OK", "more"} << QStringList();
    QTest::newRow("bare LF line ends")
        << QByteArray("M") << QByteArray("+OK\n1 2\n.\n")
        << QStringList{"ok +OK |\n1 2\n.\n", "more"} << QStringList();
    // One command, two replies. Fed at once, the surplus is already there when the first reply is
    // complete, so the error comes in its place. Byte by byte, the first reply is out before the
    // surplus arrives.
    QTest::newRow("reply nobody asked for")
        << QByteArray("S") << QByteArray("+OK\r\n+OK\r\n") << QStringList{unasked}
        << QStringList{"ok +OK", unasked};
    QTest::newRow("multi-line where one line is due, last command")
        << QByteArray("S") << QByteArray("+OK\r\nFrom: x\r\n.\r\n") << QStringList{unasked}
        << QStringList{"ok +OK", unasked};
    // With a second command waiting, "From: x" is taken as that command's status line and fails as
    // such, so the message differs from the row above.
    QTest::newRow("multi-line where one line is due, more commands")
        << QByteArray("SS") << QByteArray("+OK\r\nFrom: x\r\n.\r\n")
        << QStringList{"ok +OK", neither} << QStringList();
    // Three replies for two commands. The duplicate looks like a valid answer to the second
    // command; only the bytes left over after it reveal the mix-up. Fed at once the duplicate is
    // held back, byte by byte it has already been given out.
    QTest::newRow("duplicated reply")
        << QByteArray("HH")
        << QByteArray("+OK\r\nFrom: a\r\n\r\n.\r\n+OK\r\nFrom: dup\r\n\r\n.\r\n"
                      "+OK\r\nFrom: b\r\n\r\n.\r\n")
        << QStringList{"ok +OK |\nFrom: a\r\n\r\n.\r\n", unasked}
        << QStringList{"ok +OK |\nFrom: a\r\n\r\n.\r\n", "ok +OK |\nFrom: dup\r\n\r\n.\r\n",
                       unasked};
    // Lines after the empty line are dropped, but the dot line is kept, so the body still has the
    // form of a complete multi-line reply.
    QTest::newRow("header block only")
        << QByteArray("H") << QByteArray("+OK\r\nFrom: a\r\n\r\nbody from spam.example\r\n.\r\n")
        << QStringList{"ok +OK |\nFrom: a\r\n\r\n.\r\n", "more"} << QStringList();
    // Without a dot line, the second "+OK" counts as body text of the first message. Nothing is
    // given out and the framer goes on waiting.
    QTest::newRow("missing terminator swallows the next reply")
        << QByteArray("HS") << QByteArray("+OK\r\nFrom: a\r\n\r\n+OK\r\n") << QStringList{"more"}
        << QStringList();
    // The limit spoils this one reply, not the connection: reading goes on to the dot line, so the
    // next "+OK" is still matched to its own command.
    QTest::newRow("header line over the bound is read to its end")
        << QByteArray("HS") << "+OK\r\n" + longLine + "From: b\r\n\r\n.\r\n+OK\r\n"
        << QStringList{"over: a line longer than 65536 bytes", "ok +OK", "more"} << QStringList();
    // Lines past the empty line are thrown away anyway, so their length does not count.
    QTest::newRow("over-long line after the header block is no problem")
        << QByteArray("H") << "+OK\r\nFrom: a\r\n\r\n" + longLine + ".\r\n"
        << QStringList{"ok +OK |\nFrom: a\r\n\r\n.\r\n", "more"} << QStringList();
    // "+OK " and 9000 digits make 9004 bytes. Unlike a long header line, a status line over its
    // limit is an error that stops the framer.
    QTest::newRow("status line over 8 KiB")
        << QByteArray("S") << "+OK " + QByteArray(9000, '1') + "\r\n"
        << QStringList{"error: The server sent a status line longer than 8192 bytes"}
        << QStringList();
    QTest::newRow("cut short") << QByteArray("M") << QByteArray("+OK\r\n1 2\r\n")
                               << QStringList{"more"} << QStringList();
}

// Framing does not depend on how the bytes are cut into reads.
void TestPop3Unit::framing()
{
    QFETCH(QByteArray, shapes);
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, whole);
    QFETCH(QStringList, bytewise);
    QCOMPARE(frame(shapes, bytes, 0), whole);
    const QStringList oneByOne = bytewise.isEmpty() ? whole : bytewise;
    QCOMPARE(frame(shapes, bytes, 1), oneByOne);
    // Short inputs are tried at every cut size. The rows with thousands of bytes are left at whole
    // and bytewise, as every size would mean very many runs over them.
    if (bytes.size() < 200) {
        for (int piece = 2; piece < bytes.size(); ++piece) {
            const QStringList got = frame(shapes, bytes, piece);
            // A cut in between may give either result. "+OK\r\n+OK\r\n" in fives delivers the
            // first reply alone, as byte by byte; a larger piece brings bytes of the second along
            // with it.
            QVERIFY2(got == whole || got == oneByOne, qPrintable(got.join(QLatin1Char('|'))));
        }
    }
}

// A header block over its bound is read to its end and comes without its lines.
void TestPop3Unit::headerBlockOverItsBound()
{
    Pop3Framer framer;
    Pop3Framer::Expect e;
    e.shape = Pop3Framer::Shape::MultiLine;
    e.headerOnly = true;
    e.maxBody = 100;
    framer.expect(e);
    // This second reply shows that the framer is still in step after the oversized one.
    framer.expect(Pop3Framer::Expect());
    QByteArray bytes = "+OK\r\n";
    // Lines for 0 to 9 have 26 bytes and those for 10 to 19 have 27, 530 in all. The limit of 100
    // is passed in the fourth line, with most of the block still to come.
    for (int i = 0; i < 20; ++i)
        bytes += "To: someone" + QByteArray::number(i) + "@example.org\r\n";
    framer.feed(bytes + "\r\n.\r\n+OK next\r\n");
    Pop3Framer::Reply r;
    QCOMPARE(framer.next(&r), Pop3Framer::Result::Reply);
    // ok stays true, as the server did accept the command. A caller has to look at overBounds too
    // before it takes the empty body for an empty header.
    QVERIFY(r.ok);
    QVERIFY(r.overBounds);
    QCOMPARE(r.boundBroken, QStringLiteral("a header block larger than 100 bytes"));
    QVERIFY(r.body.isEmpty());
    QCOMPARE(framer.next(&r), Pop3Framer::Result::Reply);
    QCOMPARE(r.status, QByteArray("+OK next"));
    QCOMPARE(framer.next(&r), Pop3Framer::Result::NeedMore);
}

// A header reply whose block no empty line ends: only its header fields and their
// continuations are the header; the first other line ends it.
void TestPop3Unit::headerBlockWithoutEmptyLine_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("body");
    // " more" continues the Subject field and stays. "win at spam.example" is no field and ends
    // the header, so the From line after it is dropped although it looks like one.
    QTest::newRow("body text after the fields")
        << QByteArray("From: a@ok.org\r\nSubject: s\r\n more\r\nwin at spam.example\r\n"
                      "From: x@spam.example\r\n.\r\n")
        << QByteArray("\nFrom: a@ok.org\r\nSubject: s\r\n more\r\n.\r\n");
    // A line starting with a dot is no field either; the final dot line is still added to what was
    // kept.
    QTest::newRow("a stuffed line ends it") << QByteArray("From: a@ok.org\r\n..dots\r\n.\r\n")
                                            << QByteArray("\nFrom: a@ok.org\r\n.\r\n");
    // A continuation needs a field before it. Here the header ends at once, the From line behind
    // it is dropped, and only the line end and the dot line remain.
    QTest::newRow("a continuation first is no field")
        << QByteArray(" x@spam.example\r\nFrom: a@ok.org\r\n.\r\n") << QByteArray("\n.\r\n");
    // A blank between the field name and the colon is accepted.
    QTest::newRow("fields only") << QByteArray("From: a@ok.org\r\nTo : b\r\n.\r\n")
                                 << QByteArray("\nFrom: a@ok.org\r\nTo : b\r\n.\r\n");
    // The empty line stays in the body when the server sent one and is not added in the rows
    // above, so the two cases can be told apart.
    QTest::newRow("with the empty line, as it came")
        << QByteArray("From: a@ok.org\r\n\r\n.\r\n") << QByteArray("\nFrom: a@ok.org\r\n\r\n.\r\n");
}

void TestPop3Unit::headerBlockWithoutEmptyLine()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, body);
    Pop3Framer framer;
    Pop3Framer::Expect e;
    e.shape = Pop3Framer::Shape::MultiLine;
    e.headerOnly = true;
    // A limit of 1 MiB, far above these rows, so that only the end of the header decides the
    // result.
    e.maxBody = 1024 * 1024;
    framer.expect(e);
    framer.feed("+OK\r\n" + reply);
    Pop3Framer::Reply r;
    QCOMPARE(framer.next(&r), Pop3Framer::Result::Reply);
    QVERIFY(r.ok);
    QCOMPARE(r.body, body);
}

// After an error the framer takes nothing more until it is cleared.
void TestPop3Unit::errorIsFinal()
{
    Pop3Framer framer;
    framer.expect(Pop3Framer::Expect());
    framer.feed("nonsense\r\n");
    Pop3Framer::Reply r;
    QCOMPARE(framer.next(&r), Pop3Framer::Result::Error);
    // A fresh expectation and a well-formed reply change nothing: once out of step, the framer
    // cannot know which command later bytes belong to. After clear() the expectation is queued
    // anew before feeding.
    framer.expect(Pop3Framer::Expect());
    framer.feed("+OK\r\n");
    QCOMPARE(framer.next(&r), Pop3Framer::Result::Error);
    framer.clear();
    framer.expect(Pop3Framer::Expect());
    framer.feed("+OK\r\n");
    QCOMPARE(framer.next(&r), Pop3Framer::Result::Reply);
}

void TestPop3Unit::bodyLines()
{
    Pop3Reply r;
    // Starts with the LF left from the status line, as the framer delivers it. lines() drops that
    // and the dot line, takes CRLF and bare LF alike, turns "..dotted" into ".dotted" and keeps
    // the empty line as an empty entry.
    r.body = "\n1 120\r\n..dotted\r\nbare-lf\n\r\n.\r\n";
    const QList<QByteArray> expected{"1 120", ".dotted", "bare-lf", ""};
    QCOMPARE(r.lines(), expected);
    r.body.clear();
    QVERIFY(r.lines().isEmpty());
}

// The mask is four stars whatever the length of the secret, and "PASS " with nothing behind it
// gets them too, so neither a password's length nor its absence shows. The command word keeps its
// case.
void TestPop3Unit::shownCommand_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<bool>("saslResponse");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("PASS") << QByteArray("PASS s3cret word") << false << QByteArray("PASS ****");
    QTest::newRow("pass in lower case") << QByteArray("pass x") << false << QByteArray("pass ****");
    QTest::newRow("PASS empty") << QByteArray("PASS ") << false << QByteArray("PASS ****");
    // The mechanism name is no secret and stays; only what follows it, as in the next row, is
    // masked.
    QTest::newRow("AUTH alone") << QByteArray("AUTH XOAUTH2") << false
                                << QByteArray("AUTH XOAUTH2");
    QTest::newRow("AUTH initial response")
        << QByteArray("AUTH PLAIN AHVzZXIAc2VjcmV0") << false << QByteArray("AUTH PLAIN ****");
    // Nothing in such a line marks it as secret, so the caller has to say so through the flag. An
    // empty response, as in the next row, has nothing to hide and stays empty.
    QTest::newRow("SASL response")
        << QByteArray("dXNlcj1hAWF1dGg9QmVhcmVyIHgBAQ==") << true << QByteArray("****");
    QTest::newRow("SASL cancel") << QByteArray() << true << QByteArray();
    QTest::newRow("USER") << QByteArray("USER alice") << false << QByteArray("USER alice");
    // The whole word has to match: a test for the prefix "PASS" would mask this line as well.
    QTest::newRow("PASSWORD is not PASS")
        << QByteArray("PASSWORD x") << false << QByteArray("PASSWORD x");
    QTest::newRow("RETR") << QByteArray("RETR 7") << false << QByteArray("RETR 7");
}

// What the windows, the terminal and the log show of a command: secrets as "****".
void TestPop3Unit::shownCommand()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, saslResponse);
    QTEST(WireLog::shownCommand(line, saslResponse), "shown");
}

void TestPop3Unit::portField_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("field");
    QTest::addColumn<int>("port"); // 0: refused
    QTest::newRow("digits") << "mail.example.org"
                            << "1100" << 1100;
    QTest::newRow("blanks") << "mail.example.org"
                            << " 110 " << 110;
    // Service names are accepted in either case as 110 and 995; "imap" below is refused rather
    // than looked up.
    QTest::newRow("pop3") << "mail.example.org"
                          << "pop3" << 110;
    QTest::newRow("POP3S") << "mail.example.org"
                           << "POP3S" << 995;
    QTest::newRow("zero") << "mail.example.org"
                          << "0" << 0;
    QTest::newRow("too big") << "mail.example.org"
                             << "65536" << 0;
    QTest::newRow("sign") << "mail.example.org"
                          << "+110" << 0;
    QTest::newRow("empty") << "mail.example.org"
                           << "" << 0;
    QTest::newRow("imap") << "mail.example.org"
                          << "imap" << 0;
    // The host text's own port wins, and pop3s:// keeps its port.
    QTest::newRow("host names a port") << "mail.example.org:2110"
                                       << "110" << 2110;
    // The field is not even judged when the host text has a port, so "x" is no error here.
    QTest::newRow("host names a port, field bad") << "mail.example.org:2110"
                                                  << "x" << 2110;
    // No port was written, so explicitPort is false, yet 110 from the field must not replace 995:
    // that would start TLS on the plain port.
    QTest::newRow("pop3s without port") << "pop3s://mail.example.org"
                                        << "110" << 995;
}

// The Port field the session window and the clients take, read one way.
void TestPop3Unit::portField()
{
    QFETCH(QString, host);
    QFETCH(QString, field);
    QFETCH(int, port);
    HostSpec spec;
    QVERIFY(HostSpec::parse(host, &spec, nullptr));
    // A refused field must leave the port alone. For "+110" on a plain host the call returns false
    // and the port is still the 110 that parse() set.
    const quint16 before = spec.port;
    QCOMPARE(spec.applyPortField(field), port != 0);
    QCOMPARE(int(spec.port), port != 0 ? port : int(before));
}

// Each row goes through both readers. The sizes are written as qint64(...) because a row value
// must have exactly the column's type; a plain 120 is an int.
void TestPop3Unit::listingLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("number");     // 0: not readable
    QTest::addColumn<qint64>("size");    // -1: not readable as a LIST line
    QTest::addColumn<QByteArray>("uid"); // empty: not readable as a UIDL line
    QTest::newRow("plain") << QByteArray("1 120") << 1 << qint64(120) << QByteArray("120");
    // "0009a1f3" is a good unique id but no decimal number, so only the UIDL reader takes the
    // line.
    QTest::newRow("uid") << QByteArray("2 0009a1f3") << 2 << qint64(-1) << QByteArray("0009a1f3");
    QTest::newRow("uid not digits")
        << QByteArray("2 ab-c.d") << 2 << qint64(-1) << QByteArray("ab-c.d");
    QTest::newRow("extra words") << QByteArray("3 500 extra") << 3 << qint64(500)
                                 << QByteArray("500");
    QTest::newRow("blanks") << QByteArray("  4\t 77  ") << 4 << qint64(77) << QByteArray("77");
    QTest::newRow("size zero") << QByteArray("5 0") << 5 << qint64(0) << QByteArray("0");
    // The largest int. One more, in the next row, makes the line unreadable to both readers
    // instead of wrapping to a negative message number.
    QTest::newRow("biggest number")
        << QByteArray("2147483647 1") << 2147483647 << qint64(1) << QByteArray("1");
    QTest::newRow("number over int")
        << QByteArray("2147483648 1") << 0 << qint64(-1) << QByteArray();
    QTest::newRow("number zero") << QByteArray("0 10") << 0 << qint64(-1) << QByteArray();
    // The number is readable, so the UIDL reader succeeds with "-5" as the id; only the size
    // reader refuses it.
    QTest::newRow("negative size") << QByteArray("1 -5") << 1 << qint64(-1) << QByteArray("-5");
    QTest::newRow("signed number") << QByteArray("+1 5") << 0 << qint64(-1) << QByteArray();
    // One above the largest qint64, 9223372036854775807. As an id the same digits are just text.
    QTest::newRow("size over qint64") << QByteArray("1 9223372036854775808") << 1 << qint64(-1)
                                      << QByteArray("9223372036854775808");
    QTest::newRow("one word") << QByteArray("7") << 0 << qint64(-1) << QByteArray();
    QTest::newRow("empty") << QByteArray() << 0 << qint64(-1) << QByteArray();
    QTest::newRow("uid at the bound")
        << QByteArray("1 " + QByteArray(Pop3Listing::MaxUidLength, 'u')) << 1 << qint64(-1)
        << QByteArray(Pop3Listing::MaxUidLength, 'u');
    // An id that is too long is refused, not cut: two long ids that differ only near the end would
    // otherwise become equal.
    QTest::newRow("uid over the bound")
        << QByteArray("1 " + QByteArray(Pop3Listing::MaxUidLength + 1, 'u')) << 0 << qint64(-1)
        << QByteArray();
}

// One reader for LIST and UIDL lines: the clean, the clean by size and the CLI take the same.
void TestPop3Unit::listingLines()
{
    QFETCH(QByteArray, line);
    QFETCH(int, number);
    QFETCH(qint64, size);
    QFETCH(QByteArray, uid);
    int n = -1;
    qint64 s = -1;
    // The row's size of -1 means this reader must refuse; 0 is a valid size, hence the test for >=
    // 0. The outputs are looked at only after success.
    QCOMPARE(Pop3Listing::sizeLine(line, &n, &s), size >= 0);
    if (size >= 0) {
        QCOMPARE(n, number);
        QCOMPARE(s, size);
    }
    // Reset so that a number left over from sizeLine() cannot pass for one that uidLine() wrote.
    n = -1;
    QByteArray u;
    QCOMPARE(Pop3Listing::uidLine(line, &n, &u), !uid.isEmpty());
    if (!uid.isEmpty()) {
        QCOMPARE(n, number);
        QCOMPARE(u, uid);
    }
}

// Runs the tests on a QCoreApplication, so no display is needed. The .moc include has to stay,
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPop3Unit)
#include "tst_pop3unit.moc"
