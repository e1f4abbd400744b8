// The rules beyond the list: header blocks, decoded words, Authentication-Results, the
// provider's verdict, the rule syntax, the bounded regular expression, precedence and the
// rules file. No server involved.
#include "filter/headermatch.h"
#include "rules/rules.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

// Feeds header blocks and rule lines to the rule engine and compares what comes back, mostly
// through Qt Test tables: a _data slot fills the rows, and the slot of the same name then runs
// once per row. Header text written with plain line breaks goes through top() into a HeaderBlock
// or a RuleMessage, and rule text goes through the parser into a Rule or a RuleSet. evaluate()
// answers for one rule, decide() for a whole set together with the list's entries. The slots share
// no state, so each can run alone. The enums are declared as metatypes because table columns and
// QFETCH need that.
Q_DECLARE_METATYPE(Truth)
Q_DECLARE_METATYPE(Decision::Action)
Q_DECLARE_METATYPE(Decision::By)
Q_DECLARE_METATYPE(BoundedRegex::Outcome)

namespace {

// A header block as "TOP n 0" gives it: the line break after the status line first, CR LF line
// ends, the terminating "." line. Tables write it with "\n".
QByteArray top(const char *lines)
{
    // The text is read up to its first NUL, so a table cannot put a NUL byte into a header this
    // way.
    QByteArray h(lines);
    // Each LF becomes CR LF, so tables must not write "\r\n" themselves: it would turn into CR CR
    // LF. A lone CR passes through untouched, which one row of conditions_data() relies on.
    h.replace("\n", "\r\n");
    // "To: x" becomes CR LF, "To: x", CR LF, ".", CR LF. No empty line is put before the dot; a
    // row that needs a body writes its bytes out in full.
    return "\r\n" + h + "\r\n.\r\n";
}

// QVERIFY2 wants a C string as its message. String literals live as long as the program, so the
// pointer can be handed on freely.
const char *truthName(Truth t)
{
    return t == Truth::True ? "True" : t == Truth::False ? "False" : "Unknown";
}

// Joins the results as "method=result" with single blanks, in list order, so that one comparison
// checks their number, order and content at once. Properties such as header.d are left out. An
// empty list gives an empty array.
QByteArray describe(const QList<AuthResult> &results)
{
    QByteArray out;
    for (const AuthResult &r : results)
        out += (out.isEmpty() ? "" : " ") + r.method + "=" + r.result;
    return out;
}

// Parses a rule that a test takes for granted. A typo in a table would otherwise look like a wrong
// Truth; qFatal ends the whole run instead and prints the parser's own message.
Rule rule(const QString &text)
{
    Rule r;
    QString error;
    if (!RuleSet::parseRule(text, &r, &error))
        qFatal("the test's rule does not parse: %s", qPrintable(error));
    return r;
}

// The provider's field, as Postfix with its milters stamps it, above its Received line.
const char provider[] = "mx.home.example";

} // namespace

// Qt Test runs the private slots in the order they are declared and does not count the _data ones
// as tests of their own. A table belongs to its test by name alone, so both must be renamed
// together. With no data members, nothing carries over from one slot to the next.
class TestRules : public QObject
{
    Q_OBJECT
private slots:
    void headerBlock_data();
    void headerBlock();
    void decodedText_data();
    void decodedText();
    void authenticationResults_data();
    void authenticationResults();
    void trustedResults_data();
    void trustedResults();
    void conditions_data();
    void conditions();
    // Has no table because its steps build on each other: the pattern alone first, then the same
    // pattern in a delete rule and in a keep rule.
    void runawayRegexIsStoppedByItsBound();
    void regexOutcomes_data();
    void regexOutcomes();
    void parseErrors_data();
    void parseErrors();
    void fileKeepsGoodRulesAndNamesBadLines();
    void precedence_data();
    void precedence();
    void rulesFile();
    void presetsParse();
};

// ---- header blocks and decoding ------------------------------------------------------------

void TestRules::headerBlock_data()
{
    // Each row must stream its values in the order and with the types of these columns, and QFETCH
    // finds them again by these names.
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QList<QByteArray>>("values");

    // Unfolding removes just the line break. The blank or tab that starts the next line stays,
    // hence "one two" with a blank but a tab before "three".
    QTest::newRow("folded value unfolded")
        << top("Subject: one\n two\n\tthree\nTo: a@b") << QByteArray("subject")
        << QList<QByteArray>{"one two\tthree"};
    // Names are compared without case, so "received" answers for "Received". The X field in
    // between neither ends the search nor shows up in the values.
    QTest::newRow("every field of a name, top first")
        << top("Received: a\nX: 1\nreceived: b\n c") << QByteArray("Received")
        << QList<QByteArray>{"a", "b c"};
    // Written out without top() because it needs an empty line inside. The line break at the very
    // start must not be taken for the end of the header, while the later empty line must be.
    QTest::newRow("the body after the empty line is not header")
        << QByteArray("\r\nSubject: s\r\n\r\nSubject: body\r\n.\r\n") << QByteArray("Subject")
        << QList<QByteArray>{"s"};
    QTest::newRow("LF line ends, no leading break")
        << QByteArray("Subject: lf\n folded\nFrom: x\n") << QByteArray("Subject")
        << QList<QByteArray>{"lf folded"};
    QTest::newRow("blanks before the colon")
        << top("Subject  : spaced") << QByteArray("Subject") << QList<QByteArray>{"spaced"};
    // " Subject: no" starts with a blank, so it continues the garbage line and goes with it. Taken
    // as a field, it would put "no" in front of "yes".
    QTest::newRow("a line that is no field is skipped, its continuation too")
        << top("garbage line\n Subject: no\nSubject: yes") << QByteArray("Subject")
        << QList<QByteArray>{"yes"};
    // A field that is present but empty gives a list with one empty value; an absent field gives
    // an empty list. The two must stay distinct.
    QTest::newRow("empty value") << top("Subject:\nTo: x") << QByteArray("Subject")
                                 << QList<QByteArray>{""};
    QTest::newRow("absent") << top("To: x") << QByteArray("Subject") << QList<QByteArray>{};
}

void TestRules::headerBlock()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, name);
    QFETCH(QList<QByteArray>, values);
    const HeaderBlock block(header);
    QCOMPARE(block.values(name), values);
    // first() must return a null array just when the field is absent. For "Subject:" the list
    // holds one empty value, so first() has to be empty but not null.
    QCOMPARE(block.first(name).isNull(), values.isEmpty());
}

