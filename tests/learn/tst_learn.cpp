// The learned score: the tokens of tricky header blocks, the model's updates and their undoing,
// its file, and the mail files it learns from.

#include "learnsamples.h"

#include "learn/headertokens.h"
#include "learn/learnedmodel.h"
#include "learn/learnedscore.h"
#include "learn/learnedstep.h"
#include "learn/mailsource.h"
#include "rules/headerblock.h"
#include "rules/rules.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Lists the readable form of each token, in the order of hashes(). The true asks HeaderTokens to
// keep the texts, which the model itself does not need: it works on the hashes.
QByteArrayList textsOf(const QByteArray &header, const QByteArray &authservId = {})
{
    const HeaderTokens tokens = HeaderTokens::of(header, authservId, true);
    QByteArrayList texts;
    for (const quint64 h : tokens.hashes())
        texts << tokens.text(h);
    return texts;
}

// Replaces what the file held, and is false if the open fails or fewer bytes are taken than given.
// The bytes go out unchanged, so CR LF stays CR LF. It makes no folders: the caller does that
// first. The file is closed when f goes out of scope.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Learns samples 0 to spam - 1 and 0 to ham - 1, so a test picks an index in that range for a
// message already learned and a higher one for a new message. trained(3, 3) knows spam(0) to
// spam(2), and spam(100) is new to it.
LearnedModel trained(int spam, int ham)
{
    LearnedModel m;
    for (int i = 0; i < spam; ++i) {
        // A named local, so the bytes outlive the block that is built on them.
        const QByteArray sample = LearnSamples::spam(i);
        const HeaderBlock b(sample);
        m.learn(HeaderTokens::fingerprint(b), HeaderTokens(b).hashes(), true);
    }
    for (int i = 0; i < ham; ++i) {
        const QByteArray sample = LearnSamples::ham(i);
        const HeaderBlock b(sample);
        m.learn(HeaderTokens::fingerprint(b), HeaderTokens(b).hashes(), false);
    }
    return m;
}

} // namespace

// Qt Test runs these slots in the order declared, and runs a slot once per row where one with the
// same name and _data exists. No fields are shared: each test trains its own model, so one can be
// run alone or moved.
class TestLearn : public QObject
{
    Q_OBJECT

private slots:
    void tokens_data();
    void tokens();
    void tokensOncePerMessage();
    void fingerprint();
    void foldedAnywhere();
    void storedTokensStayTheSame();
    void registrableDomain_data();
    void registrableDomain();

    void scoreLearnsFromFewDecisions();
    void mostlyUnknownStaysBelowDelete();
    void learningTwiceCountsOnce();
    void reversedDecisionMovesTheCounts();
    void unlearnRestoresTheModel();
    void verdictNamesTheTokens();
    void bands();
    void placeAmongTheVerdicts_data();
    void placeAmongTheVerdicts();
    void decisionsLearnedIntoTheFile();

    void fileRoundTrip();
    void damagedFileIsRefused_data();
    void damagedFileIsRefused();
    void modelFileInAFolder();

    void mailSources();
};

