// The header match at scale: the automaton against the straightforward rule, over realistic
// header blocks and lists of 10, 100,000 and 1,000,000 entries: build time, match time and the
// automaton's memory, each list size in a process of its own.
#include "filter/headermatch.h"
#include "filter/spammerlist.h"
#include "randomtext.h"
#include "stallmeter.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTextStream>

#include <algorithm>
#include <ctime>

namespace {

using RandomText::domain;
using RandomText::word;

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

double cpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sets the peak resident size back to the current one, so VmHWM afterwards is the peak of
// what follows.
void resetPeak()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// One list size in a process of its own, so its memory figures are its own. Prints
// "RESULT build_ms match_ms kept_kib peak_kib straightforward_ms spam agree sample".
int child(int listSize, int headerCount)
{
    QTextStream out(stdout);
    ListAndHeaders d = generate(listSize, headerCount, 4711 + listSize);
    // In the order the program holds a list in (SpammerList), from which it builds the matcher.
    std::stable_sort(d.entries.begin(), d.entries.end(), SpammerList::lessThan);

    const qint64 rssBefore = processStatusKb("VmRSS:");
    resetPeak();
    QElapsedTimer t;
    t.start();
    const HeaderMatcher matcher(d.entries);
    const double buildMs = t.nsecsElapsed() / 1e6;
    const qint64 peakKb = processStatusKb("VmHWM:") - rssBefore;
    const qint64 keptKb = processStatusKb("VmRSS:") - rssBefore;

    // The median of five passes over all headers, in processor time: the machine is shared.
    QList<MatchResult> fast(d.headers.size());
    QList<double> passes;
    for (int pass = 0; pass < 5; ++pass) {
        const double begin = cpuMs();
        for (qsizetype i = 0; i < d.headers.size(); ++i)
            fast[i] = matcher.match(d.headers.at(i));
        passes << cpuMs() - begin;
    }
    std::sort(passes.begin(), passes.end());
    const double fastMs = passes.at(2);

    // The straightforward rule costs list size x header size; on large lists it runs on a
    // sample and the time is scaled up to all headers.
    const int sample = listSize >= 1000000  ? 20
                       : listSize >= 100000 ? 200
                       : listSize >= 10000  ? 2000
                                            : headerCount;
    t.restart();
    int agree = 0;
    for (int i = 0; i < sample; ++i) {
        if (matchHeader(d.headers.at(i), d.entries) == fast.at(i))
            ++agree;
    }
    const double slowMs = t.nsecsElapsed() / 1e6 * headerCount / sample;
    int spam = 0;
    for (const MatchResult &r : fast)
        spam += r.outcome == MatchOutcome::Spam;
    out << QString::asprintf("RESULT %.1f %.1f %lld %lld %.0f %d %d %d\n", buildMs, fastMs, keptKb,
                             peakKb, slowMs, spam, agree, sample);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int headerCount = 10000;
    if (args.value(1) == QLatin1String("--child"))
        return child(args.value(2).toInt(), headerCount);

    QTextStream out(stdout);
    out << "matchbench: " << headerCount
        << " header blocks per list; match ms: processor time, median of 5 passes\n";
    out << "  entries  build ms  match ms  kept MiB  build peak MiB  straightforward ms  spam"
           "  agree\n";
    bool met = true;
    for (const int listSize : {10, 100000, 1000000}) {
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--child"), QString::number(listSize)});
        p.waitForFinished(-1);
        QStringList f;
        for (const QByteArray &l : p.readAllStandardOutput().split('\n')) {
            if (l.startsWith("RESULT "))
                f = QString::fromLatin1(l).split(QLatin1Char(' '));
        }
        if (f.size() < 9) {
            out << "matchbench: no result for " << listSize << " entries\n";
            return 1;
        }
        const double buildMs = f.at(1).toDouble(), matchMs = f.at(2).toDouble();
        const double keptMiB = f.at(3).toDouble() / 1024, peakMiB = f.at(4).toDouble() / 1024;
        const int sample = f.at(8).toInt();
        out << QString::asprintf("%9d  %8.1f  %8.1f  %8.1f  %14.1f  %17.0f%s  %4d  %s/%d\n",
                                 listSize, buildMs, matchMs, keptMiB, peakMiB, f.at(5).toDouble(),
                                 sample < headerCount ? "*" : " ", f.at(6).toInt(),
                                 qPrintable(f.at(7)), sample);
        out.flush();
        if (f.at(7).toInt() != sample) {
            out << "MISMATCH between the automaton and the straightforward rule\n";
            return 1;
        }
        if (listSize == 1000000 && (peakMiB > 150 || keptMiB > 150 || buildMs >= 1000))
            met = false;
        if (listSize == 100000 && matchMs >= 1000)
            met = false;
    }
    out << "* sampled on fewer headers and scaled to all of them\n"
           "targets: 1,000,000 entries built in < 1000 ms within 150 MiB (kept and peak); "
           "100,000 entries x 10,000 headers matched in < 1000 ms: "
        << (met ? "met" : "MISSED") << "\n";
    return met ? 0 : 1;
}