void TestRules::decodedText_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("subject");

    QTest::newRow("B, UTF-8") << top("Subject: =?UTF-8?B?Q2FzaW5vIFJveWFs?=")
                              << QStringLiteral("Casino Royal");
    QTest::newRow("Q, UTF-8, underscore is a blank")
        << top("Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=")
        << QStringLiteral(u"Grüße aus Köln");
    QTest::newRow("Q, ISO-8859-1")
        << top("Subject: =?ISO-8859-1?Q?Caf=E9_cr=E8me?=") << QStringLiteral(u"Café crème");
    QTest::newRow("B, ISO-8859-1, lower-case b")
        << top("Subject: =?iso-8859-1?b?Q2Fm6Q==?=") << QStringLiteral(u"Café");
    // The fold between two encoded words vanishes, so the blank in "Casino Royal" comes from the
    // encoded text itself and not from the line break.
    QTest::newRow("split across folded lines: the blanks between words go")
        << top("Subject: =?UTF-8?B?Q2FzaW5v?=\n =?UTF-8?B?IFJveWFs?=")
        << QStringLiteral("Casino Royal");
    // The first word ends with the byte C3 and the second begins with BC; only together are they
    // "ü". The bytes of neighbouring words in one set must therefore be joined before they are
    // converted.
    QTest::newRow("one character split between two words")
        << top("Subject: =?UTF-8?Q?Gr=C3?=\n\t=?UTF-8?Q?=BC=C3=9Fe?=") << QStringLiteral(u"Grüße");
    // Here joining the bytes would be wrong: E9 is "é" in ISO-8859-1, C3 A9 is "é" in UTF-8. Each
    // word needs its own conversion, and the blank between them still goes.
    QTest::newRow("words in two sets side by side")
        << top("Subject: =?ISO-8859-1?Q?=E9?= =?UTF-8?Q?=C3=A9?=") << QStringLiteral(u"éé");
    // Blanks are dropped only between two encoded words. Next to plain text they belong to the
    // text and must stay.
    QTest::newRow("plain text around words keeps its blanks")
        << top("Subject: Win =?UTF-8?Q?gro=C3=9F?= now") << QStringLiteral(u"Win groß now");
    QTest::newRow("Windows-1251") << top("Subject: =?windows-1251?B?yuDn6O3u?=")
                                  << QStringLiteral(u"Казино");
    QTest::newRow("KOI8-R") << top("Subject: =?KOI8-R?Q?=EB=C1=DA=C9=CE=CF?=")
                            << QStringLiteral(u"Казино");
    // The set's name is spelled without its first hyphen, so names need some tolerance before they
    // are looked up.
    QTest::newRow("ISO-8859-2, spelled iso8859-2")
        << top("Subject: =?iso8859-2?Q?=A3=F3d=BF?=") << QStringLiteral(u"Łódż");
    // The byte 80 stands for the euro sign in Windows-1252 but for a control character in
    // ISO-8859-1, so the alias must not end up at Latin-1.
    QTest::newRow("Windows-1252 via cp1252")
        << top("Subject: =?cp1252?Q?=80_5?=") << QStringLiteral(u"€ 5");
    // The "*en" after the set must be cut off before the set is looked up.
    QTest::newRow("language after the set (RFC 2231)")
        << top("Subject: =?UTF-8*en?Q?hi?=") << QStringLiteral("hi");
    // A word that cannot be decoded is kept letter for letter, markers included, so a rule can
    // still match what was sent. The two rows with broken encodings below follow the same
    // principle.
    QTest::newRow("unknown set stays as sent")
        << top("Subject: =?x-unknown?Q?abc?=") << QStringLiteral("=?x-unknown?Q?abc?=");
    QTest::newRow("broken base64 stays as sent")
        << top("Subject: =?UTF-8?B?***?=") << QStringLiteral("=?UTF-8?B?***?=");
    // An escape needs two hexadecimal digits after "=", and "Z" is none. The whole word stays as
    // it was, with the readable "a" not decoded on its own.
    QTest::newRow("broken Q escape stays as sent")
        << top("Subject: =?UTF-8?Q?a=Z?=") << QStringLiteral("=?UTF-8?Q?a=Z?=");
    QTest::newRow("missing base64 padding")
        << top("Subject: =?UTF-8?B?Q2FzaW5v?=") << QStringLiteral("Casino");
    // The literal is split before "e" because a hexadecimal escape in C++ takes every hex digit
    // that follows, and "\x9fe" would be read as a single escape.
    QTest::newRow("raw UTF-8 bytes") << top("Subject: Gr\xc3\xbc\xc3\x9f"
                                            "e")
                                     << QStringLiteral(u"Grüße");
    // A lone E9 is not valid UTF-8, so raw bytes fall back to Latin-1 instead of turning into a
    // replacement character.
    QTest::newRow("raw Latin-1 bytes") << top("Subject: Caf\xe9") << QStringLiteral(u"Café");
}

void TestRules::decodedText()
{
    QFETCH(QByteArray, header);
    QFETCH(QString, subject);
    const HeaderBlock block(header);
    // Decoding works on the value as HeaderBlock unfolded it. In the folded rows the decoder
    // therefore meets a blank or a tab between the words, no line break.
    QCOMPARE(decodeHeaderText(block.first("Subject")), subject);
}

// ---- Authentication-Results -----------------------------------------------------------------