// Rows pair a header with tokens that must appear and tokens that must not. Other tokens in the
// result are no failure, so a row lists just what it is about.
void TestLearn::tokens_data()
{
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("authservId");
    QTest::addColumn<QByteArrayList>("present");
    QTest::addColumn<QByteArrayList>("absent");

    // Encoded words of two character sets, decoded and split into words in lower case.
    QTest::newRow("encoded subject")
        << QByteArray("Subject: =?UTF-8?B?R3LDvMOfZQ==?= =?ISO-8859-1?Q?_f=FCr_Sie?=\r\n")
        << QByteArray()
        << QByteArrayList{"subj:grüße", "subj:für", "subj:sie", "subj.charset:utf-8",
                          "subj.caps:few"}
        << QByteArrayList{"subj:=?utf-8?b?r3ldvmofzq==?="};
    // The address is put in lower case, but the shape of its local part is taken from the letters
    // as sent: JM is one run of capitals and gives A. The registrable domain keeps three labels
    // here, because co is a short second level under a country.
    QTest::newRow("encoded display name")
        << QByteArray("From: =?utf-8?q?J=C3=BCrgen_M=C3=BCller?= <JM@Mail.Example.CO.UK>\n")
        << QByteArray()
        << QByteArrayList{"from:jm@mail.example.co.uk",
                          "from.dom:mail.example.co.uk",
                          "from.rdom:example.co.uk",
                          "from.name:jürgen",
                          "from.name:müller",
                          "from.name.encoded:yes",
                          "from.local:A"}
        << QByteArrayList{"from.name:(none)"};
    // A Received field folded over three lines reads as one.
    QTest::newRow("folded received")
        << QByteArray("Received: from mail.spammer.biz (dsl-1-2.isp.example\r\n"
                      "    [203.0.113.45]) by mx.provider.example\r\n"
                      "\t(Postfix) with ESMTP id ABC for <u@x>; Tue, 14 May 2002 08:01:04 +0100\r\n"
                      "Date: Tue, 14 May 2002 04:30:00 +0100\r\n")
        << QByteArray() << QByteArrayList{"rcvd0.helo:spammer.biz", "rcvd0.rdns:isp.example",
                                          "rcvd0.net:203.0.113",    "rcvd0.by:provider.example",
                                          "rcvd.with:esmtp",        "rcvd.rdns.helo:other",
                                          "rcvd.count:1",           "date.skew:-6h"}
        << QByteArrayList{"rcvd.nofrom:0"};
    // Nothing but an unknown field: every missing part says so.
    QTest::newRow("missing fields")
        << QByteArray("X-Odd: something\n") << QByteArray()
        << QByteArrayList{"subj:(missing)",    "msgid:(missing)", "from:(missing)",
                          "to:(missing)",      "date:(missing)",  "rcvd.count:0",
                          "x.x-odd:something", "field:x-odd",     "order:(top)>x-odd"}
        << QByteArrayList{"from.rdom:"};
    // The first line has no colon after From and must not count as a field, hence
    // order:(top)>from. A Date that is there but can't be read gets a token of its own, distinct
    // from a missing one.
    QTest::newRow("mbox line skipped, date unreadable")
        << QByteArray("From someone@example.org  Thu Aug 22 12:36:23 2002\n"
                      "From: someone@example.org\nDate: sometime\nSubject: Hi\n")
        << QByteArray()
        << QByteArrayList{"from:someone@example.org", "date:(unreadable)", "from.name:(none)",
                          "order:(top)>from"}
        << QByteArrayList{"date:(missing)", "subj:(missing)"};
    // Only the account's own provider's results count: none without its id.
    const QByteArray auth(
        "Authentication-Results: mx.provider.example; spf=fail "
        "smtp.mailfrom=x.example; dkim=pass header.d=x.example\n"
        "Received: from a (a [192.0.2.1]) by b; Tue, 14 May 2002 08:01:04 +0100\n");
    // The id given here equals the one that opens the Authentication-Results field, so its results
    // become tokens.
    QTest::newRow("provider's results")
        << auth << QByteArray("mx.provider.example")
        << QByteArrayList{"auth:spf=fail", "auth:dkim=pass"} << QByteArrayList{};
    // The header is the same as in the row above, so the id alone makes the difference: results
    // written under another name could come from the sender.
    QTest::newRow("results of another id")
        << auth << QByteArray("other.example") << QByteArrayList{}
        << QByteArrayList{"auth:spf=fail", "auth:dkim=pass"};
    // Numbers in a subject are mostly made up: their look counts, not their digits.
    QTest::newRow("subject numbers")
        << QByteArray("Subject: Lose weight now!!! 5326171310876554443333\n") << QByteArray()
        << QByteArrayList{"subj:lose", "subj:weight", "subj.has:!", "subj.tail:9", "subj:#9le32"}
        << QByteArrayList{"subj:5326171310876554443333"};
}

// Looks for each listed text in the full token list. On a missing one the message prints that
// list, which shows what the tokenizer made instead.
void TestLearn::tokens()
{
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, authservId);
    QFETCH(QByteArrayList, present);
    QFETCH(QByteArrayList, absent);
    const QByteArrayList texts = textsOf(header, authservId);
    for (const QByteArray &t : present)
        QVERIFY2(texts.contains(t), t + " not among: " + texts.join(", "));
    for (const QByteArray &t : absent)
        QVERIFY2(!texts.contains(t), t + " should not be among the tokens");
}

