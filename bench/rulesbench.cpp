// The rules at scale: 10,000 header blocks against 100 rules of every kind, beside the list's
// matcher on the same headers, and the whole decision (list + rules) per message.
#include "filter/headermatch.h"
#include "randomtext.h"
#include "rules/rules.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTextStream>

#include <algorithm>
#include <cstdlib>

namespace {

using RandomText::domain;
using RandomText::word;

// A header block as "TOP n 0" returns it, about 2 to 3 KB: Received lines, the provider's
// authentication results and verdict, a signature, the usual fields, some encoded.
QByteArray makeHeader(QRandomGenerator &rng, const QList<QByteArray> &domains)
{
    // One sender in five comes from the shared pool of domains, which the rules and list entries
    // also draw on, so some of them have something to match.
    const QByteArray from =
        word(rng, 3, 10) + "@" +
        (rng.bounded(5) == 0 ? domains.at(rng.bounded(int(domains.size()))) : domain(rng));
    QByteArray h = "\r\nReturn-Path: <" + from + ">\r\nDelivered-To: me@home.example\r\n";
    static const char *const verdicts[] = {"pass", "fail", "none", "softfail", "neutral"};
    // DKIM passes nine times in ten and is otherwise "fail" or "none". SPF takes any of the five
    // verdicts, DMARC one of the first three. The QByteArray around the first makes + join texts,
    // not add to a pointer.
    h += "Authentication-Results: mx.home.example; dkim=" +
         QByteArray(verdicts[rng.bounded(10) ? 0 : 1 + rng.bounded(2)]) +
         " (1024-bit key) header.d=" + domain(rng) + "; spf=" + verdicts[rng.bounded(5)] +
         " smtp.mailfrom=" + from + "; dmarc=" + verdicts[rng.bounded(3)] +
         " header.from=" + domain(rng) + "\r\n";
    // The score runs from 0.0 to 9.9 in tenths and is drawn apart from the Yes or No before it, so
    // a "No" can carry 9.5.
    h += "X-Spam-Status: " + QByteArray(rng.bounded(10) ? "No" : "Yes") +
         ", score=" + QByteArray::number(rng.bounded(100) / 10.0) +
         " required=5.0 tests=BAYES_00,DKIM_SIGNED autolearn=ham\r\n";
    h += "X-Spam-Flag: " + QByteArray(rng.bounded(10) ? "NO" : "YES") + "\r\n";
    // Three to six Received fields, each folded over three lines: a line that starts with a tab
    // continues the field above it.
    const int hops = 3 + rng.bounded(4);
    for (int i = 0; i < hops; ++i)
        h += "Received: from " + domain(rng) + " (" + domain(rng) + " [192.0.2." +
             QByteArray::number(rng.bounded(255)) + "])\r\n\tby mx.home.example (Postfix) " +
             "with ESMTPS id " + word(rng, 10, 12).toUpper() +
             "\r\n\tfor <me@home.example>; Tue, 22 Dec 2026 10:00:00 +0000 (UTC)\r\n";
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + domain(rng) +
         "; s=sel; h=from:to:subject:date; bh=" + word(rng, 40, 44) + "=; b=" + word(rng, 60, 70) +
         "\r\n\t" + word(rng, 60, 70) + "\r\n";
    // A third of the names are Base64 encoded words, whose text can be compared only after
    // decoding.
    if (rng.bounded(3) == 0)
        h += "From: =?UTF-8?B?" + (word(rng, 4, 9) + " " + word(rng, 4, 9)).toBase64() + "?= <" +
             from + ">\r\n";
    else
        h += "From: \"" + word(rng, 4, 9) + " " + word(rng, 4, 9) + "\" <" + from + ">\r\n";
    h += "To: me@home.example\r\n";
    // A third of the subjects are encoded too, as two encoded words on two lines. Here "_" stands
    // for a space and "=E9" for an accented e, and the line break between the words is not part of
    // the decoded text.
    if (rng.bounded(3) == 0)
        h += "Subject: =?ISO-8859-1?Q?" + word(rng, 3, 8) + "_=E9t=E9_" + word(rng, 3, 8) +
             "?=\r\n =?ISO-8859-1?Q?" + word(rng, 3, 8) + "?=\r\n";
    else
        h += "Subject: " + word(rng, 3, 8) + " " + word(rng, 3, 8) + " " + word(rng, 3, 8) + "\r\n";
    h += "Date: Tue, 22 Dec 2026 04:00:00 +0000\r\nMessage-ID: <" + word(rng, 20, 30) + "@" +
         domain(rng) + ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain\r\n";
    const int extra = 2 + rng.bounded(5);
    for (int i = 0; i < extra; ++i)
        h += "X-" + word(rng, 4, 10) + ": " + word(rng, 10, 60) + "\r\n";
    // The empty line ends the header and the single dot ends the POP3 answer; both stay in the
    // block.
    h += "\r\n.\r\n";
    return h;
}

// 100 rules of the kinds users write: verdicts and authentication first, then senders and
// subjects as texts and regular expressions, some combined with size.
QStringList makeRules(QRandomGenerator &rng, const QList<QByteArray> &domains)
{
    // These six are the same for every seed. They also set the starting size, so the loop below
    // begins at 6 % 6 = 0, the first kind.
    QStringList rules{QStringLiteral("keep if from-domain is \"work.example\""),
                      QStringLiteral("delete if spam-flag"),
                      QStringLiteral("delete if spam-score >= 8"),
                      QStringLiteral("delete if scl >= 5"),
                      QStringLiteral("delete if dmarc=fail and spf=fail"),
                      QStringLiteral("ask if dkim=fail")};
    // Advances on every pass, also for the kinds that do not use d. The 94 passes therefore take
    // 94 different places in a pool of 200; the modulo needs a pool that is not empty.
    int i = 0;
    while (rules.size() < 100) {
        const QString d = QString::fromLatin1(domains.at(i++ % domains.size()));
        // Each case must add exactly one rule, because the size both picks the next kind and ends
        // the loop. The first four kinds get 16 rules each and the last two 15.
        switch (rules.size() % 6) {
        case 0:
            rules << QStringLiteral("delete if from-domain is \"%1\"").arg(d);
            break;
        case 1:
            rules << QStringLiteral("delete if subject contains \"%1\"")
                         .arg(QString::fromLatin1(word(rng, 5, 8)));
            break;
        case 2:
            rules << QStringLiteral("delete if from contains \"%1\"")
                         .arg(QString::fromLatin1(word(rng, 5, 8)));
            break;
        case 3:
            rules << QStringLiteral("delete if subject matches /^%1[0-9]+ (offer|deal)/")
                         .arg(QString::fromLatin1(word(rng, 3, 5)));
            break;
        case 4:
            rules
                << QStringLiteral("delete if size >= 500 and from-domain ends-with \".%1\"").arg(d);
            break;
        default:
            rules << QStringLiteral("keep if header \"X-%1\" contains \"%2\"")
                         .arg(QString::fromLatin1(word(rng, 4, 8)),
                              QString::fromLatin1(word(rng, 4, 8)));
            break;
        }
    }
    return rules;
}

// The phases stay functions of their own, so a profiler can count each alone
// (valgrind --tool=callgrind --toggle-collect=everyRuleOnEveryHeader).
Q_NEVER_INLINE void listMatcher(const HeaderMatcher &matcher, const QList<QByteArray> &headers,
                                QList<MatchResult> *results)
{
    // Writes by index and does not append, so *results must already hold one element per header.
    for (int i = 0; i < headers.size(); ++i)
        (*results)[i] = matcher.match(headers.at(i));
}

// Every rule evaluated on every header, nothing cut short. fingerprint: every answer in order,
// so two builds can be shown to answer alike.
Q_NEVER_INLINE int everyRuleOnEveryHeader(const RuleSet &rules, const QList<QByteArray> &headers,
                                          quint64 *fingerprint)
{
    int fired = 0;
    // Each answer is XORed in and the sum multiplied, so the order counts as well as the values.
    // Unsigned overflow wraps, which is well defined.
    quint64 h = 14695981039346656037ull;
    for (const QByteArray &header : headers) {
        // One RuleMessage serves all the rules for its header. It is built inside the timed loop,
        // so its cost is part of the figure.
        RuleMessage m(header, 4096, "mx.home.example");
        for (const Rule &r : rules.rules()) {
            const Truth t = RuleSet::evaluate(r, m);
            fired += t == Truth::True;
            h = (h ^ quint64(t)) * 1099511628211ull;
        }
    }
    *fingerprint = h;
    return fired;
}

// The totals of one pass over all headers. byRule and byEntry are counted from who decided,
// whatever the action, so they need not add up to deletes.
struct Decisions
{
    int deletes = 0, byRule = 0, byEntry = 0;
    quint64 fingerprint = 0;
};

// The decision a run makes per message: the list's result, then the rules by precedence.
Q_NEVER_INLINE Decisions decisions(const RuleSet &rules, const QList<QByteArray> &headers,
                                   const QList<MatchResult> &listResults,
                                   const QList<QByteArray> &entries)
{
    Decisions out;
    quint64 h = 14695981039346656037ull;
    for (int i = 0; i < headers.size(); ++i) {
        RuleMessage m(headers.at(i), 4096, "mx.home.example");
        // headers and listResults run in parallel: result i must come from header i. That is why
        // listMatcher has to run first, on the same list.
        const Decision d = decide(rules, m, listResults.at(i), entries);
        out.deletes += d.deletes();
        out.byRule += d.by == Decision::By::Rule;
        out.byEntry += d.by == Decision::By::BlockingEntry;
        // The rule number is shifted by one so that -1 would enter as 0 and not as a huge unsigned
        // value.
        for (const quint64 v : {quint64(d.action), quint64(d.by), quint64(d.rule + 1),
                                quint64(qHash(d.entry)), quint64(qHash(d.why))})
            h = (h ^ v) * 1099511628211ull;
    }
    out.fingerprint = h;
    return out;
}

// What a run does per message, whole: the list's matcher, then the decision beside it.
Q_NEVER_INLINE int listAndDecisions(const HeaderMatcher &matcher, const RuleSet &rules,
                                    const QList<QByteArray> &headers,
                                    const QList<QByteArray> &entries)
{
    int deletes = 0;
    for (const QByteArray &header : headers) {
        // The result is used at once and not stored, unlike in the separate phases. decide() gets
        // the same inputs as in decisions(), so the two delete counts can be compared.
        const MatchResult listResult = matcher.match(header);
        RuleMessage m(header, 4096, "mx.home.example");
        deletes += decide(rules, m, listResult, entries).deletes();
    }
    return deletes;
}

} // namespace