void TestRules::authenticationResults_data()
{
    // The results column holds what describe() prints, so the properties in the values must parse
    // but do not appear in it.
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("authservId");
    QTest::addColumn<QByteArray>("results");

    QTest::newRow("several methods, properties")
        << QByteArray("mx.home.example; spf=pass smtp.mailfrom=a@b.example; dkim=fail "
                      "header.d=b.example header.s=sel; dmarc=fail header.from=b.example")
        << true << QByteArray("mx.home.example") << QByteArray("spf=pass dkim=fail dmarc=fail");
    // Comments may stand between any two parts, even around the "=", and may nest: "(Postfix
    // (1.2))" ends at the second closing parenthesis, so the depth must be counted.
    QTest::newRow("comments everywhere, nested")
        << QByteArray("mx.home.example (Postfix (1.2)); (why) spf (x) = (y) softfail (sender "
                      "not authorised) smtp.mailfrom=b.example")
        << true << QByteArray("mx.home.example") << QByteArray("spf=softfail");
    // The semicolon in "ab;cd" is inside quotes and must not start a new result. The quotes around
    // the id are removed, which gives mx home.
    QTest::newRow("quoted authserv-id and values")
        << QByteArray("\"mx home\"; dkim=pass header.i=\"@b.example\" header.b=\"ab;cd\"") << true
        << QByteArray("mx home") << QByteArray("dkim=pass");
    // Neither version number is part of a name: the "1" does not join the id, and "dkim/1" is
    // reported as dkim.
    QTest::newRow("version after the id, method version")
        << QByteArray("mx.home.example 1; dkim/1=pass header.d=x.example") << true
        << QByteArray("mx.home.example") << QByteArray("dkim=pass");
    // The quoted "p=reject" holds an equals sign of its own but must not be taken for a further
    // method and result.
    QTest::newRow("reason") << QByteArray("mx.home.example; dmarc=fail reason=\"p=reject\" "
                                          "header.from=x.example")
                            << true << QByteArray("mx.home.example") << QByteArray("dmarc=fail");
    // "none" in place of a result makes a valid field with an empty result list, which is
    // different from a field that cannot be read.
    QTest::newRow("no results") << QByteArray("mx.home.example; none") << true
                                << QByteArray("mx.home.example") << QByteArray();
    // Method and result come back in lower case and "hardfail" is turned into "fail", so later
    // comparisons need one spelling. The id keeps its capitals; whoever compares it has to ignore
    // case.
    QTest::newRow("case of method and result, old hardfail")
        << QByteArray("MX.Home.Example; SPF=HardFail smtp.mailfrom=x.example") << true
        << QByteArray("MX.Home.Example") << QByteArray("spf=fail");
    QTest::newRow("trailing semicolon") << QByteArray("mx.home.example; dkim=none;") << true
                                        << QByteArray("mx.home.example") << QByteArray("dkim=none");
    // dkim=fail was complete before the open comment, yet nothing is returned: an unreadable field
    // gives no results at all. The id is still reported, because it was read before the error.
    QTest::newRow("comment not closed") << QByteArray("mx.home.example; dkim=fail (oops") << false
                                        << QByteArray("mx.home.example") << QByteArray();
    // There is no authserv-id, so the first word, "spf", is read as one and the field is invalid.
    // The pass in it must not be reported.
    QTest::newRow("property without ptype, Microsoft style")
        << QByteArray("spf=pass (sender IP is 192.0.2.1) smtp.mailfrom=x.example; dmarc=none "
                      "action=none header.from=x.example")
        << false << QByteArray("spf") << QByteArray();
    QTest::newRow("result missing") << QByteArray("mx.home.example; dkim=") << false
                                    << QByteArray("mx.home.example") << QByteArray();
    QTest::newRow("something after none") << QByteArray("mx.home.example; none dkim=fail") << false
                                          << QByteArray("mx.home.example") << QByteArray();
    QTest::newRow("empty") << QByteArray("") << false << QByteArray() << QByteArray();
}

void TestRules::authenticationResults()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    QFETCH(QByteArray, authservId);
    QFETCH(QByteArray, results);
    const AuthResultsField f = parseAuthenticationResults(value);
    QCOMPARE(f.valid, valid);
    QCOMPARE(f.authservId, authservId);
    QCOMPARE(describe(f.results), results);
    // Error text and validity must agree: a valid field carries no error, an invalid one always
    // names one.
    QCOMPARE(f.error.isEmpty(), valid);
}

void TestRules::trustedResults_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("authservId");
    QTest::addColumn<QByteArray>("results");

    // Fields with the provider's id that stand directly below each other all count, and their
    // results are listed from the top down.
    QTest::newRow("the provider's fields at the top")
        << top("Authentication-Results: mx.home.example; dmarc=fail header.from=x.example\n"
               "Authentication-Results: mx.home.example; spf=fail smtp.mailfrom=x.example\n"
               "Received: from x.example by mx.home.example\n"
               "From: a@x.example")
        << QByteArray(provider) << QByteArray("dmarc=fail spf=fail");
    QTest::newRow("a field folded over lines")
        << top("Authentication-Results: mx.home.example;\n\tdkim=fail (bad signature)\n"
               "\theader.d=x.example")
        << QByteArray(provider) << QByteArray("dkim=fail");
    // A Received line above the provider's field does not end the search by itself; here none of
    // its fields has been seen before that line.
    QTest::newRow("below the provider's own Received line, above the next hop")
        << top("Return-Path: <a@x.example>\nReceived: by mx.home.example (LMTP)\n"
               "Authentication-Results: mx.home.example; dkim=fail header.d=x.example\n"
               "Received: from x.example by mx.home.example")
        << QByteArray(provider) << QByteArray("dkim=fail");
    // Once the provider's field has been read, the Received line below it closes the range. A
    // field further down came with the message, even if it bears the same id. Were it counted, the
    // result would be "dmarc=pass dmarc=fail".
    QTest::newRow("a forged field below the provider's does not count")
        << top("Authentication-Results: mx.home.example; dmarc=pass header.from=x.example\n"
               "Received: from x.example by mx.home.example\n"
               "Authentication-Results: mx.home.example; dmarc=fail header.from=x.example")
        << QByteArray(provider) << QByteArray("dmarc=pass");
    // The second field bears the right id but stands below one with another id, and that already
    // ends the range. The walk stops there; it does not skip ahead to a better field.
    QTest::newRow("another id on top ends the provider's fields")
        << top("Authentication-Results: relay.other.example; spf=pass smtp.mailfrom=x.example\n"
               "Authentication-Results: mx.home.example; spf=fail smtp.mailfrom=x.example")
        << QByteArray(provider) << QByteArray();
    QTest::newRow("authserv-id mismatch") << top("Authentication-Results: mx.evil.example; "
                                                 "dmarc=fail header.from=x.example")
                                          << QByteArray(provider) << QByteArray();
    QTest::newRow("id compared without case")
        << top("Authentication-Results: MX.HOME.EXAMPLE; dkim=fail header.d=x.example")
        << QByteArray(provider) << QByteArray("dkim=fail");
    // "header.d" has no value, so the first field is invalid and its dkim=fail is dropped with it.
    // Its id was readable and matched, so the walk goes on to the next field.
    QTest::newRow("an unreadable provider field gives nothing, the next still counts")
        << top("Authentication-Results: mx.home.example; dkim=fail header.d\n"
               "Authentication-Results: mx.home.example; spf=fail smtp.mailfrom=x.example")
        << QByteArray(provider) << QByteArray("spf=fail");
    // An empty id must match nothing. Treated as "no restriction", it would let results from
    // anybody count.
    QTest::newRow("an account without an id counts nothing")
        << top("Authentication-Results: mx.home.example; dmarc=fail header.from=x.example")
        << QByteArray() << QByteArray();
}

void TestRules::trustedResults()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, authservId);
    QFETCH(QByteArray, results);
    const HeaderBlock block(header);
    QCOMPARE(describe(trustedAuthResults(block, authservId)), results);
}

// ---- conditions ------------------------------------------------------------------------------

