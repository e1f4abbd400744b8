// The one sanitiser of untrusted text on a terminal or in a window.
#include "text/displaytext.h"

#include <QTest>

// Qt Test runs each private slot as a test and calls the matching _data slot first, so rules and
// fromBytes run once per row of their tables.
class TestDisplayText : public QObject
{
    Q_OBJECT
private slots:
    void rules_data();
    void rules();
    void fromBytes_data();
    void fromBytes();
    void capsHugeInput();
};

void TestDisplayText::rules_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("shown");

    // Values must be streamed in the column order text, limit, shown, while the parameters put
    // limit last so that most rows can leave it at 300.
    auto row = [](const char *name, const QString &text, const QString &shown, int limit = 300) {
        QTest::newRow(name) << text << limit << shown;
    };
    row("plain text stays", QStringLiteral("From: Ann <ann@example.org>"),
        QStringLiteral("From: Ann <ann@example.org>"));
    row("accents and other scripts stay", QStringLiteral("Jürgen Ελένη 山田 🙂"),
        QStringLiteral("Jürgen Ελένη 山田 🙂"));
    // Only the control characters ESC and BEL turn into '?'; the printable rest of each sequence
    // stays as harmless text.
    row("escape sequence", QStringLiteral("a\x1b[31mred\x1b]0;title\x07"),
        QStringLiteral("a?[31mred?]0;title?"));
    row("NUL and DEL", QString(QStringLiteral("a%1b\x7f")).arg(QChar(0)), QStringLiteral("a?b?"));
    // Each character gives its own blank, so CR LF becomes two and the length is kept.
    row("line breaks and tabs are blanks", QStringLiteral("a\tb\r\nc\vd\fe"),
        QStringLiteral("a b  c d e"));
    row("C1 CSI", QStringLiteral("a") + QChar(0x9b) + QStringLiteral("31m"),
        QStringLiteral("a?31m"));
    row("C1 OSC and ST", QChar(0x9d) + QStringLiteral("0;x") + QChar(0x9c),
        QStringLiteral("?0;x?"));
    // NEL lies in the C1 range too, but gives a blank where CSI, OSC and ST give '?'.
    row("C1 NEL is a line break", QStringLiteral("a") + QChar(0x85) + QStringLiteral("b"),
        QStringLiteral("a b"));
    row("line and paragraph separators",
        QStringLiteral("a") + QChar(0x2028) + QStringLiteral("b") + QChar(0x2029),
        QStringLiteral("a b "));
    row("right-to-left override",
        QStringLiteral("invoice") + QChar(0x202e) + QStringLiteral("fdp.exe"),
        QStringLiteral("invoice?fdp.exe"));
    row("bidi embeddings and pop",
        QString(QChar(0x202a)) + QChar(0x202b) + QChar(0x202c) + QChar(0x202d),
        QStringLiteral("????"));
    row("bidi isolates", QString(QChar(0x2066)) + QChar(0x2067) + QChar(0x2068) + QChar(0x2069),
        QStringLiteral("????"));
    row("bidi marks", QString(QChar(0x200e)) + QChar(0x200f) + QChar(0x061c),
        QStringLiteral("???"));
    row("zero-width and soft hyphen, BOM",
        QString(QChar(0x200b)) + QChar(0x200d) + QChar(0x00ad) + QChar(0xfeff),
        QStringLiteral("????"));
    // This character takes two UTF-16 units but must give one '?', while each lone surrogate in
    // the next row gives its own.
    row("format character beyond the BMP",
        QStringLiteral("a") + QString::fromUcs4(U"\U000E0001") + "b", QStringLiteral("a?b"));
    row("unpaired surrogates",
        QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b") + QChar(0xdc00),
        QStringLiteral("a?b?"));
    // The marker counts towards the limit: two letters and three dots make 5.
    row("cut at the limit", QStringLiteral("abcdefgh"), QStringLiteral("ab..."), 5);
    row("exactly the limit is not cut", QStringLiteral("abcde"), QStringLiteral("abcde"), 5);
    // Limit 6 leaves three units before the marker. The emoji needs two and only one is left after
    // "ab", so it is dropped whole and the result has 5 units.
    row("a cut never splits a pair", QStringLiteral("ab🙂cdefg"), QStringLiteral("ab..."), 6);
    row("limit zero", QStringLiteral("abc"), QString(), 0);
}

void TestDisplayText::rules()
{
    QFETCH(QString, text);
    QFETCH(int, limit);
    QFETCH(QString, shown);
    QCOMPARE(DisplayText::sanitized(text, limit), shown);
    // Once safe, always the same.
    if (!shown.endsWith(QLatin1String("...")))
        QCOMPARE(DisplayText::sanitized(shown, limit), shown);
}

void TestDisplayText::fromBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("shown");
    QTest::newRow("UTF-8 text") << QByteArray("Subject: caf\xc3\xa9")
                                << QStringLiteral("Subject: café");
    // C1 controls written in UTF-8: CSI and OSC.
    QTest::newRow("CSI in UTF-8") << QByteArray("a\xc2\x9b"
                                                "31mb")
                                  << QStringLiteral("a?31mb");
    // The literal is split because a hex escape swallows all hex digits after it, so the 0 would
    // otherwise join \x9d.
    QTest::newRow("OSC in UTF-8") << QByteArray("\xc2\x9d"
                                                "0;pwned\x07")
                                  << QStringLiteral("?0;pwned?");
    // The three bytes decode to U+202E and give one '?', so the rules apply to decoded characters
    // and not to single bytes.
    QTest::newRow("RLO in UTF-8") << QByteArray("x\xe2\x80\xaey") << QStringLiteral("x?y");
    QTest::newRow("isolate in UTF-8") << QByteArray("x\xe2\x81\xa6y") << QStringLiteral("x?y");
    QTest::newRow("raw ESC") << QByteArray("\x1b[2J") << QStringLiteral("?[2J");
    // A lone 0x9b is not valid UTF-8, so it decodes to U+FFFD, which is kept, and not to the C1
    // control U+009B.
    QTest::newRow("invalid UTF-8 is a replacement character") << QByteArray("a\x9b"
                                                                            "b")
                                                              << QStringLiteral("a\xfffd"
                                                                                "b");
}

void TestDisplayText::fromBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, shown);
    QCOMPARE(DisplayText::fromBytes(bytes), shown);
}

// A 300 KB text is cut to the limit, whichever way it comes.
void TestDisplayText::capsHugeInput()
{
    const QByteArray huge = QByteArray(300 * 1024, 'x') + "\x1b";
    // No limit is passed, so this also pins the default: 297 letters and three dots make 300. The
    // ESC at the far end is cut away and leaves no '?'.
    QCOMPARE(DisplayText::fromBytes(huge), QString(297, QLatin1Char('x')) + QStringLiteral("..."));
    QCOMPARE(DisplayText::sanitized(QString::fromLatin1(huge), 40),
             QString(37, QLatin1Char('x')) + QStringLiteral("..."));
    // The limit counts UTF-16 units: three of these characters and the marker.
    const QByteArray wide = QByteArray("\xf0\x9f\x99\x82").repeated(1000);
    // Each character is 4 bytes but two UTF-16 units. Limit 10 leaves 7 units before the marker,
    // so three characters (6 units, 12 bytes) fit and a fourth would need 8.
    QCOMPARE(DisplayText::fromBytes(wide, 10),
             QString::fromUtf8(wide.left(12)) + QStringLiteral("..."));
}

QTEST_GUILESS_MAIN(TestDisplayText)
#include "tst_displaytext.moc"