void TestLearn::tokensOncePerMessage()
{
    // Two fields that give the same tokens: each token once, and the hashes alone (without
    // texts) are the same as with them.
    const QByteArray header = "X-Tag: alpha alpha beta\nX-Tag: beta alpha\n";
    const HeaderTokens plain = HeaderTokens::of(header);
    const HeaderTokens withTexts = HeaderTokens::of(header, {}, true);
    // Compares the order as well as the values, so asking for texts must not change the sequence
    // either.
    QCOMPARE(plain.hashes(), withTexts.hashes());
    // Sorted first, since adjacent_find sees equal values only when they are neighbours.
    std::vector<quint64> sorted = plain.hashes();
    std::sort(sorted.begin(), sorted.end());
    QVERIFY(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    const QByteArrayList texts = textsOf(header);
    // alpha stands three times in the header, twice in the first field and once in the second, and
    // still gives one token.
    QCOMPARE(texts.count("x.x-tag:alpha"), 1);
    QCOMPARE(texts.count("order:x-tag>x-tag"), 1);
}

void TestLearn::fingerprint()
{
    // The same message by TOP (CR LF), from a saved copy (LF) or folded otherwise: one message.
    const QByteArray crlf = "From: a@example.org\r\nSubject: one\r\n two\r\n";
    const QByteArray lf = "From: a@example.org\nSubject: one\n two\n";
    // Two things differ from lf: more blanks after the colon, and a tab in place of the space
    // after the line break.
    const QByteArray refolded = "From:   a@example.org\nSubject: one\n\ttwo\n";
    const quint64 f = HeaderTokens::fingerprint(HeaderBlock(crlf));
    QCOMPARE(HeaderTokens::fingerprint(HeaderBlock(lf)), f);
    QCOMPARE(HeaderTokens::fingerprint(HeaderBlock(refolded)), f);
    // The counterpart: one changed word in the subject must give another fingerprint, or two
    // messages would be taken for one by the model.
    QVERIFY(HeaderTokens::fingerprint(HeaderBlock("From: a@example.org\nSubject: one three\n")) !=
            f);
}

// A folding line break at any byte of a field, whatever its place among the eight-byte steps
// the tokenizer reads in, gives the tokens of the same field on one line.
void TestLearn::foldedAnywhere()
{
    // X-Mailer's first bytes are a token of their own: a line break left in them would show.
    auto sortedTokens = [](const QByteArray &value) {
        // Sorted, so that the comparison is about which tokens come out and not the order they are
        // found in.
        std::vector<quint64> h =
            HeaderTokens::of("Subject: " + value + "\nX-Mailer: " + value + "\n").hashes();
        std::sort(h.begin(), h.end());
        return h;
    };
    // CR LF, a bare LF and a bare CR each count as a line break when a blank or tab follows.
    for (const QByteArray &fold : {QByteArray("\r\n "), QByteArray("\n\t"), QByteArray("\r ")}) {
        // Leads of 1 to 17 bytes move the two blanks through more than two eight-byte steps, so a
        // break falls at the start, the middle and the end of a step.
        for (int lead = 1; lead < 18; ++lead) {
            const QByteArray value = QByteArray(lead, 'x') + " ab cd";
            // The value has two blanks, at lead and lead + 3. With lead 1 it is "x ab cd", and the
            // breaks go in at 1 and 4, one at a time.
            for (qsizetype at = value.indexOf(' '); at >= 0; at = value.indexOf(' ', at + 1)) {
                // Unfolded, the blank after the line break stays.
                QByteArray line = value;
                // The expected line keeps the same blank the fold ends with. For "\n\t" that is a
                // tab, so both sides differ in the line break alone.
                line[at] = fold.back();
                QByteArray folded = value;
                folded.replace(at, 1, fold);
                // The failing value is shown percent-encoded, since a raw CR or LF would be
                // invisible in the output.
                QVERIFY2(sortedTokens(folded) == sortedTokens(line), folded.toPercentEncoding(" "));
            }
        }
    }
}

// Learned.dat keeps tokens and messages by these hashes: a tokenizer that made others would
// make every model already learned worth nothing (and keep wanted messages it was taught).
void TestLearn::storedTokensStayTheSame()
{
    const QByteArray header =
        "Received: from mail.example.org (mail.example.org [192.0.2.7])\r\n"
        "\tby mx.provider.example with ESMTP; Tue, 14 May 2002 08:01:04 +0100\r\n"
        "From: \"Ann Example\" <Ann@Example.org>\r\n"
        "Subject: Meeting notes for Tuesday\r\n"
        "Message-ID: <20020514.abc123@example.org>\r\n"
        "X-Mailer: Mutt 1.4\r\n";
    const HeaderTokens t = HeaderTokens::of(header, {}, true);
    // Messages are stored by this value. If it changed, a message learned before would look new,
    // and learning it again would count it twice.
    QCOMPARE(HeaderTokens::fingerprint(HeaderBlock(header)), Q_UINT64_C(0x5b75b1864d723c17));
    // Texts with the hashes they have in stored files. The texts show how values are made: five
    // fields fall under le8, the 25 characters of the subject under le32, and 20020514.abc123 has
    // the shape 9.a9. A new kind of token passes here unnoticed; one whose hash or text changes
    // fails.
    const QList<QPair<QByteArray, quint64>> known = {
        {"fields:le8", Q_UINT64_C(0xa96ac65d5df5a900)},
        {"field:received", Q_UINT64_C(0x76ee69f3b31f11dc)},
        {"order:(top)>received", Q_UINT64_C(0x2835241d9aa1c025)},
        {"rcvd0.helo:example.org", Q_UINT64_C(0x759492872e9ca67c)},
        {"rcvd.helo.shape:a.a.a", Q_UINT64_C(0x7d2939f3c77fd1ef)},
        {"rcvd0.rdns:example.org", Q_UINT64_C(0x8a7a36ae8463bc49)},
        {"rcvd.rdns.helo:same", Q_UINT64_C(0x6a9ce8090bb171ee)},
        {"rcvd0.net:192.0.2", Q_UINT64_C(0x5c985bdccc880149)},
        {"rcvd0.by:provider.example", Q_UINT64_C(0x49bd595d987bfd44)},
        {"rcvd.with:esmtp", Q_UINT64_C(0x8e2afc7000ec5a54)},
        {"field:from", Q_UINT64_C(0x76b81ed871e6d02a)},
        {"order:received>from", Q_UINT64_C(0x288d9037d0c7d0fc)},
        {"from:ann@example.org", Q_UINT64_C(0xe1ad02c96ae08b81)},
        {"from.dom:example.org", Q_UINT64_C(0x369c8cc719943e0)},
        {"from.rdom:example.org", Q_UINT64_C(0x746e91737f80e7f9)},
        {"from.local:Aa", Q_UINT64_C(0xac31e36e707081aa)},
        {"from.name:ann", Q_UINT64_C(0x6bd82996bbd4565d)},
        {"from.name:example", Q_UINT64_C(0x6b253d87af66803a)},
        {"from.name.shape:Aa Aa", Q_UINT64_C(0x115b039fbf4ad039)},
        {"field:subject", Q_UINT64_C(0x76fbf0c1f49cc7ea)},
        {"order:from>subject", Q_UINT64_C(0x2854a7b66e0ba6fd)},
        {"subj:meeting", Q_UINT64_C(0xdb55379c1f39bc9b)},
        {"subj:notes", Q_UINT64_C(0xdb1f2d47dd859283)},
        {"subj:for", Q_UINT64_C(0xdbc15fe826cda02a)},
        {"subj:tuesday", Q_UINT64_C(0xdbf7d5ee37bf33ab)},
        {"subj.len:le32", Q_UINT64_C(0xabe0ce6c67160400)},
        {"subj.caps:few", Q_UINT64_C(0xcbb6cd775d648426)},
        {"subj.tail:Aa", Q_UINT64_C(0x2fdbd1bf6bcb9b76)},
        {"field:message-id", Q_UINT64_C(0x76a729c57627bd70)},
        {"order:subject>message-id", Q_UINT64_C(0x2847ecf60a3bc098)},
        {"msgid.rdom:example.org", Q_UINT64_C(0x640d72e2cb2af0ff)},
        {"msgid.dom.shape:a.a", Q_UINT64_C(0x8837822fcf641776)},
        {"msgid.shape:9.a9", Q_UINT64_C(0x5eb4e57c9323338)},
        {"field:x-mailer", Q_UINT64_C(0x767b68620670060f)},
        {"order:message-id>x-mailer", Q_UINT64_C(0x284f32055b77ec1d)},
        {"mailer:mutt 1.4", Q_UINT64_C(0x44056c75059a6c53)},
        {"mailer.w:mutt", Q_UINT64_C(0x5a7ceffca8707563)},
        {"to:(missing)", Q_UINT64_C(0xd07de578b322b210)},
        {"msgid.vs.from:same", Q_UINT64_C(0xfbadcfb320bbab61)},
        {"rcvd.count:1", Q_UINT64_C(0x4d7a90b9f81b6dd4)},
        {"date:(missing)", Q_UINT64_C(0xe6fed7279d3ad8db)},
    };
    // Looks up from hash to text, the direction that proves the stored number still stands for the
    // same token.
    for (const auto &[text, hash] : known) {
        QCOMPARE(t.text(hash), text);
    }
}

// Host names and the part of them a sender would register, which the .rdom tokens are built on.
void TestLearn::registrableDomain_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("plain") << QByteArray("mail.Example.com") << QByteArray("example.com");
    QTest::newRow("two labels") << QByteArray("example.com") << QByteArray("example.com");
    // co has two letters and stands under a two-letter country, so it counts as part of the ending
    // and one more label is kept.
    QTest::newRow("country under short level")
        << QByteArray("a.b.example.co.uk") << QByteArray("example.co.uk");
    // ie is a country too, but tuatha is too long to be such a second level, so two labels are
    // enough.
    QTest::newRow("country, long second level")
        << QByteArray("www.tuatha.ie") << QByteArray("tuatha.ie");
    QTest::newRow("one label") << QByteArray("localhost") << QByteArray("localhost");
    QTest::newRow("trailing dot") << QByteArray("mx.example.org.") << QByteArray("example.org");
    // An address must come back whole: cut like a name, it would become 2.17 and bring unrelated
    // networks together.
    QTest::newRow("address") << QByteArray("192.0.2.17") << QByteArray("192.0.2.17");
}