void TestRules::conditions_data()
{
    QTest::addColumn<QString>("rule");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<qint64>("size");
    QTest::addColumn<Truth>("expected");

    const qint64 unknown = -1;
    // Takes plain literals and reads the rule as UTF-8, since some rules hold Cyrillic or accented
    // text. The size comes last so that most rows can leave it out; -1 means it is not known.
    auto row = [&](const char *name, const char *ruleText, const char *lines, Truth t,
                   qint64 size = -1) {
        QTest::newRow(name) << QString::fromUtf8(ruleText) << top(lines) << size << t;
    };
    const Truth T = Truth::True, F = Truth::False, U = Truth::Unknown;
    Q_UNUSED(unknown);

    // The provider's verdict, each field and the edges of the thresholds.
    row("X-Spam-Flag YES", "delete if spam-flag", "X-Spam-Flag: YES", T);
    row("X-Spam-Flag yes, any case", "delete if spam-flag", "x-spam-flag: yes", T);
    row("X-Spam-Flag NO", "delete if spam-flag", "X-Spam-Flag: NO", F);
    // Only the leading word of X-Spam-Status is the verdict; the score behind it is left to
    // spam-score.
    row("X-Spam-Status Yes", "delete if spam-flag", "X-Spam-Status: Yes, score=7.1 required=5.0",
        T);
    row("X-Spam-Status No", "delete if spam-flag", "X-Spam-Status: No, score=1.0 required=5.0", F);
    row("rspamd X-Spam Yes", "delete if spam-flag", "X-Spam: Yes", T);
    // "add header" and "reject" count as a spam verdict, "no action" and "greylist" do not, so the
    // value itself has to be compared, not just the presence of the field.
    row("rspamd action add header", "delete if spam-flag", "X-Rspamd-Action: add header", T);
    row("rspamd action reject", "delete if spam-flag", "X-Rspamd-Action: reject", T);
    row("rspamd action no action", "delete if spam-flag", "X-Rspamd-Action: no action", F);
    row("rspamd action greylist", "delete if spam-flag", "X-Rspamd-Action: greylist", F);
    // Without a verdict field the answer is False, not Unknown: no verdict is treated as "not
    // flagged".
    row("no verdict field", "delete if spam-flag", "Subject: hello", F);
    // The upper field was added later on the way, so it wins. The YES below the Received line came
    // with the message and must not flip the NO.
    row("the topmost flag counts", "delete if spam-flag",
        "X-Spam-Flag: NO\nReceived: from x\nX-Spam-Flag: YES", F);
    // The comparison includes the threshold: 5.0 fires at >= 5, 4.9 in the next row does not. The
    // word "No" plays no part, since the condition looks at the number alone.
    row("score at the threshold", "delete if spam-score >= 5",
        "X-Spam-Status: No, score=5.0 required=5.0", T);
    row("score just below", "delete if spam-score >= 5",
        "X-Spam-Status: No, score=4.9 required=5.0", F);
    row("score from hits=", "delete if spam-score >= 5", "X-Spam-Status: Yes, hits=6.2", T);
    // The sign must be read with the number: -2.5 is below -1, whereas 2.5 would fire.
    row("negative score", "delete if spam-score >= -1", "X-Spam-Status: No, score=-2.5", F);
    row("X-Spam-Score", "delete if spam-score >= 3.5", "X-Spam-Score: 3.5", T);
    // The number before the slash is the score, 12.40, and it reaches 10. The 15.00 after it is
    // not the score.
    row("rspamd score with its bound", "delete if spam-score >= 10", "X-Spam-Score: 12.40 / 15.00",
        T);
    row("X-Rspamd-Score", "delete if spam-score >= 10", "X-Rspamd-Score: 9.99", F);
    // A score field that holds no number gives Unknown, while a header without such a field gives
    // False in the next row. The difference matters once the condition stands under "and" or "or".
    row("unreadable score is undecided", "delete if spam-score >= 5", "X-Spam-Score: lots", U);
    row("no score", "delete if spam-score >= 5", "Subject: x", F);
    row("SCL at the threshold", "delete if scl >= 5", "X-MS-Exchange-Organization-SCL: 5", T);
    row("SCL below", "delete if scl >= 5", "X-MS-Exchange-Organization-SCL: 4", F);
    row("SCL -1 (trusted)", "delete if scl >= 0", "X-MS-Exchange-Organization-SCL: -1", F);
    // As a plain number 12 would pass >= 5. A level outside the accepted range is treated as
    // unreadable instead, so the rule stays undecided.
    row("SCL out of range", "delete if scl >= 5", "X-MS-Exchange-Organization-SCL: 12", U);

    // Authentication results of the provider (mx.home.example, see conditions()).
    row("dmarc fail", "delete if dmarc=fail",
        "Authentication-Results: mx.home.example; dmarc=fail header.from=x.example", T);
    row("dmarc pass", "delete if dmarc=fail",
        "Authentication-Results: mx.home.example; dmarc=pass header.from=x.example", F);
    // Five results times three methods make fifteen rows, from "spf=none is no fail" to
    // "dmarc=policy is no fail". Only an explicit fail may fire a rule that asks for fail.
    for (const char *result : {"none", "neutral", "temperror", "permerror", "policy"}) {
        for (const char *method : {"spf", "dkim", "dmarc"}) {
            const QByteArray name = QByteArray(method) + "=" + result + " is no fail";
            const QByteArray r = QByteArray("delete if ") + method + "=fail";
            const QByteArray h =
                QByteArray("Authentication-Results: mx.home.example; ") + method + "=" + result;
            // The size is written as qint64(-1) because the type streamed must be exactly that of
            // the column; a bare -1 would be an int.
            QTest::newRow(name.constData())
                << QString::fromLatin1(r) << top(h.constData()) << qint64(-1) << F;
        }
    }
    // softfail must not count as fail. A rule that wants it has to name it, as the next row does.
    row("spf softfail is not fail", "delete if spf=fail",
        "Authentication-Results: mx.home.example; spf=softfail smtp.mailfrom=x.example", F);
    row("spf softfail asked for", "delete if spf=softfail",
        "Authentication-Results: mx.home.example; spf=softfail smtp.mailfrom=x.example", T);
    // A message may carry several signatures, and one that passes outweighs those that fail, so
    // dkim=fail is False here.
    row("one good DKIM signature among bad ones", "delete if dkim=fail",
        "Authentication-Results: mx.home.example; dkim=fail header.d=x.example; dkim=pass "
        "header.d=y.example",
        F);
    row("results in capitals, folded with a comment", "delete if dkim=fail",
        "Authentication-Results: mx.home.example;\n\tDKIM=FAIL (bad\n\t signature) "
        "header.d=x.example",
        T);
    row("a quoted authserv-id", "delete if spf=fail",
        "Authentication-Results: \"mx.home.example\"; spf=fail smtp.mailfrom=x.example", T);
    // top() leaves the lone CR in place, so the header really contains "fa", CR, "il". Unfolding
    // drops the CR and the result reads as fail.
    row("a bare CR inside a result, dropped as by unfolding", "delete if dkim=fail",
        "Authentication-Results: mx.home.example; dkim=fa\ril header.d=x.example", T);
    // The word "fail" occurs only in domain names here. A plain text search would fire, so the
    // condition has to compare parsed results.
    row("no result fails", "delete if dkim=fail or spf=softfail or dmarc=fail",
        "Authentication-Results: mx.home.example; dkim=pass header.d=fail.example; spf=pass "
        "smtp.mailfrom=a@fail.example; dmarc=none",
        F);
    // The two results sit in separate fields, so the provider's fields must be gathered before the
    // rule is judged, not looked at one by one.
    row("both fail, in two fields", "delete if dmarc=fail and spf=fail",
        "Authentication-Results: mx.home.example; dmarc=fail header.from=x.example\n"
        "Authentication-Results: mx.home.example; spf=fail smtp.mailfrom=x.example",
        T);
    row("only one of both fails", "delete if dmarc=fail and spf=fail",
        "Authentication-Results: mx.home.example; dmarc=fail header.from=x.example; spf=pass "
        "smtp.mailfrom=x.example",
        F);
    // The provider's own field says nothing about dmarc, and the fail below the Received line is
    // out of range. That leaves no dmarc result, which is False, not Unknown.
    row("forged fail below the provider's field", "delete if dmarc=fail",
        "Authentication-Results: mx.home.example; spf=pass smtp.mailfrom=x.example\n"
        "Received: from x.example by mx.home.example\n"
        "Authentication-Results: mx.home.example; dmarc=fail header.from=x.example",
        F);
    row("fail stamped by another server", "delete if dmarc=fail",
        "Authentication-Results: mx.other.example; dmarc=fail header.from=x.example", F);

    // A field's text: decoded, unfolded, without case unless asked.
    row("From display name, encoded", "delete if from contains \"casino royal\"",
        "From: =?UTF-8?B?Q2FzaW5vIFJveWFs?= <x@y.example>", T);
    row("From address", "delete if from-address is \"x@y.example\"",
        "From: \"Casino\" <X@Y.example>", T);
    // The display name is not part of the address. Searching the whole field would find "casino"
    // here.
    row("From address not in the name", "delete if from-address contains \"casino\"",
        "From: \"Casino\" <x@y.example>", F);
    // Strictly, an encoded word has no place inside quotes, but senders do write it so. The quotes
    // are taken off and the word is decoded all the same.
    row("From name, quoted and encoded", "delete if from-name is \"café\"",
        "From: \"=?ISO-8859-1?Q?Caf=E9?=\" <x@y.example>", T);
    row("From name in the old comment form", "delete if from-name is \"Big Sale\"",
        "From: x@y.example (Big Sale)", T);
    row("From domain ends with", "delete if from-domain ends-with \".example\"",
        "From: a <a@mail.Y.EXAMPLE>", T);
    // "my.example" ends with "y.example", so a comparison from the end would fire. "is" compares
    // the whole domain.
    row("From domain is, not a longer one", "delete if from-domain is \"y.example\"",
        "From: a@my.example", F);
    // The comma in "A, B" is inside quotes and separates nothing. The field holds two mailboxes,
    // and one that matches is enough.
    row("second mailbox of From", "delete if from-address is \"b@c.example\"",
        "From: \"A, B\" <a@a.example>, b@c.example", T);
    row("Subject folded and encoded over two lines", "delete if subject contains \"casino royal\"",
        "Subject: Welcome to =?UTF-8?B?Q2FzaW5v?=\n =?UTF-8?B?IFJveWFs?=", T);
    row("case asked for", "delete if subject contains \"SALE\" case", "Subject: big sale", F);
    row("case asked for, matching", "delete if subject contains \"SALE\" case", "Subject: big SALE",
        T);
    // An empty group holds no address at all, so "to" has to search the field's text, not a list
    // of parsed mailboxes.
    row("To", "delete if to contains \"undisclosed\"", "To: undisclosed-recipients:;", T);
    row("Cc", "delete if cc contains \"boss@\"", "To: me@home.example\nCc: boss@work.example", T);
    row("Reply-To", "delete if reply-to ends-with \".ru\"", "Reply-To: x@y.ru", T);
    row("any named field", "delete if header \"X-Mailer\" contains \"bulk\"",
        "X-Mailer: BulkMailer 3", T);
    // The word stands in the Subject, but the condition asks for X-Mailer. A field that is not
    // there is False.
    row("named field absent", "delete if header \"X-Mailer\" contains \"bulk\"", "Subject: bulk",
        F);
    row("regex", "delete if subject matches /^(re: )?v[i1]agra/", "Subject: V1AGRA now", T);
    row("regex with case", "delete if subject matches /^Viagra/ case", "Subject: viagra", F);
    // After the C++ escapes the rule reads /50\/50/. The backslash keeps the inner slash from
    // ending the pattern.
    row("regex with an escaped slash", "delete if subject matches /50\\/50/", "Subject: 50/50", T);
    // The pattern cannot be judged on such a text, and answering False would claim that it does
    // not match. Unknown leaves the decision to the other rules and the list.
    row("a decoded text that is not valid UTF-16 leaves a pattern undecided",
        "delete if subject matches /x/", "Subject: =?UTF-16BE?B?2AAAeA==?=", U);
    row("anchored regex without case", "delete if subject matches /^Casino/",
        "Subject: casino night", T);
    row("anchored regex, text beginning otherwise", "delete if subject matches /^Casino/",
        "Subject: a casino night", F);
    // The three bytes are U+212A, the Kelvin sign, whose lower case is a plain "k". A quick check
    // of the first letter against "k" and "K" alone would wrongly rule it out.
    row("anchored regex, a non-ASCII capital of its first letter", "delete if subject matches /^k/",
        "Subject: \xe2\x84\xaa", T);
    row("regex on a decoded text", "delete if subject matches /grüße$/",
        "Subject: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?=", T);
    // The rule is in small letters and the decoded subject begins with a capital, so ignoring case
    // must work beyond ASCII.
    row("Cyrillic text, case-insensitive", "delete if subject contains \"казино\"",
        "Subject: =?windows-1251?B?yuDn6O3u?=", T);

    // Size, and combinations.
    row("size at the limit", "delete if size >= 100KB", "Subject: x", T, 100 * 1024);
    // The unit may be set off by a blank and written in small letters. 100 kb are 102400 bytes, so
    // 102399 falls just short.
    row("size just below", "delete if size >= 100 kb", "Subject: x", F, 100 * 1024 - 1);
    // An unknown size is passed as -1. Compared as a number it would be below 100 and give False;
    // it must give Unknown.
    row("size not known", "delete if size >= 100", "Subject: x", U, -1);
    row("size and sender", "delete if size >= 10 and from-domain is \"big.example\"",
        "From: a@big.example", T, 20 * 1024);
    row("size and another sender", "delete if size >= 10 and from-domain is \"big.example\"",
        "From: a@small.example", F, 20 * 1024);
    row("and before or",
        "delete if subject contains \"a\" or subject contains \"b\" and "
        "subject contains \"c\"",
        "Subject: b", F);
    row("parentheses",
        "delete if (subject contains \"a\" or subject contains \"b\") and "
        "subject contains \"c\"",
        "Subject: bc", T);
    // Truth has three values: Unknown gives way where the other side settles the matter. "Unknown
    // or True" is True, "Unknown and False" is False, and "Unknown and True" stays Unknown, as the
    // next two rows show.
    row("undecided or true is true", "delete if size >= 1 or subject contains \"x\"", "Subject: x",
        T, -1);
    row("undecided and false is false", "delete if size >= 1 and subject contains \"y\"",
        "Subject: x", F, -1);
    row("undecided and true is undecided", "delete if size >= 1 and subject contains \"x\"",
        "Subject: x", U, -1);
}

