// The header match at scale: the automaton against the straightforward rule, over realistic
// header blocks and lists of 100, 10,000 and 100,000 entries.
#include "filter/headermatch.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTextStream>

#include <cstdio>

namespace {

QByteArray word(QRandomGenerator &rng, int minLen, int maxLen)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    const int n = minLen + rng.bounded(maxLen - minLen + 1);
    QByteArray w;
    for (int i = 0; i < n; ++i)
        w += letters[rng.bounded(36)];
    return w;
}

QByteArray domain(QRandomGenerator &rng)
{
    static const char *const tlds[] = {"com", "net", "org", "de", "info", "biz", "co.uk"};
    return word(rng, 4, 12) + "." + tlds[rng.bounded(7)];
}

QByteArray address(QRandomGenerator &rng)
{
    return word(rng, 3, 10) + "@" + domain(rng);
}

// A header block as "TOP n 0" returns it: several Received lines, authentication results,
// the usual fields, some X- lines; about 1.5 to 3 KB.
QByteArray makeHeader(QRandomGenerator &rng, const QByteArray &from)
{
    QByteArray h = "\r\nReturn-Path: <" + address(rng) + ">\r\nDelivered-To: me@home.example\r\n";
    const int hops = 3 + rng.bounded(5);
    for (int i = 0; i < hops; ++i) {
        h += "Received: from " + domain(rng) + " (" + domain(rng) + " [192.0.2." +
             QByteArray::number(rng.bounded(255)) + "])\r\n\tby mx" +
             QByteArray::number(rng.bounded(9)) + ".home.example (Postfix) with ESMTPS id " +
             word(rng, 10, 12).toUpper() + "\r\n\tfor <me@home.example>; Tue, 22 Dec 2026 " +
             QByteArray::number(10 + rng.bounded(14)) + ":" +
             QByteArray::number(10 + rng.bounded(50)) + ":00 +0000 (UTC)\r\n";
    }
    h += "Authentication-Results: mx.home.example; dkim=pass header.d=" + domain(rng) +
         "; spf=pass smtp.mailfrom=" + address(rng) + "\r\n";
    h += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=" + domain(rng) +
         "; s=sel; h=from:to:subject:date; bh=" + word(rng, 40, 44) + "=; b=" + word(rng, 60, 70) +
         "\r\n\t" + word(rng, 60, 70) + "\r\n\t" + word(rng, 40, 70) + "\r\n";
    h += "From: \"" + word(rng, 4, 9) + " " + word(rng, 4, 9) + "\" <" + from + ">\r\n";
    h += "To: me@home.example\r\nSubject: " + word(rng, 3, 8) + " " + word(rng, 3, 8) + " " +
         word(rng, 3, 8) + "\r\nDate: Tue, 22 Dec 2026 04:00:00 +0000\r\nMessage-ID: <" +
         word(rng, 20, 30) + "@" + domain(rng) +
         ">\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/alternative; boundary=\"" +
         word(rng, 20, 30) + "\"\r\n";
    const int extra = 2 + rng.bounded(6);
    for (int i = 0; i < extra; ++i)
        h += "X-" + word(rng, 4, 10) + ": " + word(rng, 10, 60) + "\r\n";
    h += "\r\n.\r\n";
    return h;
}

struct ListAndHeaders
{
    QList<QByteArray> entries;
    QList<QByteArray> headers;
    qint64 bytes = 0;
};

ListAndHeaders generate(int listSize, int headerCount, quint32 seed)
{
    QRandomGenerator rng(seed);
    ListAndHeaders d;
    QList<QByteArray> addresses, domains;
    for (int i = 0; i < listSize; ++i) {
        const int kind = rng.bounded(10);
        if (kind < 5) {
            d.entries << address(rng);
            addresses << d.entries.last();
        } else if (kind < 9) {
            d.entries << domain(rng);
            domains << d.entries.last();
        } else {
            d.entries << "*" + address(rng);
        }
    }
    for (int i = 0; i < headerCount; ++i) {
        QByteArray from;
        const int pick = rng.bounded(10);
        if (pick == 0 && !addresses.isEmpty())
            from = addresses.at(rng.bounded(int(addresses.size())));
        else if (pick == 1 && !domains.isEmpty())
            from = word(rng, 3, 8) + "@" + domains.at(rng.bounded(int(domains.size())));
        else
            from = address(rng);
        d.headers << makeHeader(rng, from);
        d.bytes += d.headers.last().size();
    }
    return d;
}

} // namespace

int main()
{
    QTextStream out(stdout);
    const int headerCount = 10000;
    out << "matchbench: " << headerCount << " header blocks per list\n";
    out << "entries   build ms  automaton ms  straightforward ms  speed-up  spam  agree\n";
    bool met = true;
    for (const int listSize : {100, 10000, 100000}) {
        const ListAndHeaders d = generate(listSize, headerCount, 4711 + listSize);

        QElapsedTimer t;
        t.start();
        const HeaderMatcher matcher(d.entries);
        const double buildMs = t.nsecsElapsed() / 1e6;

        t.restart();
        QList<MatchResult> fast;
        fast.reserve(d.headers.size());
        for (const QByteArray &h : d.headers)
            fast << matcher.match(h);
        const double fastMs = t.nsecsElapsed() / 1e6;

        // The straightforward rule costs list size x header size; at the largest list it runs
        // on a sample and the time is scaled up to all headers.
        const int sample = listSize >= 100000 ? 200 : (listSize >= 10000 ? 2000 : headerCount);
        t.restart();
        int agree = 0;
        for (int i = 0; i < sample; ++i) {
            if (MatchHeader(d.headers.at(i), d.entries) == fast.at(i))
                ++agree;
        }
        const double slowMs = t.nsecsElapsed() / 1e6 * headerCount / sample;
        int spam = 0;
        for (const MatchResult &r : fast)
            spam += r.outcome == MatchOutcome::Spam;

        out << QString::asprintf("%7d  %9.1f  %12.1f  %18.0f%s  %7.0fx  %4d  %d/%d\n", listSize,
                                 buildMs, fastMs, slowMs, sample < headerCount ? "*" : " ",
                                 slowMs / fastMs, spam, agree, sample);
        if (listSize == 100000 && fastMs >= 1000)
            met = false;
        if (listSize == 10000 && slowMs / fastMs < 100)
            met = false;
        if (agree != sample) {
            out << "MISMATCH between the automaton and the straightforward rule\n";
            return 1;
        }
    }
    out << "header bytes per run: about " << generate(0, 100, 1).bytes / 100
        << " per header\n"
           "* sampled on fewer headers and scaled to all of them\n"
           "targets: 100,000 entries x 10,000 headers < 1000 ms (automaton); at 10,000 entries "
           ">= 100x: "
        << (met ? "met" : "MISSED") << "\n";
    return 0;
}