void TestLearn::registrableDomain()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, expected);
    QCOMPARE(HeaderTokens::registrableDomain(host), expected);
}

// Follows one new spam and one new wanted message through three states of the model: empty, three
// decisions of each kind, and 25 of each.
void TestLearn::scoreLearnsFromFewDecisions()
{
    // Index 100 lies outside what trained() learns below, so the scores come from tokens shared
    // with other samples and not from having seen this very message.
    const HeaderTokens nextSpam = HeaderTokens::of(LearnSamples::spam(100));
    const HeaderTokens nextHam = HeaderTokens::of(LearnSamples::ham(100));
    LearnedModel m;
    QCOMPARE(m.score(nextSpam.hashes()), 0.5); // nothing learned: neutral
    m = trained(3, 3);
    const double spamAfter3 = m.score(nextSpam.hashes());
    const double hamAfter3 = m.score(nextHam.hashes());
    QVERIFY2(spamAfter3 > 0.5 && hamAfter3 < 0.5,
             qPrintable(QStringLiteral("%1 %2").arg(spamAfter3).arg(hamAfter3)));
    // Three of each already lean the right way but are too few for the score to act on.
    QVERIFY(!LearnedScore::ready(m));
    // More decisions, more certainty: an update is incremental, one message at a time.
    m = trained(25, 25);
    QVERIFY(LearnedScore::ready(m));
    QVERIFY(m.score(nextSpam.hashes()) >= LearnedScore::DeleteThreshold);
    QVERIFY(m.score(nextHam.hashes()) < LearnedScore::UnsureThreshold);
    // At least as high, not higher: a score near its upper end has little room left to grow.
    QVERIFY(m.score(nextSpam.hashes()) >= spamAfter3);
}