void TestRules::conditions()
{
    QFETCH(QString, rule);
    QFETCH(QByteArray, header);
    QFETCH(qint64, size);
    QFETCH(Truth, expected);
    // provider is the authserv-id the message is judged with, so every Authentication-Results row
    // of the table depends on the spelling mx.home.example.
    RuleMessage message(header, size, provider);
    // QFETCH made a local variable called rule, which hides the helper of that name; the leading
    // :: reaches the function.
    const Truth got = RuleSet::evaluate(::rule(rule), message);
    QVERIFY2(got == expected, truthName(got));
}

void TestRules::runawayRegexIsStoppedByItsBound()
{
    // Nested quantifiers on a text that almost matches: 2^40 ways to fail before the end.
    const QString subject = QString(40, QLatin1Char('a')) + QLatin1Char('!');
    // The second argument says whether case is ignored, the same meaning as the caseInsensitive
    // column of regexOutcomes_data().
    const BoundedRegex runaway(QStringLiteral("^(a+)+$"), false);
    QVERIFY(runaway.isValid());
    // Giving up must be told apart from a failed match. Reported as NoMatch, a keep rule with such
    // a pattern would silently let the message go.
    QCOMPARE(runaway.match(subject), BoundedRegex::Outcome::Undecided);
    // The same pattern decides where it can: a match, and a quick failure.
    QCOMPARE(runaway.match(QString(40, QLatin1Char('a'))), BoundedRegex::Outcome::Match);
    // No "a" at the start means the pattern fails at once, well within the bound, so an honest
    // NoMatch is expected.
    QCOMPARE(runaway.match(QStringLiteral("b")), BoundedRegex::Outcome::NoMatch);

    // As a rule: undecided, so a delete rule takes nothing and a keep rule keeps.
    const QByteArray header = "\r\nSubject: " + subject.toLatin1() + "\r\n.\r\n";
    RuleSet rules = RuleSet::parse({QStringLiteral("delete if subject matches /^(a+)+$/")});
    QCOMPARE(rules.size(), 1);
    RuleMessage message(header);
    QCOMPARE(RuleSet::evaluate(rules.at(0), message), Truth::Unknown);
    // The list's result is handed in ready-made, as a Spam match on the entry "aaa". The undecided
    // delete rule is passed over, and the entry decides.
    Decision d = decide(rules, message, {MatchOutcome::Spam, "aaa"}, {"aaa"});
    QCOMPARE(d.by, Decision::By::BlockingEntry); // the list still decides as before
    // With no list result either, nothing is left to act on the message, and the default is to
    // keep it.
    d = decide(rules, message, {}, {});
    QCOMPARE(d.action, Decision::Action::Keep);
    QCOMPARE(d.by, Decision::By::Nothing);

    rules = RuleSet::parse({QStringLiteral("keep if subject matches /^(a+)+$/")});
    // The same Unknown works the other way in a keep rule: it wins even over a blocking entry. In
    // both directions doubt ends with the message kept by the rules.
    d = decide(rules, message, {MatchOutcome::Spam, "aaa"}, {"aaa"});
    QCOMPARE(d.action, Decision::Action::Keep);
    QCOMPARE(d.by, Decision::By::KeepRule);
    // The reason shown to the user must say that the rule was undecided, since the pattern did not
    // really match.
    QVERIFY2(d.why.contains(QLatin1String("undecided")), qPrintable(d.why));
}