// Usage: rulesbench [rounds]   (default 3; the best round counts)
int main(int argc, char **argv)
{
    QTextStream out(stdout);
    // A count as the first argument; options (bench/run.sh passes them to every bench) are not.
    const int roundCount = argc > 1 && argv[1][0] != '-' ? std::max(1, atoi(argv[1])) : 3;
    QRandomGenerator rng(2026);
    const int headerCount = 10000;
    QList<QByteArray> domains;
    for (int i = 0; i < 200; ++i)
        domains << domain(rng);
    QList<QByteArray> headers;
    qint64 bytes = 0;
    for (int i = 0; i < headerCount; ++i) {
        headers << makeHeader(rng, domains);
        bytes += headers.last().size();
    }
    QList<QByteArray> entries;
    for (int i = 0; i < 10000; ++i)
        entries << (i % 10 == 9 ? "*" + word(rng, 3, 8) + "@" + domains.at(i % 200)
                                : (i % 2 ? word(rng, 3, 8) + "@" + domain(rng) : domain(rng)));
    const QStringList ruleLines = makeRules(rng, domains);

    QElapsedTimer t;
    t.start();
    QList<RuleSet::Error> errors;
    const RuleSet rules = RuleSet::parse(ruleLines, &errors);
    const double compileMs = t.nsecsElapsed() / 1e6;
    if (!errors.isEmpty() || rules.size() != 100) {
        out << "rules did not compile: " << errors.value(0).message << "\n";
        return 1;
    }

    const HeaderMatcher matcher(entries);
    QList<MatchResult> listResults(headerCount);
    double listMs = 1e9, allRulesMs = 1e9, decideMs = 1e9, wholeMs = 1e9;
    int wholeDeletes = 0;
    int fired = 0;
    quint64 answers = 0;
    Decisions made;
    // The best round counts, so a cold cache or a busy machine does not decide the figures.
    for (int round = 0; round < roundCount; ++round) {
        t.restart();
        listMatcher(matcher, headers, &listResults);
        listMs = std::min(listMs, t.nsecsElapsed() / 1e6);

        t.restart();
        fired = everyRuleOnEveryHeader(rules, headers, &answers);
        allRulesMs = std::min(allRulesMs, t.nsecsElapsed() / 1e6);

        t.restart();
        made = decisions(rules, headers, listResults, entries);
        decideMs = std::min(decideMs, t.nsecsElapsed() / 1e6);

        t.restart();
        wholeDeletes = listAndDecisions(matcher, rules, headers, entries);
        wholeMs = std::min(wholeMs, t.nsecsElapsed() / 1e6);
    }

    out << "rulesbench: " << headerCount << " header blocks (about " << bytes / headerCount
        << " bytes each), " << rules.size() << " rules, a list of " << entries.size()
        << " entries\n";
    out << QString::asprintf("compile the rules          %8.2f ms\n", compileMs);
    out << QString::asprintf("list matcher (alone)       %8.1f ms\n", listMs);
    out << QString::asprintf("every rule on every header %8.1f ms  (%d firings)\n", allRulesMs,
                             fired);
    out << QString::asprintf("decisions (list + rules)   %8.1f ms  (%d to delete or ask: %d by "
                             "a rule, %d by an entry)\n",
                             decideMs, made.deletes, made.byRule, made.byEntry);
    out << QString::asprintf("list + decisions, one pass %8.1f ms  (%d to delete or ask)\n",
                             wholeMs, wholeDeletes);
    // Equal between two builds: every rule gave every header the same answer, and every
    // decision (action, rule, entry, why) is the same.
    out << QString::asprintf("fingerprints: answers %016llx, decisions %016llx\n",
                             (unsigned long long)answers, (unsigned long long)made.fingerprint);
    out << "best of " << roundCount << " rounds\n";
    const bool met = allRulesMs < 50;
    out << "target: 10,000 headers x 100 rules < 50 ms: " << (met ? "met" : "MISSED") << "\n";
    return 0;
}