// Shows that strong evidence from a few tokens is held back when most of the message is unknown,
// and that the minKnown parameter is what holds it back.
void TestLearn::mostlyUnknownStaysBelowDelete()
{
    // Includes spam(1), whose From line and subject ending 1771 are copied below.
    const LearnedModel m = trained(25, 25);
    // The spam's own sender and subject, among many fields the model has never seen: too little
    // known to delete on, so at most "probably spam".
    QByteArray header = "From: \"Best Deals\" <deals1@offers-1.example>\r\n"
                        "Subject: =?iso-8859-1?Q?FREE_offer_for_you!!_Act_now?= 1771\r\n";
    // Thirty field names and values found in no sample, so their tokens have no counts and the
    // known ones are a small share of the message.
    for (int i = 0; i < 30; ++i)
        header += "X-Unseen-" + QByteArray::number(i) + ": value" + QByteArray::number(i) + "\r\n";
    const double s = m.score(HeaderTokens::of(header).hashes());
    QVERIFY2(s > 0.5 && s < LearnedScore::DeleteThreshold, qPrintable(QString::number(s)));
    // Without the bound the same evidence deletes.
    LearnedModel::Parameters p = m.parameters();
    // With no share of known tokens required, the bound drops out.
    p.minKnown = 0;
    // A copy with the same counts: the parameter is the only difference between the two scores.
    LearnedModel unbounded = m;
    unbounded.setParameters(p);
    QVERIFY(unbounded.score(HeaderTokens::of(header).hashes()) >= LearnedScore::DeleteThreshold);
}

// A message asked about again with the same answer must leave the model untouched, or repeated
// runs over one mailbox would pile up its counts.
void TestLearn::learningTwiceCountsOnce()
{
    LearnedModel m = trained(2, 2);
    // The saved bytes stand for the whole state, so this also catches token counts that moved
    // while the message totals did not.
    const QByteArray before = m.save();
    const QByteArray sample = LearnSamples::spam(0);
    const HeaderBlock b(sample);
    // False here means nothing changed: spam(0) was learned as spam by trained(2, 2).
    QVERIFY(!m.learn(HeaderTokens::fingerprint(b), HeaderTokens(b).hashes(), true));
    QCOMPARE(m.save(), before);
    QCOMPARE(m.spamMessages(), 2u);
}

// Learning a known message with the other answer is a move, not a second message: the total stays
// four while 2 and 2 become 1 and 3.
void TestLearn::reversedDecisionMovesTheCounts()
{
    LearnedModel m = trained(2, 2);
    const QByteArray sample = LearnSamples::spam(1);
    const HeaderBlock b(sample);
    const HeaderTokens t(b);
    const quint64 fp = HeaderTokens::fingerprint(b);
    // 1 stands for learned as spam, 0 for learned as wanted and -1 for not learned.
    QCOMPARE(m.learnedAs(fp), 1);
    // One token stands for all. Its spam count is at least 1, because this message was learned as
    // spam, so c.spam - 1 below can't go under zero.
    const quint64 token = t.hashes().front();
    // A copy of the counts, taken before learn() moves them.
    const LearnedModel::Counts c = m.counts(token);
    // The user says it was wanted after all: off the spam side, onto the wanted side.
    QVERIFY(m.learn(fp, t.hashes(), false));
    QCOMPARE(m.learnedAs(fp), 0);
    QCOMPARE(m.spamMessages(), 1u);
    QCOMPARE(m.hamMessages(), 3u);
    QCOMPARE(m.counts(token).spam, c.spam - 1);
    QCOMPARE(m.counts(token).ham, c.ham + 1);
}

// Learns a new message and takes it back, then compares saved bytes and score with those from
// before.
void TestLearn::unlearnRestoresTheModel()
{
    LearnedModel m = trained(4, 4);
    const QByteArray before = m.save();
    // Index 77 is not among the four learned, so this learn() adds a message instead of meeting
    // one already there.
    const QByteArray sample = LearnSamples::spam(77);
    const HeaderBlock b(sample);
    const HeaderTokens t(b);
    const quint64 fp = HeaderTokens::fingerprint(b);
    const double scoreBefore = m.score(t.hashes());
    QVERIFY(m.learn(fp, t.hashes(), true));
    QVERIFY(m.score(t.hashes()) > scoreBefore);
    // unlearn() is not told spam or wanted: the side comes from what the model remembers for the
    // fingerprint. The caller hands in the token hashes again.
    QVERIFY(m.unlearn(fp, t.hashes()));
    QCOMPARE(m.learnedAs(fp), -1);
    QCOMPARE(m.save(), before); // every count back as it was, new tokens gone from the file
    QCOMPARE(m.score(t.hashes()), scoreBefore);
    // The fingerprint went with the first call, so a second one finds nothing to take back and
    // must not lower the counts again.
    QVERIFY(!m.unlearn(fp, t.hashes()));
    // Counts never go below zero, whatever is taken back.
    LearnedModel empty;
    QVERIFY(!empty.unlearn(fp, t.hashes()));
    QCOMPARE(empty.spamMessages(), 0u);
}