// The shortcuts before PCRE2 (an anchored pattern's first letter, the text checked for
// surrogates once) answer as PCRE2 itself does; a text that is not valid UTF-16 stays
// undecided wherever its bad unit is.
void TestRules::regexOutcomes_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<bool>("caseInsensitive");
    QTest::addColumn<QString>("text");
    QTest::addColumn<BoundedRegex::Outcome>("outcome");
    using O = BoundedRegex::Outcome;
    // D800 is the first half of a surrogate pair. Without its second half a text holding it is not
    // valid UTF-16.
    const QChar lone(char16_t(0xD800));
    QTest::newRow("anchored, first letter matches")
        << "^offer[0-9]+" << false << "offer12" << O::Match;
    QTest::newRow("anchored, other first letter")
        << "^offer[0-9]+" << false << "Offer12" << O::NoMatch;
    QTest::newRow("anchored without case, other case") << "^offer" << true << "OFFER" << O::Match;
    // Ignoring case, "k" also matches U+212A, so a shortcut on the first letter must not reject
    // this text before the real matching starts.
    QTest::newRow("anchored without case, Kelvin sign")
        << "^k" << true << QString(QChar(0x212A)) << O::Match;
    // The "x" is optional, so an empty text matches. A shortcut that insists on a first letter
    // would answer NoMatch.
    QTest::newRow("anchored, empty text") << "^x?" << false << "" << O::Match;
    // The group offers two beginnings, so there is no single first letter to test; "b" has to get
    // through as well as "a".
    QTest::newRow("alternatives at the start") << "^(a|b)c" << false << "bc" << O::Match;
    QTest::newRow("not anchored") << "deal" << false << "big deal" << O::Match;
    // The text is three UTF-16 units but two characters. "^.x$" matches only if the dot takes the
    // whole pair.
    QTest::newRow("surrogate pair")
        << "^.x$" << false << QString::fromUtf16(u"\U0001F600x") << O::Match;
    // The first unit is not "o", so the first-letter shortcut alone would say NoMatch. The
    // validity of the text has to come first.
    QTest::newRow("lone surrogate first, anchored")
        << "^offer" << false << QString(lone) + "abc" << O::Undecided;
    // The bad unit is at index 8, behind eight good ones, and in the next row at index 5. Neither
    // text contains "deal", so a check that overlooked the unit would show up as NoMatch.
    QTest::newRow("lone surrogate after eight units")
        << "deal" << false << "abcdefgh" + QString(lone) << O::Undecided;
    QTest::newRow("lone surrogate in the tail")
        << "deal" << false << "abcde" + QString(lone) << O::Undecided;
}

void TestRules::regexOutcomes()
{
    QFETCH(QString, pattern);
    QFETCH(bool, caseInsensitive);
    QFETCH(QString, text);
    QFETCH(BoundedRegex::Outcome, outcome);
    const BoundedRegex regex(pattern, caseInsensitive);
    QVERIFY(regex.isValid());
    QCOMPARE(regex.match(text), outcome);
}

// ---- the syntax ----------------------------------------------------------------------------