// Checks the reasons given with a verdict: they must speak for spam, be readable, belong to this
// message and come strongest first.
void TestLearn::verdictNamesTheTokens()
{
    const LearnedModel m = trained(25, 25);
    // Texts are asked for here, since the verdict names its tokens by them.
    const LearnedScore::Verdict v =
        LearnedScore::judge(m, HeaderTokens::of(LearnSamples::spam(200), {}, true));
    QCOMPARE(v.band, LearnedScore::Band::Spam);
    QVERIFY(!v.forSpam.isEmpty());
    // A listed token must lean to spam by itself and must not show up as a name starting with #.
    for (const auto &t : v.forSpam)
        QVERIFY2(t.probability > 0.5 && !t.text.startsWith('#'), t.text);
    // Equal probabilities may follow each other; a rise may not.
    for (qsizetype i = 1; i < v.forSpam.size(); ++i)
        QVERIFY(v.forSpam.at(i - 1).probability >= v.forSpam.at(i).probability);
    const QByteArrayList spamTokens = textsOf(LearnSamples::spam(200));
    QVERIFY(spamTokens.contains(v.forSpam.first().text));
    // The summary opens with the score to three decimals, then the details in parentheses.
    QVERIFY2(v.summary().startsWith(QString::number(v.score, 'f', 3) + QStringLiteral(" (")),
             qPrintable(v.summary()));
}

// Each threshold belongs to the band above it: exactly DeleteThreshold is Spam, and the next
// smaller double is already Unsure.
void TestLearn::bands()
{
    using LearnedScore::Band;
    QCOMPARE(LearnedScore::bandOf(LearnedScore::DeleteThreshold), Band::Spam);
    QCOMPARE(LearnedScore::bandOf(std::nextafter(LearnedScore::DeleteThreshold, 0.0)),
             Band::Unsure);
    QCOMPARE(LearnedScore::bandOf(LearnedScore::UnsureThreshold), Band::Unsure);
    QCOMPARE(LearnedScore::bandOf(std::nextafter(LearnedScore::UnsureThreshold, 0.0)), Band::Ham);
    QCOMPARE(QByteArray(LearnedScore::bandWord(Band::Unsure)), QByteArray("unsure"));
}

// One row per situation the step can meet: how much is learned, whether acting is turned on, and
// what was decided earlier. The enums travel as int, so Qt Test needs no registration for them.
void TestLearn::placeAmongTheVerdicts_data()
{
    QTest::addColumn<int>("trained");   // decisions of each kind
    QTest::addColumn<bool>("acts");     // turned on
    QTest::addColumn<int>("decidedBy"); // Decision::By before the step
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<int>("action"); // Decision::Action after
    QTest::addColumn<bool>("probablySpam");
    QTest::addColumn<QString>("why");
    const int nothing = int(Decision::By::Nothing);
    const int del = int(Decision::Action::Delete), keep = int(Decision::Action::Keep);
    // Index 400 is beyond what a row trains, so these are new messages to the model.
    const QByteArray spam = LearnSamples::spam(400), ham = LearnSamples::ham(400);
    QTest::newRow("spam, on, ready")
        << 25 << true << nothing << spam << del << false << QStringLiteral("learned score 1.000 (");
    // Turned off, the score is still worked out and still marks the message, but the action stays
    // Keep.
    QTest::newRow("spam, off") << 25 << false << nothing << spam << keep << true
                               << QStringLiteral("probably spam: learned score 1.000 (");
    // 19 of each kind is not yet enough to delete on, so being turned on changes nothing: the
    // message is marked as in the row above.
    QTest::newRow("spam, on, not ready") << 19 << true << nothing << spam << keep << true
                                         << QStringLiteral("probably spam: learned score");
    QTest::newRow("wanted") << 25 << true << nothing << ham << keep << false << QString();
    // Whatever an entry or a rule decided stands: trusted entries and keep rules keep.
    QTest::newRow("trusted entry") << 25 << true << int(Decision::By::TrustedEntry) << spam << keep
                                   << false << QStringLiteral("decided before");
    QTest::newRow("keep rule") << 25 << true << int(Decision::By::KeepRule) << spam << keep << false
                               << QStringLiteral("decided before");
    // A message learned as wanted is wanted when it comes again.
    QTest::newRow("learned as wanted")
        << 25 << true << nothing << LearnSamples::ham(3) << keep << false << QString();
    // Without decisions the score is neutral, which is no ground for a mark, let alone a deletion.
    QTest::newRow("nothing learned") << 0 << true << nothing << spam << keep << false << QString();
}

// Builds the decision as earlier steps would leave it, runs the step on it and checks what it
// changed.
void TestLearn::placeAmongTheVerdicts()
{
    QFETCH(int, trained);
    QFETCH(bool, acts);
    QFETCH(int, decidedBy);
    QFETCH(QByteArray, header);
    QFETCH(int, action);
    QFETCH(bool, probablySpam);
    QFETCH(QString, why);
    // The :: is needed: the fetched int trained hides the function of the same name.
    const LearnedModel model = trained > 0 ? ::trained(trained, trained) : LearnedModel();
    RuleMessage message(header);
    Decision d;
    d.by = Decision::By(decidedBy);
    // A recognizable reason, so the row can tell that the step left an earlier decision's words
    // alone.
    if (d.by != Decision::By::Nothing)
        d.why = QStringLiteral("decided before");
    // The decision is changed in place: it goes in with the earlier result and comes out with the
    // final one.
    LearnedScore::apply({&model, acts}, message, &d);
    QCOMPARE(int(d.action), action);
    QCOMPARE(d.probablySpam, probablySpam);
    QVERIFY2(d.why.startsWith(why), qPrintable(d.why));
    // The step puts its name to a decision only when it deletes. A message merely marked as
    // probably spam is not recorded as decided by the score.
    QCOMPARE(d.by == Decision::By::LearnedScore, action == int(Decision::Action::Delete));
    // -1.0 lies outside the range of scores and means none was computed. An earlier decision must
    // keep it so, since the step has no say there.
    if (d.by == Decision::By(decidedBy) && decidedBy != int(Decision::By::Nothing))
        QCOMPARE(d.learnedScore, -1.0); // not even worked out
}