void TestRules::parseErrors_data()
{
    // The error column holds only a telling piece of the message, so the rest of the wording can
    // change without touching the table.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("error");

    QTest::newRow("unknown action") << "remove if spam-flag"
                                    << "delete, keep or ask";
    QTest::newRow("no if") << "delete spam-flag"
                           << "\"if\"";
    // When the line simply stops, the message adds "(at the end)", because there is no word it
    // could point to.
    QTest::newRow("no condition") << "delete if"
                                  << "a condition is expected (at the end)";
    QTest::newRow("unknown condition") << "delete if spammy"
                                       << "a condition is expected";
    QTest::newRow("half a rule: and without more") << "delete if spam-flag and"
                                                   << "a condition is expected (at the end)";
    QTest::newRow("missing >=") << "delete if spam-score 5"
                                << "\">=\" is expected";
    QTest::newRow("not a number") << "delete if spam-score >= five"
                                  << "a number is expected";
    QTest::newRow("SCL takes whole numbers") << "delete if scl >= 4.5"
                                             << "a whole number";
    // Sizes take no sign, unlike spam-score, where conditions_data() uses >= -1 as a valid
    // threshold.
    QTest::newRow("negative size") << "delete if size >= -5"
                                   << "a whole number";
    QTest::newRow("none is no fail") << "delete if dkim=none"
                                     << "dkim= takes fail";
    QTest::newRow("softfail only for spf") << "delete if dmarc=softfail"
                                           << "dmarc= takes fail";
    QTest::newRow("text without quotes") << "delete if subject contains casino"
                                         << "a \"text\" in quotes is expected";
    // Every text contains the empty text, so this rule would delete all mail that has the field.
    // It is refused when parsed, not when applied.
    QTest::newRow("empty text takes everything") << "delete if subject contains \"\""
                                                 << "the text is empty";
    QTest::newRow("text not closed") << "delete if subject contains \"casino"
                                     << "is not closed";
    QTest::newRow("regex only after matches") << "delete if subject contains /x/"
                                              << "a \"text\" in quotes is expected";
    // The pattern is compiled while the rule is parsed, so a bad one is reported with its line and
    // never reaches a message.
    QTest::newRow("regex does not compile") << "delete if subject matches /(a/"
                                            << "does not compile";
    QTest::newRow("unknown operator") << "delete if subject has \"x\""
                                      << "contains, is";
    // "contains" stands where the quoted field name belongs, so the parser must not take the bare
    // word for a name.
    QTest::newRow("header without a name") << "delete if header contains \"x\""
                                           << "a field name in quotes";
    QTest::newRow("bad field name") << "delete if header \"X Mailer\" contains \"x\""
                                    << "a field name in quotes";
    QTest::newRow("parenthesis not closed") << "delete if (spam-flag or scl >= 5"
                                            << "\")\" is expected";
    QTest::newRow("something after the end") << "delete if spam-flag spam-flag"
                                             << "\"and\", \"or\" or the end";
    // After the C++ escapes the rule holds a backslash followed by "n". Such escapes are refused
    // rather than read as a line break or as a plain "n".
    QTest::newRow("bad escape") << "delete if subject contains \"a\\nb\""
                                << "only \\\"";
    QTest::newRow("stray character") << "delete if subject contains \"x\" !"
                                     << "\"!\"";
}

void TestRules::parseErrors()
{
    QFETCH(QString, line);
    QFETCH(QString, error);
    Rule r;
    QString why;
    QVERIFY(!RuleSet::parseRule(line, &r, &why));
    QVERIFY2(why.contains(error), qPrintable(why));
    // A failed parse must leave no condition behind, or a caller could go on with half a rule,
    // such as "delete if spam-flag" from a line that ends in "and".
    QVERIFY(!r.condition);
}

void TestRules::fileKeepsGoodRulesAndNamesBadLines()
{
    const QStringList lines{
        QStringLiteral("# the provider's verdict"),
        QStringLiteral("delete if spam-flag   # flagged by the provider"),
        QStringLiteral(""),
        QStringLiteral("delete if spam-score >= "),
        QStringLiteral("  keep if from-domain is \"work.example\""),
        QStringLiteral("ask if subject contains \"#1 offer\""),
        QStringLiteral("Delete IF SCL >= 5"),
        QStringLiteral("delete if subject contains \"x\" or"),
    };
    QList<RuleSet::Error> errors;
    const RuleSet set = RuleSet::parse(lines, &errors);
    QCOMPARE(set.size(), 4);
    // Lines are counted from 1, with comments and empty lines included, so the number is the one
    // an editor shows.
    QCOMPARE(set.at(0).line, 2);
    QCOMPARE(set.at(0).text, QStringLiteral("delete if spam-flag"));
    // The comment is cut from the rule's text and kept apart, without its "#" and the blanks
    // around it.
    QCOMPARE(set.at(0).comment, QStringLiteral("flagged by the provider"));
    QCOMPARE(set.at(1).line, 5);
    QCOMPARE(set.at(1).action, Rule::Action::Keep);
    QCOMPARE(set.at(2).action, Rule::Action::Ask);
    // The "#" stands inside quotes here, so it belongs to the text and starts no comment.
    QCOMPARE(set.at(2).text, QStringLiteral("ask if subject contains \"#1 offer\""));
    // "Delete IF SCL >= 5" counts as a good rule, so keywords are read without regard to case.
    QCOMPARE(set.at(3).line, 7);
    QCOMPARE(errors.size(), 2);
    QCOMPARE(errors.at(0).line, 4);
    QCOMPARE(errors.at(1).line, 8);
    QVERIFY(!set.usesAuthResults());
    // The size stands on one side of "or" and the dkim result on the other. Both questions must
    // look through the whole condition, not just its first part.
    QVERIFY(RuleSet::parse({QStringLiteral("delete if size >= 5 or dkim=fail")}).usesSize());
    QVERIFY(RuleSet::parse({QStringLiteral("delete if size >= 5 or dkim=fail")}).usesAuthResults());
}

// ---- precedence and why ----------------------------------------------------------------------