// Runs the whole path of a decision: read the file, learn, write it back. Each call stands alone,
// and the next one builds on what the file holds.
void TestLearn::decisionsLearnedIntoTheFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("Learned.dat"));
    QString error;
    // The folder is new and empty, so this also shows that a missing file is a starting point and
    // not an error.
    QVERIFY(LearnedScore::learnInto(
        path, {{LearnSamples::spam(1), true}, {LearnSamples::ham(1), false}}, &error));
    LearnedModel m;
    QVERIFY(LearnedScore::loadFile(path, &m, &error));
    QCOMPARE(m.spamMessages(), 1u);
    QCOMPARE(m.hamMessages(), 1u);
    // A later run reverses one: read afresh, moved, written whole.
    QVERIFY(LearnedScore::learnInto(path, {{LearnSamples::spam(1), false}}, &error));
    // m still holds 1 and 1 from the first load. Getting 0 and 2 shows that loading replaces the
    // model instead of adding to it.
    QVERIFY(LearnedScore::loadFile(path, &m, &error));
    QCOMPARE(m.spamMessages(), 0u);
    QCOMPARE(m.hamMessages(), 2u);
    // A damaged file takes nothing and stays as it is.
    QVERIFY(writeFile(path, "QLRN damaged"));
    // Starting over from an empty model here would wipe out what the user taught, so the call must
    // fail and write nothing.
    QVERIFY(!LearnedScore::learnInto(path, {{LearnSamples::spam(2), true}}, &error));
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("QLRN damaged"));
}

// Saving, loading and saving again must give the same bytes. Unequal numbers, 5 and 7, would show
// the two totals being swapped.
void TestLearn::fileRoundTrip()
{
    const LearnedModel m = trained(5, 7);
    LearnedModel loaded;
    QString error;
    QVERIFY2(loaded.load(m.save(), &error), qPrintable(error));
    QCOMPARE(loaded.save(), m.save());
    QCOMPARE(loaded.spamMessages(), 5u);
    QCOMPARE(loaded.hamMessages(), 7u);
    QCOMPARE(loaded.tokenCount(), m.tokenCount());
    // ham(3) is among the seven learned, so this proves the remembered messages come back and not
    // just the token counts.
    const QByteArray sample = LearnSamples::ham(3);
    const HeaderBlock b(sample);
    QCOMPARE(loaded.learnedAs(HeaderTokens::fingerprint(b)), 0);
    const HeaderTokens t = HeaderTokens::of(LearnSamples::spam(50));
    QCOMPARE(loaded.score(t.hashes()), m.score(t.hashes()));
}

// Each kind of damage must be named by its own reason, which the rows give as a part of the error
// text.
void TestLearn::damagedFileIsRefused_data()
{
    QTest::addColumn<int>("cut");  // bytes cut off the end
    QTest::addColumn<int>("flip"); // byte to change, or -1
    QTest::addColumn<QString>("why");
    QTest::newRow("cut short") << 9 << -1 << QStringLiteral("cut short");
    // Length and opening bytes stay right, so it takes the checksum to notice.
    QTest::newRow("one byte changed") << 0 << 40 << QStringLiteral("checksum");
    // A change in byte 0 would upset the checksum too. That the other reason is expected means the
    // opening bytes are looked at first.
    QTest::newRow("not one") << 0 << 0 << QStringLiteral("not a learned-score file");
    // A cut of -1 stands for no bytes at all, and flip must then be -1 as well, as there is no
    // byte to change.
    QTest::newRow("empty") << -1 << -1 << QStringLiteral("not a learned-score file");
}

void TestLearn::damagedFileIsRefused()
{
    QFETCH(int, cut);
    QFETCH(int, flip);
    QFETCH(QString, why);
    QByteArray bytes = trained(3, 3).save();
    if (cut < 0)
        bytes.clear();
    else
        bytes.chop(cut);
    // XOR with 0x10 turns over one bit, so the byte is sure to differ from what it was.
    if (flip >= 0)
        bytes[flip] = char(bytes[flip] ^ 0x10);
    // Not an empty model: a load that clears or half fills its target before failing would show in
    // the comparison below.
    LearnedModel m = trained(1, 1);
    const QByteArray before = m.save();
    QString error;
    QVERIFY(!m.load(bytes, &error));
    QVERIFY2(error.contains(why), qPrintable(error));
    QCOMPARE(m.save(), before); // left as it was
}

// The file's life on disk: not there, saved, read back, damaged.
void TestLearn::modelFileInAFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The Quellmail folder does not exist yet, so saveFile() has to create it.
    const QString path = dir.filePath(QStringLiteral("Quellmail/Learned.dat"));
    // Filled on purpose: loadFile() must empty it when there is no file, and not leave the old
    // counts standing.
    LearnedModel m = trained(2, 2);
    QString error;
    // No file yet: an empty model.
    QVERIFY(LearnedScore::loadFile(path, &m, &error));
    QCOMPARE(m.spamMessages(), 0u);
    m = trained(3, 2);
    QVERIFY2(LearnedScore::saveFile(path, m, &error), qPrintable(error));
    LearnedModel read;
    QVERIFY(LearnedScore::loadFile(path, &read, &error));
    QCOMPARE(read.save(), m.save());
    // A damaged file is an error, and stays on disk as it was for the user to see.
    QFile f(path);
    // ReadWrite keeps what is in the file, where WriteOnly would cut it to nothing.
    QVERIFY(f.open(QIODevice::ReadWrite));
    // Two bytes are overwritten in place at offset 10, so the length stays right and the content
    // does not.
    f.seek(10);
    f.write("xx");
    f.close();
    // Read back from disk as the state to compare with. The file is closed again when the lambda
    // ends, before loadFile() opens it.
    const QByteArray damaged = [&] {
        QFile g(path);
        return g.open(QIODevice::ReadOnly) ? g.readAll() : QByteArray();
    }();
    QVERIFY(!LearnedScore::loadFile(path, &read, &error));
    QVERIFY(!error.isEmpty());
    QFile g(path);
    QVERIFY(g.open(QIODevice::ReadOnly));
    QCOMPARE(g.readAll(), damaged);
}

// Lays out one folder with each kind of source, then reads them one by one and at last the folder
// itself.
void TestLearn::mailSources()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Starts with CR LF because a sample ends after its last field: this makes the blank line that
    // closes the header. The line starting with From must stay body text.
    const QByteArray body = "\r\nHello\r\nFrom the body, not a field: x\r\n";
    // One message file with CR LF line ends.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("one.eml")), LearnSamples::ham(1) + body));
    // An mbox of three, the "From " lines of the body quoted as mbox files do.
    QByteArray mbox;
    for (int i = 0; i < 3; ++i)
        mbox += "From sender@example.org  Thu Aug 22 12:36:23 2002\n" + LearnSamples::spam(i) +
                "\nbody " + QByteArray::number(i) + "\n>From quoted\n\n";
    QVERIFY(writeFile(dir.filePath(QStringLiteral("box.mbox")), mbox));
    // A Maildir: cur and new read, tmp not.
    QDir d(dir.path());
    // Made beforehand, since writeFile() can't create a file in a folder that is not there.
    for (const char *sub : {"maildir/cur", "maildir/new", "maildir/tmp"})
        QVERIFY(d.mkpath(QLatin1String(sub)));
    // The part after the colon is how a Maildir notes flags, S for seen. It is no file extension,
    // so it must not keep the message from being read.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("maildir/cur/1:2,S")), LearnSamples::ham(2)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("maildir/new/2")), LearnSamples::ham(3)));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("maildir/tmp/3")), LearnSamples::ham(4)));
    // JSON text and no header: the file that a folder read passes over and a direct read refuses.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("notes.txt")), "{\"id\": 1}\n"));

    QList<MailSource::Header> headers;
    QString error;
    QVERIFY2(MailSource::read(dir.filePath(QStringLiteral("one.eml")), &headers, &error),
             qPrintable(error));
    QCOMPARE(headers.size(), 1);
    // The header comes back byte for byte, CR LF included and without the blank line or the body.
    QCOMPARE(headers.first().header, LearnSamples::ham(1));
    // Emptied before each read, so the size tells about that read alone.
    headers.clear();
    QVERIFY(MailSource::read(dir.filePath(QStringLiteral("box.mbox")), &headers, &error));
    QCOMPARE(headers.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(headers.at(i).header, LearnSamples::spam(i));
        // Messages in an mbox are numbered from 1: the first is box.mbox#1.
        QVERIFY(headers.at(i).where.endsWith(QStringLiteral("box.mbox#%1").arg(i + 1)));
    }
    headers.clear();
    QVERIFY(MailSource::read(dir.filePath(QStringLiteral("maildir")), &headers, &error));
    // Two, not three, because the message in tmp may still be in delivery. The one from cur comes
    // before the one from new.
    QCOMPARE(headers.size(), 2);
    QCOMPARE(headers.at(0).header, LearnSamples::ham(2));
    QCOMPARE(headers.at(1).header, LearnSamples::ham(3));
    // A plain folder: its mail files, not the rest.
    headers.clear();
    QVERIFY(MailSource::read(dir.path(), &headers, &error));
    // One from one.eml and three from box.mbox. The maildir folder inside is not entered, or its
    // two messages would make six.
    QCOMPARE(headers.size(), 4);
    // Named itself, a file that is not mail is an error; so is a path that is not there.
    headers.clear();
    QVERIFY(!MailSource::read(dir.filePath(QStringLiteral("notes.txt")), &headers, &error));
    QVERIFY2(error.contains(QStringLiteral("not a message")), qPrintable(error));
    QVERIFY(!MailSource::read(dir.filePath(QStringLiteral("missing")), &headers, &error));
    // Neither failed read may leave a header behind.
    QVERIFY(headers.isEmpty());
}

// Runs without a display, as nothing here needs a GUI. The .moc include after it is needed because
// the Q_OBJECT class stands in a .cpp file.
QTEST_GUILESS_MAIN(TestLearn)
#include "tst_learn.moc"