void TestRules::precedence_data()
{
    QTest::addColumn<QStringList>("rules");
    QTest::addColumn<QList<QByteArray>>("entries");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<Decision::Action>("action");
    QTest::addColumn<Decision::By>("by");
    QTest::addColumn<QString>("why");

    // Every row uses this one message. The delete, keep and ask rules below all fire on it, and so
    // does the entry "spam.example", so only the order of precedence decides.
    const QByteArray spam = top("From: Win <win@spam.example>\nX-Spam-Flag: YES\n"
                                "Subject: prize");
    using A = Decision::Action;
    using B = Decision::By;
    const QString deleteFlag = QStringLiteral("delete if spam-flag");
    const QString keepWin = QStringLiteral("keep if from-address is \"win@spam.example\"");
    const QString askPrize = QStringLiteral("ask if subject contains \"prize\"");

    // The leading "*" marks an entry as trusted. The blocking entry stands first in the list and
    // the delete rule fires too, yet the trusted entry wins over both.
    QTest::newRow("trusted entry wins over a delete rule")
        << QStringList{deleteFlag} << QList<QByteArray>{"spam.example", "*win@spam.example"} << spam
        << A::Keep << B::TrustedEntry << QStringLiteral("trusted entry \"*win@spam.example\"");
    QTest::newRow("keep rule wins over the list and a delete rule before it")
        << QStringList{deleteFlag, keepWin} << QList<QByteArray>{"spam.example"} << spam << A::Keep
        << B::KeepRule
        << QStringLiteral("rule at line 2: keep if from-address is \"win@spam.example\"");
    // Rule and entry would both delete; what is tested is that the rule is named as the reason.
    QTest::newRow("delete rule before the list's blocking entry")
        << QStringList{deleteFlag} << QList<QByteArray>{"spam.example"} << spam << A::Delete
        << B::Rule << QStringLiteral("rule at line 1: delete if spam-flag");
    QTest::newRow("first firing rule in file order: ask")
        << QStringList{askPrize, deleteFlag} << QList<QByteArray>{} << spam << A::Ask << B::Rule
        << QStringLiteral("rule at line 1: ask if subject contains \"prize\"");
    QTest::newRow("first firing rule in file order: delete")
        << QStringList{QStringLiteral("# comment"), deleteFlag, askPrize} << QList<QByteArray>{}
        << spam << A::Delete << B::Rule << QStringLiteral("rule at line 2: delete if spam-flag");
    // The message has no SCL field, so the rule is False and the list has its turn. The reason
    // names the second entry, the one that matched.
    QTest::newRow("no rule fires: the list's entry")
        << QStringList{QStringLiteral("delete if scl >= 5")}
        << QList<QByteArray>{"nothing", "spam.example"} << spam << A::Delete << B::BlockingEntry
        << QStringLiteral("entry \"spam.example\"");
    QTest::newRow("nothing names it: kept")
        << QStringList{QStringLiteral("delete if scl >= 5")} << QList<QByteArray>{"other.example"}
        << spam << A::Keep << B::Nothing << QStringLiteral("no rule or entry");
    // Dropping just the dangling "and" would leave a rule that fires on this message and deletes
    // it. The whole line is ignored instead.
    QTest::newRow("a rule that does not parse is not used")
        << QStringList{QStringLiteral("delete if spam-flag and")} << QList<QByteArray>{} << spam
        << A::Keep << B::Nothing << QStringLiteral("no rule or entry");
}

void TestRules::precedence()
{
    QFETCH(QStringList, rules);
    QFETCH(QList<QByteArray>, entries);
    QFETCH(QByteArray, header);
    QFETCH(Decision::Action, action);
    QFETCH(Decision::By, by);
    QFETCH(QString, why);
    const RuleSet set = RuleSet::parse(rules);
    RuleMessage message(header);
    const Decision d = decide(set, message, matchHeader(header, entries), entries);
    // QCOMPARE leaves the test at the first difference, so with the reason compared first a
    // failing row prints which rule or entry decided.
    QCOMPARE(d.why, why);
    QCOMPARE(d.action, action);
    QCOMPARE(d.by, by);
    // deletes() is true for Ask as well as for Delete; only Keep is left out.
    QCOMPARE(d.deletes(), action != Decision::Action::Keep);
}

// ---- the file ------------------------------------------------------------------------------

void TestRules::rulesFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = RulesFile::pathIn(dir.path());
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("Rules.txt"));

    // Starts with something in the list so that read() is seen to clear it, not just to add
    // nothing.
    QStringList lines{QStringLiteral("left over")};
    QVERIFY(RulesFile::read(path, &lines)); // no file yet: no rules
    QVERIFY(lines.isEmpty());

    // The empty string at the end is a line of its own and has to survive writing and reading.
    const QStringList written{QStringLiteral("# mine"),
                              QStringLiteral("delete if subject contains \"казино\""), QString()};
    QVERIFY(RulesFile::write(path, written));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The bytes are compared without any conversion: UTF-8 with no byte-order mark, and CR LF
    // after each line. Three lines give three line ends, the last for the empty line.
    QCOMPARE(f.readAll(), QByteArray("# mine\r\ndelete if subject contains \"\xd0\xba\xd0\xb0\xd0"
                                     "\xb7\xd0\xb8\xd0\xbd\xd0\xbe\"\r\n\r\n"));
    f.close();
    QVERIFY(RulesFile::read(path, &lines));
    // The final line end closes the last line and does not open a fourth, so what was written
    // comes back unchanged.
    QCOMPARE(lines, written);
    // Rules.txt must be the only file listed in the folder, so writing may not leave a helper file
    // next to it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("Rules.txt")});

    // LF and CR line ends and a byte-order mark read the same.
    QVERIFY(f.open(QIODevice::WriteOnly));
    // The literal is split after the mark because "a" is a hex digit and would be drawn into the
    // escape \xBF.
    f.write("\xEF\xBB\xBF"
            "a\nb\rc");
    f.close();
    QVERIFY(RulesFile::read(path, &lines));
    QCOMPARE(lines, (QStringList{"a", "b", "c"}));

    // Not UTF-8: a clear error, nothing read.
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A lone E9 byte is not UTF-8. Header text falls back to Latin-1 in that case, but a rules
    // file is refused, since a misread rule could delete the wrong mail.
    f.write("delete if subject contains \"caf\xe9\"\r\n");
    f.close();
    QString error;
    QVERIFY(!RulesFile::read(path, &lines, &error));
    // The three lines of the read before must be gone, so a caller that overlooks the failure has
    // no old rules in hand.
    QVERIFY(lines.isEmpty());
    QVERIFY2(error.contains(QLatin1String("UTF-8")), qPrintable(error));

    // A write that cannot happen leaves the old file whole.
    QVERIFY(!RulesFile::write(dir.filePath("no/such/folder/Rules.txt"), written, &error));
    QVERIFY(!error.isEmpty());
    // The path names the folder itself, which cannot be replaced by a file. The error argument is
    // optional and left out here.
    QVERIFY(!RulesFile::write(dir.path(), written));
}

void TestRules::presetsParse()
{
    // Without this check an empty list of presets would pass, because the loop below would test
    // nothing.
    QVERIFY(!rulePresets().isEmpty());
    for (const RulePreset &p : rulePresets()) {
        Rule r;
        QString error;
        QVERIFY2(RuleSet::parseRule(p.rule, &r, &error), qPrintable(p.rule + ": " + error));
        // Presets are meant to be delete rules only; adding one that keeps or asks fails here.
        QCOMPARE(r.action, Rule::Action::Delete);
    }
}

// Runs with a QCoreApplication, so no display is needed. The moc output is included after the
// class because Q_OBJECT is used in a source file, not in a header.
QTEST_GUILESS_MAIN(TestRules)
#include "tst_rules.moc"
